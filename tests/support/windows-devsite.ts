// A devsite for the launcher's tests under wine: a fresh data folder on a free port, seeded
// with one small package, until this process's standard input closes or it is signalled.
// Prints its address as the first line. Usage: bun tests/support/windows-devsite.ts [DOWNLOAD_DIR]
// DOWNLOAD_DIR, served under /download/, is where the update tests put a release.
import { resolve } from "node:path";
import { loginToken, publishFixture, startTestDevsite } from "../../devsite/testing";

const downloadDir = process.argv[2];
const site = await startTestDevsite({ downloadDir: downloadDir ? resolve(downloadDir) : undefined });
const token = await loginToken(site.url, "wine");
await publishFixture(site.url, token, { name: "wine-greeting", version: "1.0.0", main: "index.js" }, {
  "index.js": 'module.exports = "hello from wine-greeting";\n',
});
console.log(site.url);

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await site.stop();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
process.stdin.on("end", stop);
process.stdin.resume();
