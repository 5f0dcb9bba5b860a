// Start-up cost of the CLI bundle against the bare runtime, and what the update notice
// adds with a local registry, a refused port and a registry that never answers.
// Run: bun bench/startup.ts [--runs N]   (after `npm run build`)
import { mkdtemp, rm } from "node:fs/promises";
import { createServer, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { parseArgs } from "node:util";

const root = resolve(import.meta.dir, "..");
const runtime = join(root, "node_modules", ".bin", "bun");
const bundle = join(root, "dist", "vun.mjs");
const { values } = parseArgs({ options: { runs: { type: "string", default: "30" } } });
const runs = Number(values.runs);

const home = await mkdtemp(join(tmpdir(), "vun-bench-"));
const baseEnv: Record<string, string> = {};
for (const [k, v] of Object.entries(process.env)) if (v !== undefined && !k.startsWith("VUN_")) baseEnv[k] = v;
Object.assign(baseEnv, { HOME: home, USERPROFILE: home, VUN_RUNTIME: runtime, VUN_RUNTIME_DIR: join(home, "rt") });
delete baseEnv.TERM_SESSION_ID;
delete baseEnv.WT_SESSION;

async function time(cmd: string[], env: Record<string, string>): Promise<number> {
  const start = performance.now();
  const proc = Bun.spawn(cmd, { env, stdout: "ignore", stderr: "ignore", stdin: "ignore" });
  const code = await proc.exited;
  const ms = performance.now() - start;
  if (code !== 0) throw new Error(`${cmd.join(" ")} exited ${code}`);
  return ms;
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
};
const fmt = (ms: number) => `${ms.toFixed(1).padStart(7)} ms`;

/** Runs the commands interleaved, `n` rounds, after one warm-up round; returns the medians. */
async function sideBySide(cases: { cmd: string[]; env: () => Record<string, string> }[], n: number): Promise<number[]> {
  for (const c of cases) await time(c.cmd, c.env());
  const samples = cases.map(() => [] as number[]);
  for (let i = 0; i < n; i++) {
    for (const [j, c] of cases.entries()) samples[j]!.push(await time(c.cmd, c.env()));
  }
  return samples.map(median);
}

// 1. vun --version against the bare runtime start.
const [bare, version] = await sideBySide(
  [
    { cmd: [runtime, "-e", "0"], env: () => baseEnv },
    { cmd: [runtime, bundle, "--version"], env: () => baseEnv },
  ],
  runs,
);
console.log(`startup (median of ${runs}, side by side)`);
console.log(`  bun -e 0            ${fmt(bare!)}`);
console.log(`  vun --version       ${fmt(version!)}`);
console.log(`  ratio               ${(version! / bare!).toFixed(2)}x   (goal <= 1.30x)`);

// 2. The update notice: a forwarded `vun -e 0` with the check vs with the session already checked.
const local = Bun.serve({
  port: 0,
  hostname: "127.0.0.1",
  fetch: () => Response.json({ name: "vun", latest: "1.1.9" }),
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

const [noCheck, withLocal, withRefused] = await sideBySide(
  [
    { cmd: forwarded, env: skipped },
    { cmd: forwarded, env: checking(`http://127.0.0.1:${local.port}`) },
    { cmd: forwarded, env: checking(`http://127.0.0.1:${refused}`) },
  ],
  runs,
);
// keep the "already checked" key among the last 20 for the baseline runs
await Bun.write(join(home, ".vun", "update-check.json"), JSON.stringify({ sessions: [skippedKey] }));
const [noCheck2, withSilent] = await sideBySide(
  [
    { cmd: forwarded, env: skipped },
    { cmd: forwarded, env: checking(`http://127.0.0.1:${silentPort}`) },
  ],
  3,
);
console.log(`update notice on a forwarded command (vun -e 0), median`);
console.log(`  already checked     ${fmt(noCheck!)}`);
console.log(`  local registry      ${fmt(withLocal!)}   adds ${fmt(withLocal! - noCheck!)}   (goal < 20 ms)`);
console.log(`  refused port        ${fmt(withRefused!)}   adds ${fmt(withRefused! - noCheck!)}`);
console.log(`  silent registry     ${fmt(withSilent!)}   adds ${fmt(withSilent! - noCheck2!)}   (goal about 1 s at most; 3 runs)`);

local.stop(true);
for (const s of sockets) s.destroy();
silent.close();
await rm(home, { recursive: true, force: true });
