// Package commands on the real runtime against a local devsite: `vun install` (forwarded)
// and `vun add <pkg>` beside the bare runtime's same command, and beside npm and pnpm
// doing the same work on the same tree, each with its own warm cache and installed tree.
// Runs are interleaved; ratios are taken within this run (the machine is shared).
// Run: bun bench/install.ts [--runs N] [--baseline DIR]   (figures and ratios only, never pass/fail)
// --baseline DIR: another revision's tree (see bench/commands.ts), its bundle timed as one
// more tool in the same rounds, on a project and cache of its own.
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { loginToken, publishFixture, startTestDevsite } from "../devsite/testing";
import { BUNDLE, REPO_ROOT, RUNTIME } from "../cli/test/support";
import { bundleOf } from "./support/bundle";
import { cleanEnv, ms, ratio, sideBySide, type Case, type Timing } from "./support/timing";

const { values } = parseArgs({ options: { runs: { type: "string", default: process.env.VUN_BENCH_RUNS ?? "7" }, baseline: { type: "string" } } });
const PACKAGES = 120;
const RUNS = Number(values.runs);
/** A warm install may cost this much over the floor (the runtime's start and its own install). */
const OVER_FLOOR_GOAL_MS = 15;
const NPM = join(REPO_ROOT, "node_modules", ".bin", "npm");
const PNPM = join(REPO_ROOT, "node_modules", ".bin", "pnpm");

