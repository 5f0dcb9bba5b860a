// Lockfile rebuild over a generated node_modules of 5,000 packages (1,000 of them scoped),
// beside the bare walk it has to do (list, read, parse), in one run.
// Run: bun bench/lockfile.ts
import "../cli/test/preload";
import { readdirSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

const { syncLockFromNodeModules } = await import("../cli/src/packages/lockfile");
const { lockfileText, LOCKFILE_NAME } = await import("../cli/src/config");

const COUNT = 5000;
const RUNS = Number(process.env.VUN_BENCH_RUNS ?? 7);
const GOAL_MS_PER_1000 = 50;

const root = await mkdtemp(join(tmpdir(), "vun-bench-lock-"));
const nm = join(root, "node_modules");
for (let i = 0; i < COUNT; i++) {
  const name = i < 1000 ? `@scope${i % 50}/pkg-${i}` : `pkg-${i}`;
  const dir = join(nm, name);
  await mkdir(dir, { recursive: true });
  const deps = i % 3 === 0 ? { [`pkg-${(i + 1) % COUNT}`]: "^1.0.0", [`pkg-${(i + 7) % COUNT}`]: "~2.1.0" } : undefined;
  await writeFile(join(dir, "package.json"), JSON.stringify({ name, version: `1.${i % 10}.0`, main: "index.js", dependencies: deps }));
}
await mkdir(join(nm, ".bin"), { recursive: true });

const { stringify } = await import("yaml");

/** The least any rebuild must do: list the folders and read and parse every manifest. */
function bareWalk(): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const visit = (dir: string, scope?: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.name.startsWith(".")) continue;
      if (!scope && e.name.startsWith("@")) {
        visit(join(dir, e.name), e.name);
        continue;
      }
      out[scope ? `${scope}/${e.name}` : e.name] = JSON.parse(readFileSync(join(dir, e.name, "package.json"), "utf8"));
    }
  };
  visit(nm);
  return out;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const sync: number[] = [];
const bare: number[] = [];
const yamlText: number[] = [];
const written: number[] = [];
const cliText: number[] = [];
await syncLockFromNodeModules(root); // warm the file cache
for (let r = 0; r < RUNS; r++) {
  let t = performance.now();
  const lock = await syncLockFromNodeModules(root);
  sync.push(performance.now() - t);
  if (Object.keys(lock.packages).length !== COUNT) throw new Error(`expected ${COUNT} entries`);
  t = performance.now();
  bareWalk();
  bare.push(performance.now() - t);
  t = performance.now();
  stringify(lock);
  yamlText.push(performance.now() - t);
  t = performance.now();
  await lockfileText(lock);
  cliText.push(performance.now() - t);
  // With the lockfile gone the stamp no longer holds: the text is made and written.
  await rm(join(root, LOCKFILE_NAME));
  t = performance.now();
  await syncLockFromNodeModules(root);
  written.push(performance.now() - t);
}
const perThousand = (ms: number) => (ms / COUNT) * 1000;
const s = median(sync);
const b = median(bare);
console.log(`lockfile rebuild, ${COUNT} packages, median of ${RUNS} runs`);
console.log(`  syncLockFromNodeModules  ${s.toFixed(1)} ms  = ${perThousand(s).toFixed(1)} ms per 1,000  (goal ${GOAL_MS_PER_1000}; ratio to goal ${(perThousand(s) / GOAL_MS_PER_1000).toFixed(2)})`);
const y = median(yamlText);
console.log(`  bare walk (list, read, parse)  ${b.toFixed(1)} ms  = ${perThousand(b).toFixed(1)} ms per 1,000`);
console.log(`  YAML text alone (yaml library) ${y.toFixed(1)} ms  = ${perThousand(y).toFixed(1)} ms per 1,000`);
console.log(`  rebuild / (walk + YAML)        ${(s / (b + y)).toFixed(2)}x`);
const w = median(written);
const t = median(cliText);
console.log(`  YAML text, the CLI's writer    ${t.toFixed(1)} ms  = ${perThousand(t).toFixed(1)} ms per 1,000  (${(y / t).toFixed(1)}x faster than the library)`);
console.log(`  rebuild with the lockfile removed (text made and written)  ${w.toFixed(1)} ms  = ${perThousand(w).toFixed(1)} ms per 1,000`);
await rm(root, { recursive: true, force: true });
