// The CLI's own cost for every native command, against the bare runtime start (`bun -e 0`)
// in the same run. The registry is a local server that answers at once and the runtime a
// script that exits at once, so what is left is the CLI: its start, loading what the
// command needs, its file work and its output. Every run has its own session, so the
// update notice asks the registry each time, as it does under the launcher.
// Run: bun bench/commands.ts [--runs N]   (figures and ratios only, never pass/fail)
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { buildTestBundle, RUNTIME } from "../cli/test/support";
import { cleanEnv, ms, ratio, sideBySide, type Case, type Timing } from "./support/timing";

const { values } = parseArgs({ options: { runs: { type: "string", default: "15" } } });
const runs = Number(values.runs);
const OWN_COST_GOAL_MS = 10;

const registry = Bun.serve({
  port: 0,
  hostname: "127.0.0.1",
  fetch(req) {
    const { pathname } = new URL(req.url);
    if (pathname === "/vun/v1/packages/vun") return Response.json({ name: "vun", latest: "1.1.9" });
    if (pathname === "/vun/v1/whoami") return Response.json({ username: "bench" });
    if (pathname === "/vun/v1/search") return Response.json({ packages: [{ name: "left-pad", version: "1.3.0", description: "pads" }] });
    if (pathname.startsWith("/vun/v1/packages/")) return Response.json({ name: "left-pad", latest: "1.3.0", versions: [{ version: "1.3.0" }] });
    if (pathname === "/vun/v1/publish") return Response.json({ name: "bench-app", version: "1.0.0", access: "public" });
    if (pathname.endsWith("/advisories/bulk")) return Response.json({});
    return new Response("unexpected request", { status: 418 });
  },
});
const url = `http://127.0.0.1:${registry.port}`;

const root = await mkdtemp(join(tmpdir(), "vun-bench-commands-"));
try {
  const home = join(root, "home");
  const project = join(root, "project");
  await mkdir(home, { recursive: true });
  await writeFile(join(home, ".vunrc"), JSON.stringify({ registry: url, token: "bench-token" }, null, 2));
  // A small installed tree, so the lockfile rebuild after install, add and remove has work.
  const deps: Record<string, string> = {};
  for (const name of ["left-pad", "right-pad", "@scope/mid"]) {
    await mkdir(join(project, "node_modules", name), { recursive: true });
    await writeFile(join(project, "node_modules", name, "package.json"), JSON.stringify({ name, version: "1.0.0" }));
    deps[name] = "^1.0.0";
  }
  await writeFile(join(project, "package.json"), `${JSON.stringify({ name: "bench-app", version: "1.0.0", dependencies: deps }, null, 2)}\n`);
  await writeFile(join(project, "index.js"), "module.exports = 1;\n");
  const fakeRuntime = join(root, "bin", "vun-runtime");
  await mkdir(join(root, "bin"));
  await writeFile(fakeRuntime, "#!/bin/sh\nexit 0\n", { mode: 0o755 });

  const bundle = await buildTestBundle(join(root, "vun.mjs"), { publicNpmRegistry: `${url}/` });
  let session = 0;
  const env = () =>
    cleanEnv({ HOME: home, USERPROFILE: home, VUN_RUNTIME: fakeRuntime, VUN_RUNTIME_DIR: join(root, "rt"), TERM_SESSION_ID: `bench-${++session}` });
  const vun = (args: string[]): Case => ({ label: `vun ${args.join(" ")}`, cmd: [RUNTIME, bundle, ...args], cwd: project, env });

  const bare: Case = { label: "bun -e 0", cmd: [RUNTIME, "-e", "0"], cwd: project, env };
  const goals: { c: Case; goal: string }[] = [
    { c: vun(["--version"]), goal: "<= 1.20x" },
    { c: vun(["config", "registry"]), goal: "<= 1.30x" },
  ];
  const native = [
    ["config"],
    ["config", "registry", url],
    ["whoami"],
    ["search", "pad"],
    ["view", "left-pad"],
    ["init"],
    ["install"],
    ["add", "left-pad"],
    ["remove", "left-pad"],
    ["audit"],
    ["publish"],
    ["run", "index.js"],
    ["test"],
    ["x", "tool"],
    ["build", "index.js"],
    ["--help"],
    // forwarded whole to the runtime
    ["index.js"],
    ["outdated"],
  ].map(vun);

  const cases = [bare, ...goals.map((g) => g.c), ...native];
  const medians = await sideBySide(cases, runs);
  const base = medians[0]!;
  const at = (c: Case) => medians[cases.indexOf(c)]!;
  const row = (label: string, t: Timing) =>
    `  ${label.slice(0, 30).padEnd(30)}${ms(t.wall)} ${ratio(t.wall, base.wall)}${ms(t.cpu)} ${ratio(t.cpu, base.cpu)}`;
  console.log(`CLI fixed cost, medians of ${runs} interleaved runs; the machine is shared, so compare within this run`);
  console.log(`  ${"".padEnd(30)}${"wall".padStart(10)} ratio${"cpu".padStart(10)} ratio`);
  console.log(row("bun -e 0", base));
  for (const { c, goal } of goals) console.log(`${row(c.label, at(c))}   goal ${goal}`);
  console.log(`own cost of each command over bun -e 0 (instant registry and runtime)   goal <= ${OWN_COST_GOAL_MS} ms`);
  for (const c of native) console.log(`${row(c.label, at(c))}   own${ms(at(c).wall - base.wall)} wall${ms(at(c).cpu - base.cpu)} cpu`);
} finally {
  registry.stop(true);
  await rm(root, { recursive: true, force: true });
}
