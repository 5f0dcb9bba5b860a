// The dependency commands through the bundled CLI, with a stand-in runtime that records
// each call and, for "add", places the packages in node_modules as a real install would.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "bun:test";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startAdvisoryService, type AdvisoryService } from "../../tests/support/advisory-service";
import { buildTestBundle, makeSandbox, runCli, stripAnsi, type Sandbox } from "./support";

interface Call {
  cwd: string;
  registry: string;
  args: string[];
}

const FAKE = `#!/bin/sh
{ printf '%s\\t%s' "$PWD" "$npm_config_registry"; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; } >> "$FAKE_LOG"
cmd="$1"
if [ "$cmd" = add ]; then
  shift
  for p in "$@"; do
    case "$p" in -*) continue;; esac
    mkdir -p "node_modules/$p" && printf '{"name":"%s","version":"1.0.0"}' "$p" > "node_modules/$p/package.json"
  done
fi
eval "code=\\\${FAKE_EXIT_$cmd:-0}"
exit "$code"
`;

let sb: Sandbox;
let log: string;
let env: Record<string, string>;

beforeEach(async () => {
  sb = await makeSandbox();
  log = join(sb.root, "calls.log");
  const fake = join(sb.root, "fake-runtime");
  await writeFile(fake, FAKE);
  await chmod(fake, 0o755);
  env = { ...sb.env, VUN_RUNTIME: fake, FAKE_LOG: log };
});
afterEach(() => sb.cleanup());

const vun = (args: string[], extra: Record<string, string> = {}) => runCli(args, { cwd: sb.project, env: { ...env, ...extra } });

async function calls(): Promise<Call[]> {
  const text = await readFile(log, "utf8").catch(() => "");
  return text
    .split("\n")
    .filter(Boolean)
    .map((line) => {
      const [cwd, registry, ...args] = line.split("\t");
      return { cwd: cwd!, registry: registry!, args };
    });
}

const exists = (rel: string) => Bun.file(join(sb.project, rel)).exists();
const readJson = async (rel: string) => JSON.parse(await readFile(join(sb.project, rel), "utf8"));

describe("runtime arguments for each command line", () => {
  test.each([
    ["install", [["install"]]],
    ["install alpha --exact", [["install", "alpha", "--exact"]]],
    ["install -g", [["install", "-g"]]],
    ["i alpha", [["add", "alpha"]]],
    ["a alpha @scope/beta@^2", [["add", "alpha", "@scope/beta@^2"]]],
    ["add -D alpha", [["add", "-D", "alpha"]]],
    ["update", [["update"]]],
    ["update -g beta", [["update", "beta"]]],
    ["update -g", [["update", "-g"]]],
    ["rm alpha beta", [["remove", "alpha"], ["remove", "beta"]]],
    ["uninstall -D alpha", [["remove", "-D", "alpha"]]],
  ])("vun %s", async (line, expected) => {
    const r = await vun(line.split(" "));
    expect(r.code).toBe(0);
    const made = await calls();
    expect(made.map((c) => c.args)).toEqual(expected);
    for (const c of made) {
      expect(c.cwd).toBe(sb.project);
      expect(c.registry).toBe("http://127.0.0.1:9/npm/");
    }
    expect(await exists("vun-lock.yaml")).toBe(true);
    expect(await exists("bunfig.toml")).toBe(true);
  });

  test("a forwarded install creates no manifest, prints no summary and runs no audit", async () => {
    const r = await vun(["install"]);
    expect(r.code).toBe(0);
    expect(await exists("package.json")).toBe(false);
    expect(r.stdout).not.toContain("added");
    expect(r.stdout).not.toContain("vulnerab");
  });

  test("add: creates the manifest, prints the steps and records what was installed", async () => {
    const r = await vun(["add", "alpha", "@scope/beta@^2.0.0"]);
    expect(r.code).toBe(0);
    expect(stripAnsi(r.stdout)).toBe("→ add alpha, @scope/beta@^2.0.0\n+ alpha\n+ @scope/beta\n");
    expect(stripAnsi(r.stderr)).toBe("warn no package.json found — creating one\n");
    expect(await readJson("package.json")).toEqual({ name: "project", version: "1.0.0", private: true, dependencies: {} });
    const lock = await readFile(join(sb.project, "vun-lock.yaml"), "utf8");
    expect(lock).toContain("  alpha:\n    version: 1.0.0\n    resolved: alpha\n");
    expect(lock).toContain('  "@scope/beta@^2.0.0":'); // the stand-in installs under the literal spec
  });

  test("a forwarded command ending with code 2 ends the CLI with 2 and leaves the lockfile alone", async () => {
    await writeFile(join(sb.project, "vun-lock.yaml"), "kept: true\n");
    const r = await vun(["update"], { FAKE_EXIT_update: "2" });
    expect(r.code).toBe(2);
    expect(await readFile(join(sb.project, "vun-lock.yaml"), "utf8")).toBe("kept: true\n");
  });

  test("add failing in the runtime", async () => {
    const r = await vun(["add", "alpha"], { FAKE_EXIT_add: "3" });
    expect(r.code).toBe(1);
    expect(r.stderr).toEndWith("add failed (exit 3)\n");
    expect(await exists("vun-lock.yaml")).toBe(false);
  });

  test.each([
    [["rm"], "Usage: vun rm <name>   or   vun rm -g\n"],
    [["rm", "--force"], "Usage: vun rm <name>   or   vun rm -g\n"],
    [["add", "-g"], "global install requires at least one package name\n"],
    [["install", "-g", "alpha"], "global install of alpha is not available in this build of vun\n"],
    [["update", "vun", "beta"], "global install of vun is not available in this build of vun\n"],
    [["rm", "-g"], "global removal of vun is not available in this build of vun\n"],
  ])("vun %p fails on stderr without starting the runtime", async (args, message) => {
    const r = await vun(args);
    expect(r.code).toBe(1);
    expect(r.stderr).toBe(message);
    expect(await calls()).toEqual([]);
  });
});

