// What a hostile registry or package makes the runtime print reaches the terminal inert:
// the bundled CLI on the real runtime, installing from devsite.
import { afterAll, beforeAll, expect, test } from "bun:test";
import { mkdtemp, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { loginToken, publishFixture, startTestDevsite } from "../../devsite/testing";
import { makeSandbox, runCli, type Sandbox } from "../../cli/test/support";

let site: Awaited<ReturnType<typeof startTestDevsite>>;
let sb: Sandbox;

beforeAll(async () => {
  [site, sb] = await Promise.all([startTestDevsite(), makeSandbox()]);
  const token = await loginToken(site.url, "mallory");
  const publish = (manifest: Record<string, unknown>) =>
    publishFixture(site.url, token, { version: "1.0.0", main: "index.js", ...manifest }, { "index.js": "#!/usr/bin/env node\n" });
  await publish({ name: "carrier", dependencies: { "zz\x1B]0;pwned\x07\x1B[2J": "1.0.0" } });
  await publish({ name: "binpkg", bin: { "ev\x1B[2Jil\u009B6n\u202Etxt.exe": "index.js" } });
  await publish({ name: "plain" });
  await writeFile(join(sb.home, ".vunrc"), JSON.stringify({ registry: site.url }));
}, 60_000);

afterAll(async () => {
  await Promise.all([site?.stop(), sb?.cleanup()]);
});

const ERASE = "\r\x1B[2K";
/** What a terminal would act on, apart from the bridge's own erase sequence and colour sequences. */
const acting = (text: string) => text.replace(ERASE, "").replace(/\x1B\[[0-9;]*m/g, "").match(/[\x00-\x08\x0B\x0C\x0E-\x1F\x7F-\x9F\u202A-\u202E]/g);

// A project script that writes a title sequence and a colour split between pieces of output.
const SPLIT_SCRIPT = `bun -e 'process.stdout.write("a\\x1b]0;"); await Bun.sleep(300); process.stdout.write("t\\x07b\\x1b[3"); await Bun.sleep(300); process.stdout.write("2mred\\x1b[0m\\n")'`;

// [case, command line, manifest scripts, exit code, stream, what it shows]
test.each([
  ["a dependency name", ["add", "carrier"], undefined, 1, "stderr", "error: zz\\x1B]0;pwned\\x07\\x1B[2J@1.0.0 failed to resolve\n"],
  ["a dependency name, forwarded", ["add", "-D", "carrier"], undefined, 1, "stderr", "error: zz\\x1B]0;pwned\\x07\\x1B[2J@1.0.0 failed to resolve\n"],
  ["a bin name", ["add", "binpkg"], undefined, 0, "stdout", " - ev\\x1B[2Jil\\x9B6n\\u202Etxt.exe\n"],
  ["a sequence split between pieces", ["add", "plain"], { postinstall: SPLIT_SCRIPT }, 0, "stdout", "a\\x1B]0;t\\x07b\x1B[32mred\x1B[0m\n"],
] as const)("%s is shown inert", async (_case, args, scripts, code, stream, shown) => {
  const project = await mkdtemp(join(sb.root, "app-"));
  await writeFile(join(project, "package.json"), JSON.stringify({ name: "app", version: "1.0.0", ...(scripts ? { scripts } : {}) }));
  const r = await runCli([...args], { cwd: project, env: { ...sb.env, VUN_REGISTRY: undefined }, timeoutMs: 60_000 });
  expect(r[stream]).toContain(shown);
  expect(acting(r.stdout)).toBeNull();
  expect(acting(r.stderr)).toBeNull();
  expect(r.code).toBe(code);
}, 60_000);
