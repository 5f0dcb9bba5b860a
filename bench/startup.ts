// What the update notice adds to a forwarded command with a local registry, a refused
// port, a registry that redirects twice and one that never answers (vun --version and
// every command's start: bench/commands.ts).
// Run: bun bench/startup.ts [--runs N]   (after `npm run build`)
import { mkdtemp, rm } from "node:fs/promises";
import { createServer, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { parseArgs } from "node:util";
import { cleanEnv, ms, sideBySide, type Case } from "./support/timing";

const root = resolve(import.meta.dir, "..");
const runtime = join(root, "node_modules", ".bin", "bun");
const bundle = join(root, "dist", "vun.mjs");
const { values } = parseArgs({ options: { runs: { type: "string", default: "30" } } });
const runs = Number(values.runs);

const home = await mkdtemp(join(tmpdir(), "vun-bench-"));
const baseEnv = cleanEnv({ HOME: home, USERPROFILE: home, VUN_RUNTIME: runtime, VUN_RUNTIME_DIR: join(home, "rt") });

// A forwarded `vun -e 0` with the check vs with the session already checked.
const local = Bun.serve({
  port: 0,
  hostname: "127.0.0.1",
  fetch(req) {
    // a registry configured as <site>/hop answers through two redirects
    const next = { "/hop/vun/v1/packages/vun": "/hop2", "/hop2": "/vun/v1/packages/vun" }[new URL(req.url).pathname];
    if (next) return new Response(null, { status: 302, headers: { location: next } });
    return Response.json({ name: "vun", latest: "1.1.9" });
  },
});
const refused = await new Promise<number>((done) => {
  const s = createServer();
  s.listen(0, "127.0.0.1", () => {
    const port = (s.address() as { port: number }).port;
    s.close(() => done(port));
  });
});
const sockets: Socket[] = [];
const silent = createServer((socket) => sockets.push(socket));
await new Promise<void>((done) => silent.listen(0, "127.0.0.1", done));
const silentPort = (silent.address() as { port: number }).port;

// Every run gets a new session key (TERM_SESSION_ID), so every run checks.
let session = 0;
const checking = (registry: string) => () => ({ ...baseEnv, VUN_REGISTRY: registry, TERM_SESSION_ID: `bench-${++session}` });
const skippedKey = `ppid:${process.pid}`;
await Bun.write(join(home, ".vun", "update-check.json"), JSON.stringify({ sessions: [skippedKey] }));
const skipped = () => ({ ...baseEnv, VUN_REGISTRY: `http://127.0.0.1:${local.port}` });
const forwarded = [runtime, bundle, "-e", "0"];

const forward = (env: () => Record<string, string>, label: string): Case => ({ label, cmd: forwarded, env });
const [noCheck, withLocal, withRefused] = (
  await sideBySide(
    [
      forward(skipped, "already checked"),
      forward(checking(`http://127.0.0.1:${local.port}`), "local registry"),
      forward(checking(`http://127.0.0.1:${refused}`), "refused port"),
    ],
    runs,
  )
).map((t) => t.wall);
// keep the "already checked" key among the last 20 for the baseline runs
await Bun.write(join(home, ".vun", "update-check.json"), JSON.stringify({ sessions: [skippedKey] }));
const [noCheck2, withSilent] = (
  await sideBySide([forward(skipped, "already checked"), forward(checking(`http://127.0.0.1:${silentPort}`), "silent registry")], 3)
).map((t) => t.wall);
await Bun.write(join(home, ".vun", "update-check.json"), JSON.stringify({ sessions: [skippedKey] }));
const [noCheck3, withRedirects] = (
  await sideBySide(
    [forward(skipped, "already checked"), forward(checking(`http://127.0.0.1:${local.port}/hop`), "two redirects")],
    runs,
  )
).map((t) => t.wall);
console.log(`update notice on a forwarded command (vun -e 0), median`);
console.log(`  already checked     ${ms(noCheck!)}`);
console.log(`  local registry      ${ms(withLocal!)}   adds ${ms(withLocal! - noCheck!)}   (goal < 20 ms)`);
console.log(`  refused port        ${ms(withRefused!)}   adds ${ms(withRefused! - noCheck!)}`);
console.log(`  two redirects       ${ms(withRedirects!)}   adds ${ms(withRedirects! - noCheck3!)}`);
console.log(`  silent registry     ${ms(withSilent!)}   adds ${ms(withSilent! - noCheck2!)}   (goal about 1 s at most; 3 runs)`);

local.stop(true);
for (const s of sockets) s.destroy();
silent.close();
await rm(home, { recursive: true, force: true });