describe("remove with its fallback", () => {
  const project = async () => {
    await writeFile(
      join(sb.project, "package.json"),
      JSON.stringify({ name: "p", dependencies: { "@scope/pkg": "^1.0.0", keep: "1" }, devDependencies: { "@scope/pkg": "^1.0.0" } }),
    );
    for (const dir of ["node_modules/@scope/pkg", "node_modules/@scope/other", "node_modules/keep"]) {
      await mkdir(join(sb.project, dir), { recursive: true });
      await writeFile(join(sb.project, dir, "package.json"), JSON.stringify({ version: "1.0.0" }));
    }
  };

  test("the runtime's removal fails: manifest stripped, only the package folder deleted, reinstalled", async () => {
    await project();
    const r = await vun(["rm", "@scope/pkg"], { FAKE_EXIT_remove: "1" });
    expect(r.code).toBe(0);
    expect(stripAnsi(r.stderr)).toBe(
      "warn runtime remove failed (often a missing cache tarball) — updating package.json and reinstalling\n",
    );
    expect(stripAnsi(r.stdout)).toContain("✔ removed @scope/pkg\n");
    expect((await calls()).map((c) => c.args)).toEqual([["remove", "@scope/pkg"], ["install"]]);
    expect(await readJson("package.json")).toEqual({ name: "p", dependencies: { keep: "1" }, devDependencies: {} });
    expect(await exists("node_modules/@scope/pkg/package.json")).toBe(false);
    expect(await exists("node_modules/@scope/other/package.json")).toBe(true);
    const lock = await readFile(join(sb.project, "vun-lock.yaml"), "utf8");
    expect(lock).not.toContain("@scope/pkg");
    expect(lock).toContain("@scope/other");
  });

  test("a name that would point at node_modules itself deletes nothing", async () => {
    await project();
    const pkg = JSON.parse(await readFile(join(sb.project, "package.json"), "utf8"));
    pkg.dependencies["@scope/.."] = "1.0.0";
    await writeFile(join(sb.project, "package.json"), JSON.stringify(pkg));
    const r = await vun(["rm", "@scope/.."], { FAKE_EXIT_remove: "1" });
    expect(r.code).toBe(0);
    expect(await exists("node_modules/@scope/pkg/package.json")).toBe(true);
    expect(await exists("node_modules/keep/package.json")).toBe(true);
  });

  test("a name in no dependency field", async () => {
    await project();
    const r = await vun(["rm", "ghost"], { FAKE_EXIT_remove: "1" });
    expect(r.code).toBe(1);
    expect(r.stderr).toEndWith("remove failed: ghost is not listed in package.json\n");
  });

  test("the reinstall fails too: the message names the removal's code", async () => {
    await project();
    const r = await vun(["rm", "keep"], { FAKE_EXIT_remove: "3", FAKE_EXIT_install: "4" });
    expect(r.code).toBe(1);
    expect(r.stderr).toEndWith(
      "remove failed (exit 3); reinstall also failed. Try deleting node_modules and the lockfile, then vun i\n",
    );
  });

  test("the first failing operand stops the rest", async () => {
    await project();
    const r = await vun(["rm", "ghost", "keep"], { FAKE_EXIT_remove: "1" });
    expect(r.code).toBe(1);
    expect((await calls()).map((c) => c.args)).toEqual([["remove", "ghost"]]);
  });
});

