// The CLI's own cost for every native command, against the bare runtime start (`bun -e 0`)
// in the same run. The registry is a local server that answers at once and the runtime a
// script that exits at once, so what is left is the CLI: its start, loading what the
// command needs, its file work and its output. Every run has its own session, so the
// update notice asks the registry each time, as it does under the launcher.
// Run: bun bench/commands.ts [--runs N] [--baseline DIR]   (figures and ratios only, never pass/fail)
// --baseline DIR: a checkout of another revision (e.g. `git archive <rev> | tar -x -C DIR`,
// node_modules linked in), built the same way and timed in the same rounds, each command's
// figures beside this tree's.
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { RUNTIME } from "../cli/test/support";
import { bundleOf } from "./support/bundle";
import { cleanEnv, ms, ratio, sideBySide, type Case } from "./support/timing";

const { values } = parseArgs({ options: { runs: { type: "string", default: "15" }, baseline: { type: "string" } } });
const runs = Number(values.runs);
const OWN_COST_GOAL_MS = 15;
const VERSION_GOAL = 1.15;
const CONFIG_GOAL = 1.3;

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

  const settings = { publicNpmRegistry: `${url}/` };
  const trees = [{ name: "this tree", bundle: await bundleOf(join(import.meta.dir, ".."), join(root, "vun.mjs"), settings) }];
  if (values.baseline) trees.push({ name: "baseline", bundle: await bundleOf(values.baseline, join(root, "baseline.mjs"), settings) });
  let session = 0;
  const env = () =>
    cleanEnv({ HOME: home, USERPROFILE: home, VUN_RUNTIME: fakeRuntime, VUN_RUNTIME_DIR: join(root, "rt"), TERM_SESSION_ID: `bench-${++session}` });
  const commands = [
    ["--version"],
    ["config", "registry"],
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
  ];
  const bare: Case = { label: "bun -e 0", cmd: [RUNTIME, "-e", "0"], cwd: project, env };
  const vun = (bundle: string, args: string[]): Case => ({ label: `vun ${args.join(" ")}`, cmd: [RUNTIME, bundle, ...args], cwd: project, env });
  const cases = [bare, ...trees.flatMap((tree) => commands.map((args) => vun(tree.bundle, args)))];
  const medians = await sideBySide(cases, runs);
  const base = medians[0]!;
  const of = (tree: number, command: number) => medians[1 + tree * commands.length + command]!;
  const goal = (args: string[]) =>
    args[0] === "--version" ? `goal <= ${VERSION_GOAL.toFixed(2)}x` : args.join(" ") === "config registry" ? `goal <= ${CONFIG_GOAL.toFixed(2)}x` : "";
  console.log(`CLI fixed cost, medians of ${runs} interleaved runs; the machine is shared, so compare within this run`);
  console.log(`bun -e 0: ${ms(base.wall)} wall ${ms(base.cpu)} cpu. Per command: wall, ratio to bun -e 0, own cost (wall over bun -e 0), cpu and its own cost;`);
  console.log(`goal for every native command's own cost: <= ${OWN_COST_GOAL_MS} ms wall`);
  for (const [i, args] of commands.entries()) {
    console.log(`  vun ${args.join(" ")}`.slice(0, 40).padEnd(40) + goal(args));
    for (const [t, tree] of trees.entries()) {
      const m = of(t, i);
      console.log(
        `    ${tree.name.padEnd(10)}${ms(m.wall)} ${ratio(m.wall, base.wall)}  own${ms(m.wall - base.wall)}   cpu${ms(m.cpu)}  own${ms(m.cpu - base.cpu)}`,
      );
    }
  }
} finally {
  registry.stop(true);
  await rm(root, { recursive: true, force: true });
}
