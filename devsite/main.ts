// Starts the local development site.
// Usage: bun devsite/main.ts [--data DIR] [--port N] [--host ADDR [--allow-remote]] [--url ADDRESS]
//        [--downloads DIR] [--device-expires SECONDS] [--quiet]
import { parseArgs } from "node:util";
import { resolve, join } from "node:path";
import { isLoopbackHost, startDevsite } from "./server";

const { values } = parseArgs({
  options: {
    data: { type: "string" },
    port: { type: "string" },
    host: { type: "string" },
    "allow-remote": { type: "boolean" },
    url: { type: "string" },
    downloads: { type: "string" },
    "device-expires": { type: "string" },
    quiet: { type: "boolean" },
  },
});

const port = Number(values.port ?? 25121);
const expires = Number(values["device-expires"] ?? 600);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`devsite: invalid port ${values.port}`);
  process.exit(1);
}
if (!Number.isFinite(expires) || expires < 0) {
  console.error(`devsite: invalid --device-expires ${values["device-expires"]}`);
  process.exit(1);
}

const hostname = values.host ?? "127.0.0.1";
if (!isLoopbackHost(hostname) && !values["allow-remote"]) {
  console.error(
    `devsite: --host ${hostname} is not a loopback address. This site asks no password: any caller can claim any account. ` +
      "Add --allow-remote to bind it anyway.",
  );
  process.exit(1);
}
if (values.url !== undefined && !/^https?:\/\/[^/?#]+(\/[^?#]*)?$/.test(values.url)) {
  console.error(`devsite: invalid --url ${values.url} (an http or https address)`);
  process.exit(1);
}

const dataDir = resolve(values.data ?? join(import.meta.dir, "..", ".devsite-data"));
const site = await startDevsite({
  port,
  hostname,
  allowRemote: values["allow-remote"],
  url: values.url,
  dataDir,
  downloadDir: values.downloads ? resolve(values.downloads) : undefined,
  deviceExpiresIn: expires,
  log: values.quiet ? undefined : (line) => console.log(line),
});
console.log(`devsite listening on ${site.url} (data: ${dataDir})`);
if (!isLoopbackHost(hostname)) {
  console.error(`devsite: warning: ${hostname} is reachable from other machines, and any caller can claim any account here`);
}

for (const signal of ["SIGINT", "SIGTERM"] as const) {
  process.on(signal, async () => {
    await site.stop();
    process.exit(0);
  });
}