describe("audit", () => {
  // The audit asks the advisory service: a test build points it at a local stand-in.
  let service: AdvisoryService;
  let bundle: string;
  let bundleDir: string;
  beforeAll(async () => {
    service = await startAdvisoryService();
    bundleDir = await mkdtemp(join(tmpdir(), "vun-bundle-"));
    bundle = await buildTestBundle(join(bundleDir, "vun.mjs"), { publicNpmRegistry: service.url });
  });
  afterAll(async () => {
    await service.stop();
    await rm(bundleDir, { recursive: true, force: true });
  });
  const audit = (extra: Record<string, string> = {}, args = ["audit"]) =>
    runCli(args, { cwd: sb.project, env: { ...env, ...extra }, bundle });

  test("an empty lockfile installs first; a failing install ends the command", async () => {
    await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "p", dependencies: {} }));
    const r = await audit({ FAKE_EXIT_install: "5" });
    expect(r.code).toBe(1);
    expect(r.stderr).toEndWith("install failed (exit 5)\n");
    expect((await calls()).map((c) => c.args)).toEqual([["install"]]);
  });

  test("a lockfile of another shape is read as empty, so audit installs and reports", async () => {
    await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "p", dependencies: {} }));
    await writeFile(join(sb.project, "vun-lock.yaml"), "- not\n- a lockfile\n");
    const r = await audit();
    expect(r.code).toBe(0);
    expect(service.requests).toEqual([]); // nothing installed, nothing to ask about
    expect(stripAnsi(r.stdout)).toMatch(/✔ added 0 packages in \d+\.\ds\nfound 0 vulnerabilities\n$/);
  });

  test("audit fix: dependencies first, then devDependencies, else an exact override; nested overrides kept", async () => {
    const registry = Bun.serve({
      port: 0,
      hostname: "127.0.0.1",
      fetch(req) {
        const m = /^\/vun\/v1\/packages\/(.+)$/.exec(new URL(req.url).pathname);
        if (!m) return new Response("not found", { status: 404 });
        return Response.json({ name: decodeURIComponent(m[1]!), versions: ["1.0.0", "1.0.1", "1.0.2", "1.0.3"].map((version) => ({ version })) });
      },
    });
    try {
      const pkg = {
        name: "p",
        dependencies: { alpha: "^1.0.0" },
        devDependencies: { alpha: "^1.0.0", beta: "~1.0.0" },
        overrides: { nested: { inner: "2.0.0" }, old: "3.0.0" },
      };
      await writeFile(join(sb.project, "package.json"), JSON.stringify(pkg));
      const entry = (name: string) => `  ${name}:\n    version: 1.0.0\n    resolved: ${name}\n    integrity: ""\n    source: vun\n`;
      await writeFile(join(sb.project, "vun-lock.yaml"), `lockfileVersion: 1\npackages:\n${entry("alpha")}${entry("beta")}${entry("gamma")}`);
      service.set({
        alpha: [{ title: "a", severity: "high", vulnerable_versions: "<1.0.2" }],
        beta: [{ title: "b", severity: "low", vulnerable_versions: "<1.0.2" }],
        gamma: [{ title: "c", severity: "critical", vulnerable_versions: "<1.0.2" }],
      });
      const r = await audit({ VUN_REGISTRY: `http://127.0.0.1:${registry.port}` }, ["audit", "fix"]);
      expect(r.stderr).toBe("");
      expect(r.code).toBe(0);
      const out = stripAnsi(r.stdout);
      expect(out).toStartWith("fix alpha 1.0.0 → 1.0.2\nfix beta 1.0.0 → 1.0.2\nfix gamma 1.0.0 → 1.0.2\n→ installing dependencies…\n");
      // The stand-in installs nothing, so the rebuilt lockfile is empty and the new report clean.
      expect(out).toMatch(/✔ added 0 packages in \d+\.\ds\nfound 0 vulnerabilities\n$/);
      expect(JSON.parse(await readFile(join(sb.project, "package.json"), "utf8"))).toEqual({
        name: "p",
        dependencies: { alpha: "^1.0.2" },
        devDependencies: { alpha: "^1.0.0", beta: "^1.0.2" },
        overrides: { nested: { inner: "2.0.0" }, old: "3.0.0", gamma: "1.0.2", alpha: "1.0.2", beta: "1.0.2" },
      });
      expect((await calls()).map((c) => c.args)).toEqual([["install"]]);
    } finally {
      registry.stop(true);
      service.set({});
    }
  });

  test.each([
    [[], "no non-breaking fixes — try vun audit fix --force"],
    [["--force"], "no fixes available"],
  ])("audit fix %p with nothing to fix", async (flags, warning) => {
    await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "p" }));
    await writeFile(join(sb.project, "vun-lock.yaml"), 'lockfileVersion: 1\npackages:\n  alpha:\n    version: 1.0.0\n    resolved: alpha\n    integrity: ""\n    source: vun\n');
    const r = await audit({}, ["audit", "fix", ...flags]);
    expect(r.code).toBe(0);
    expect(stripAnsi(r.stdout)).toBe("found 0 vulnerabilities\n");
    expect(stripAnsi(r.stderr)).toBe(`warn ${warning}\n`);
    expect(await calls()).toEqual([]);
  });
});