const site = await startTestDevsite();
const root = await mkdtemp(join(tmpdir(), "vun-bench-install-"));
try {
  const token = await loginToken(site.url, "bench");
  const names = Array.from({ length: PACKAGES }, (_, i) => (i % 4 === 0 ? `@bench/pkg-${i}` : `bench-pkg-${i}`));
  const deps: Record<string, string> = {};
  for (const [i, name] of names.entries()) {
    // Every third package depends on an earlier one, as real trees do.
    const dependencies = i >= 3 && i % 3 === 0 ? { [names[i - 1]!]: "^1.0.0" } : undefined;
    await publishFixture(
      site.url,
      token,
      { name, version: "1.0.0", main: "index.js", ...(dependencies ? { dependencies } : {}) },
      { "index.js": `module.exports = ${i};\n`, "README.md": `# ${name}\n${"text ".repeat(200)}\n` },
    );
    deps[name] = "^1.0.0";
  }
  const registry = `${site.url}/npm/`;
  const home = join(root, "home");
  await mkdir(home, { recursive: true });
  await writeFile(join(home, ".vunrc"), JSON.stringify({ registry: site.url, token }));
  // The notice asks the devsite (which knows no vun package) in every run, as under the launcher.
  let session = 0;
  const base = cleanEnv({ HOME: home, USERPROFILE: home, VUN_RUNTIME: RUNTIME, VUN_RUNTIME_DIR: join(root, "runtime") });
  // Each tool its own cache, so that one can be emptied for the cold runs.
  const caches: Record<string, string> = { bun: join(root, "bun-cache"), vun: join(root, "vun-cache"), base: join(root, "base-cache"), npm: join(root, "npm-cache"), pnpm: join(root, "pnpm-store") };
  const vunEnv = (cache: string) => () => ({ ...base, TERM_SESSION_ID: `bench-${++session}`, BUN_INSTALL_CACHE_DIR: cache });
  const bareEnv = () => ({ ...base, npm_config_registry: registry, BUN_CONFIG_TOKEN: token, BUN_INSTALL_CACHE_DIR: caches.bun });
  const npmEnv = () => ({ ...base, npm_config_registry: registry, npm_config_cache: caches.npm });

  /** One project folder per tool, the same manifest in each. */
  const project = async (tool: string) => {
    const dir = join(root, tool);
    await mkdir(dir, { recursive: true });
    await writeFile(join(dir, "package.json"), `${JSON.stringify({ name: `bench-${tool}`, version: "1.0.0", private: true, dependencies: deps }, null, 2)}\n`);
    return dir;
  };
  type Tool = "bun" | "vun" | "base" | "npm" | "pnpm";
  type ToolRun = { cwd: string; cmd: string[]; env: () => Record<string, string>; add: string };
  const tools: Partial<Record<Tool, ToolRun>> = {
    bun: { cwd: await project("bun"), cmd: [RUNTIME], env: bareEnv, add: "add" },
    vun: { cwd: await project("vun"), cmd: [RUNTIME, BUNDLE], env: vunEnv(caches.vun!), add: "add" },
    npm: { cwd: await project("npm"), cmd: [NPM, "--no-audit", "--no-fund"], env: npmEnv, add: "install" },
    // pnpm takes its registry and store from its own switches only
    pnpm: { cwd: await project("pnpm"), cmd: [PNPM, `--registry=${registry}`, `--store-dir=${caches.pnpm}`], env: () => base, add: "add" },
  };
  if (values.baseline) {
    const bundle = await bundleOf(values.baseline, join(root, "baseline.mjs"));
    tools.base = { cwd: await project("base"), cmd: [RUNTIME, bundle], env: vunEnv(caches.base!), add: "add" };
  }
  const names4 = Object.keys(tools) as Tool[];
  const tool = (t: Tool) => tools[t]!;
  const pkg = names[1]!;
  const install = (t: Tool, before?: () => Promise<void>): Case => ({
    label: `${t === "base" ? "vun (baseline)" : t} install`,
    cmd: [...tool(t).cmd, "install"],
    cwd: tool(t).cwd,
    env: tool(t).env,
    before,
  });
  const add = (t: Tool): Case => ({
    label: `${t === "base" ? "vun (baseline)" : t} ${tool(t).add} ${pkg}`,
    cmd: [...tool(t).cmd, tool(t).add, pkg],
    cwd: tool(t).cwd,
    env: tool(t).env,
  });
  const noModules = (t: Tool) => () => rm(join(tool(t).cwd, "node_modules"), { recursive: true, force: true });
  const bareStart: Case = { label: "bun -e 0", cmd: [RUNTIME, "-e", "0"], env: bareEnv };

  // Warm-up: every tool resolves, fills its cache and writes its lockfile once.
  for (const t of names4) await sideBySide([install(t)], 0);

  const report = (title: string, goal: string, cases: Record<Tool, Case>, t: Record<Tool, Timing>) => {
    console.log(title);
    const row = (one: Tool, extra = "") =>
      console.log(`  ${cases[one].label.padEnd(34)}${ms(t[one].wall)} ${ratio(t[one].wall, t.bun.wall)}${ms(t[one].cpu)} ${ratio(t[one].cpu, t.bun.cpu)}${extra}`);
    row("bun");
    row("vun", `   goal ${goal}`);
    if (t.base) row("base", `   baseline/vun ${(t.base.wall / t.vun.wall).toFixed(2)}x wall, ${(t.base.cpu / t.vun.cpu).toFixed(2)}x cpu`);
    for (const other of ["npm", "pnpm"] as const) {
      row(other, `   ${other}/vun ${(t[other].wall / t.vun.wall).toFixed(2)}x wall, ${(t[other].cpu / t.vun.cpu).toFixed(2)}x cpu (above 1: vun is faster)`);
    }
  };
  const measure = async (cases: Record<Tool, Case>) => {
    const timings = await sideBySide([bareStart, ...names4.map((t) => cases[t])], RUNS);
    return { start: timings[0]!, t: Object.fromEntries(names4.map((t, i) => [t, timings[i + 1]!])) as Record<Tool, Timing> };
  };

  console.log(`${PACKAGES} packages from devsite, medians of ${RUNS} interleaved runs (wall ms, ratio to bun; cpu ms, ratio to bun)`);
  const warm = Object.fromEntries(names4.map((t) => [t, install(t)])) as Record<Tool, Case>;
  const w = await measure(warm);
  // What no CLI on this runtime can go below: its own start plus the runtime's install.
  const floor = w.start.wall + w.t.bun.wall;
  report("install on a warm tree (installed, lockfile and cache in place)", `<= floor + ${OVER_FLOOR_GOAL_MS} ms =${ms(floor + OVER_FLOOR_GOAL_MS)}, and below pnpm`, warm, w.t);
  console.log(`  floor for any CLI started on the runtime: bun -e 0 + bun install =${ms(floor)} (bun -e 0:${ms(w.start.wall)}); vun over it:${ms(w.t.vun.wall - floor)}`);

  const adds = Object.fromEntries(names4.map((t) => [t, add(t)])) as Record<Tool, Case>;
  const a = await measure(adds);
  report(`add of a package already in the tree`, "below pnpm", adds, a.t);

  const cold = Object.fromEntries(names4.map((t) => [t, install(t, noModules(t))])) as Record<Tool, Case>;
  const c = await measure(cold);
  report("install with node_modules removed (lockfile and cache in place)", "below pnpm", cold, c.t);

  // Every tarball is fetched: for vun, through the CLI's registry relay.
  const noCache = (t: Tool) => async () => {
    await noModules(t)();
    await rm(caches[t], { recursive: true, force: true });
  };
  const empty = Object.fromEntries(names4.map((t) => [t, install(t, noCache(t))])) as Record<Tool, Case>;
  const e = await measure(empty);
  report("install with node_modules and the cache removed (lockfile in place)", "below pnpm", empty, e.t);
} finally {
  await site.stop();
  await rm(root, { recursive: true, force: true });
}
