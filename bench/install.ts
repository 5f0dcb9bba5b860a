// `vun install` against the bare runtime's `install` on the same project: 120 packages
// from a local devsite, warm cache, node_modules removed before each run, runs alternated.
// Also the full install (installAll: configuration files, runtime, lockfile rebuild and
// the audit request to a local advisory service), called in-process.
// Run: bun bench/install.ts
import settings from "../build-settings.json";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { loginToken, publishFixture, startTestDevsite } from "../devsite/testing";
import { startAdvisoryService } from "../tests/support/advisory-service";
import { buildTestBundle, RUNTIME } from "../cli/test/support";

const PACKAGES = 120;
const RUNS = Number(process.env.VUN_BENCH_RUNS ?? 5);

const [site, advisories] = await Promise.all([startTestDevsite(), startAdvisoryService()]);
// In-process calls read the same settings a test bundle is built with.
(globalThis as Record<string, unknown>).__VUN_SETTINGS__ = { ...settings, publicNpmRegistry: advisories.url };
const { installAll } = await import("../cli/src/packages/dependencies");

const root = await mkdtemp(join(tmpdir(), "vun-bench-install-"));
const home = join(root, "home");
const project = join(root, "project");
await mkdir(home, { recursive: true });
await mkdir(project, { recursive: true });

try {
  const token = await loginToken(site.url, "bench");
  const deps: Record<string, string> = {};
  const names = Array.from({ length: PACKAGES }, (_, i) => (i % 4 === 0 ? `@bench/pkg-${i}` : `bench-pkg-${i}`));
  for (let i = 0; i < PACKAGES; i++) {
    const name = names[i]!;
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
  await writeFile(join(project, "package.json"), JSON.stringify({ name: "bench", version: "1.0.0", private: true, dependencies: deps }, null, 2));
  await writeFile(join(home, ".vunrc"), JSON.stringify({ registry: site.url, token }));

  const bundle = await buildTestBundle(join(root, "vun.mjs"), { publicNpmRegistry: advisories.url });
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) if (v !== undefined && !k.startsWith("VUN_") && !k.startsWith("npm_")) env[k] = v;
  Object.assign(env, { HOME: home, USERPROFILE: home, VUN_RUNTIME: RUNTIME, VUN_RUNTIME_DIR: join(root, "runtime") });
  const bareEnv = { ...env, npm_config_registry: `${site.url}/npm/`, BUN_CONFIG_TOKEN: token };
  Object.assign(process.env, { HOME: home, USERPROFILE: home, VUN_RUNTIME: RUNTIME, VUN_RUNTIME_DIR: join(root, "runtime") });

  const run = async (cmd: string[], childEnv: Record<string, string>) => {
    const proc = Bun.spawn(cmd, { cwd: project, env: childEnv, stdout: "ignore", stderr: "pipe" });
    const [err, code] = await Promise.all([new Response(proc.stderr).text(), proc.exited]);
    if (code !== 0) throw new Error(`${cmd.join(" ")} failed (${code}): ${err}`);
  };
  const fresh = () => rm(join(project, "node_modules"), { recursive: true, force: true });
  const silentUi = { status() {}, clearStatus() {}, info() {}, commit() {}, success() {}, warn() {} };

  // Warm-up: resolves, fills the cache, writes the runtime's lockfile and the project's configuration.
  await run([RUNTIME, bundle, "install"], env);

  const quiet = async <T>(work: () => Promise<T>): Promise<T> => {
    const out = process.stdout.write.bind(process.stdout);
    const err = process.stderr.write.bind(process.stderr);
    const swallow = ((_chunk: unknown, ...rest: unknown[]) => {
      const done = rest.find((r) => typeof r === "function") as (() => void) | undefined;
      done?.();
      return true;
    }) as typeof process.stdout.write;
    process.stdout.write = swallow;
    process.stderr.write = swallow;
    try {
      return await work();
    } finally {
      process.stdout.write = out;
      process.stderr.write = err;
    }
  };
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

  // The start of the CLI process alone (no command runs): the floor under any `vun` command.
  const floor: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    const t = performance.now();
    await run([RUNTIME, bundle, "-v"], env);
    floor.push(performance.now() - t);
  }

  for (const keepLock of [true, false]) {
    const fresh = async () => {
      await rm(join(project, "node_modules"), { recursive: true, force: true });
      if (!keepLock) await rm(join(project, "bun.lock"), { force: true });
    };
    const times = { bare: [] as number[], vun: [] as number[], full: [] as number[] };
    for (let r = 0; r < RUNS; r++) {
      await fresh();
      let t = performance.now();
      await run([RUNTIME, "install"], bareEnv);
      times.bare.push(performance.now() - t);

      await fresh();
      t = performance.now();
      await run([RUNTIME, bundle, "install"], env);
      times.vun.push(performance.now() - t);

      await fresh();
      const original = process.cwd();
      process.chdir(project);
      t = performance.now();
      const lock = await quiet(() => installAll({ getPackage: async () => undefined }, project, silentUi));
      times.full.push(performance.now() - t);
      process.chdir(original);
      if (Object.keys(lock.packages).length !== PACKAGES) throw new Error(`installed ${Object.keys(lock.packages).length}`);
    }
    const bare = median(times.bare);
    const vun = median(times.vun);
    const full = median(times.full);
    const pct = (x: number) => `${(((x - bare) / bare) * 100).toFixed(1)}%`;
    console.log(
      `install of ${PACKAGES} packages from devsite, warm cache, node_modules removed${keepLock ? "" : " and the runtime's lockfile too (resolution against devsite)"}, median of ${RUNS} alternated runs`,
    );
    console.log(`  bare runtime install                    ${bare.toFixed(0)} ms`);
    console.log(`  vun install (whole CLI process)         ${vun.toFixed(0)} ms  ratio ${(vun / bare).toFixed(2)}  overhead ${pct(vun)}`);
    console.log(`  installAll in-process (config files, runtime, lockfile, audit request)  ${full.toFixed(0)} ms  ratio ${(full / bare).toFixed(2)}  overhead ${pct(full)}`);
  }
  console.log(`CLI process start alone (vun -v): ${median(floor).toFixed(0)} ms`);
  console.log(`goal: VUN's own overhead at most 10% of the runtime's time`);
} finally {
  await Promise.all([site.stop(), advisories.stop()]);
  await rm(root, { recursive: true, force: true });
}
