// What the update notice adds to a forwarded and to a native command with a local
// registry, a refused port, a registry that redirects twice and one that never answers
// (vun --version and every command's start: bench/commands.ts).
// Run: bun bench/startup.ts [--runs N]   (after `npm run build`)
import { mkdtemp, rm } from "node:fs/promises";
import { createServer, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { parseArgs } from "node:util";
import { cleanEnv, ms, sideBySide } from "./support/timing";

const root = resolve(import.meta.dir, "..");
const runtime = join(root, "node_modules", ".bin", "bun");
const bundle = join(root, "dist", "vun.mjs");
const { values } = parseArgs({ options: { runs: { type: "string", default: "30" } } });
const runs = Number(values.runs);

const home = await mkdtemp(join(tmpdir(), "vun-bench-"));
const baseEnv = cleanEnv({ HOME: home, USERPROFILE: home, VUN_RUNTIME: runtime, VUN_RUNTIME_DIR: join(home, "rt") });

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
const markChecked = async () => {
  await Bun.write(join(home, ".vun", "update-check.json"), JSON.stringify({ sessions: [skippedKey] }));
};
const skipped = () => ({ ...baseEnv, VUN_REGISTRY: `http://127.0.0.1:${local.port}` });

// A forwarded command (the runtime starts beside the check) and a native one (the check
// starts before the parser loads; the line is shown when the command is done).
const commands = [
  { name: "forwarded vun -e 0", args: ["-e", "0"] },
  { name: "native vun config registry", args: ["config", "registry"] },
];
const registries = [
  { name: "local registry", url: `http://127.0.0.1:${local.port}`, runs, goal: "adds ~0: the request runs beside the command" },
  { name: "refused port", url: `http://127.0.0.1:${refused}`, runs, goal: "adds ~0" },
  { name: "two redirects", url: `http://127.0.0.1:${local.port}/hop`, runs, goal: "adds ~0" },
  { name: "silent registry", url: `http://127.0.0.1:${silentPort}`, runs: 3, goal: "adds at most the notice's 1000 ms limit" },
];
console.log(`update notice: each command with the session already checked, and with a registry to ask (medians; wall)`);
for (const command of commands) {
  console.log(`  ${command.name}`);
  for (const registry of registries) {
    const cmd = [runtime, bundle, ...command.args];
    const [checked, asking] = (
      await sideBySide(
        [
          // marked before each run: the other case's new keys would push it out of the last 20
          { label: "already checked", cmd, env: skipped, before: markChecked },
          { label: registry.name, cmd, env: checking(registry.url) },
        ],
        registry.runs,
      )
    ).map((t) => t.wall);
    console.log(`    ${registry.name.padEnd(16)}${ms(asking!)}   already checked ${ms(checked!)}   adds ${ms(asking! - checked!)}   goal: ${registry.goal}`);
  }
}

local.stop(true);
for (const s of sockets) s.destroy();
silent.close();
await rm(home, { recursive: true, force: true });
