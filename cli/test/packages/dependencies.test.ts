import { afterEach, beforeEach, describe, expect, test } from "bun:test";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { planCommand, type DependencyCommand } from "../../src/packages/dependencies";
import { ensurePackageJson, mergeOverrides, nodeModulesPath, readOverrides, stripFromPackageJson, topLevelDeps } from "../../src/packages/manifest";
import { parsePackageSpec } from "../../src/packages/shared";
import { makeFakeRuntime, makePackageRuntime, makeSandbox, RELAY_ADDRESS, runCli, stripAnsi, type PackageRuntime, type Sandbox } from "../support";

test.each([
  ["alpha", "alpha", "latest"],
  ["alpha@1.2.0", "alpha", "1.2.0"],
  ["alpha@", "alpha", "latest"],
  ["@scope/pkg", "@scope/pkg", "latest"],
  ["@scope/pkg@^1.2.0", "@scope/pkg", "^1.2.0"],
  ["@scope/pkg@1@2", "@scope/pkg", "1@2"],
  ["alpha@1@2", "alpha@1", "2"],
  ["@scope", "@scope", "latest"],
])("parsePackageSpec(%p)", (spec, name, range) => {
  expect(parsePackageSpec(spec)).toEqual({ name, range });
});

describe("command decisions", () => {
  const forward = (...args: string[]) => [{ op: "forward", args }];
  test.each([
    ["install", "", forward("install")],
    ["install", "alpha", [{ op: "add", specs: ["alpha"] }]],
    ["install", "alpha beta@^2", [{ op: "add", specs: ["alpha", "beta@^2"] }]],
    ["install", "alpha --exact", forward("install", "alpha", "--exact")],
    ["install", "-g", forward("install", "-g")],
    ["install", "-g alpha", [{ op: "installGlobal", specs: ["alpha"] }]],
    ["add", "-g", [{ op: "installGlobal", specs: [] }]],
    ["add", "-g --exact alpha", [{ op: "installGlobal", specs: ["alpha"] }]],
    ["add", "-D alpha", forward("add", "-D", "alpha")],
    ["add", "", forward("add")],
    ["add", "alpha", [{ op: "add", specs: ["alpha"] }]],
    ["update", "", forward("update")],
    ["update", "vun", [{ op: "installGlobal", specs: ["vun"] }]],
    ["update", "vun beta", [{ op: "installGlobal", specs: ["vun"] }, { op: "forward", args: ["update", "beta"] }]],
    ["update", "@quarn-it/vun@2.0.0", [{ op: "installGlobal", specs: ["@quarn-it/vun@2.0.0"] }]],
    ["update", "-g beta", forward("update", "beta")],
    ["update", "-g", forward("update", "-g")],
    ["update", "vun --latest", [{ op: "installGlobal", specs: ["vun"] }]],
    ["update", "beta --latest", forward("update", "beta", "--latest")],
    ["remove", "", [{ op: "usage" }]],
    ["remove", "--force", [{ op: "usage" }]],
    ["remove", "alpha beta", [{ op: "remove", names: ["alpha", "beta"] }]],
    ["remove", "-D alpha", forward("remove", "-D", "alpha")],
    ["remove", "-g", [{ op: "removeGlobal", specs: [] }]],
    ["remove", "-g alpha vun", [{ op: "removeGlobal", specs: ["alpha", "vun"] }]],
  ])("%s %s", (command, line, steps) => {
    expect(planCommand(command as DependencyCommand, line === "" ? [] : line.split(" "))).toEqual(steps as never);
  });
});

describe("manifest helpers", () => {
  test("topLevelDeps: devDependencies win", () => {
    expect(topLevelDeps({ dependencies: { a: "^1", b: "^2" }, devDependencies: { b: "^3", c: "1.0.0" } })).toEqual({
      a: "^1",
      b: "^3",
      c: "1.0.0",
    });
    expect(topLevelDeps({})).toEqual({});
  });

  test("readOverrides keeps text entries only", () => {
    expect(readOverrides({ overrides: { a: "1.0.0", b: { c: "2.0.0" }, d: 3 } })).toEqual({ a: "1.0.0" });
    expect(readOverrides({ overrides: ["x"] })).toEqual({});
  });

  test("preferred versions over overrides: text laid over, nested entries kept in place", () => {
    const warnings: string[] = [];
    const merged = mergeOverrides(
      { alpha: "1.0.0", nested: { ".": "2.0.0", inner: "1.0.0" }, beta: "6.11.0", other: { x: "1" } },
      { alpha: "1.2.8", other: "3.0.0", fresh: "0.1.0" },
      { warn: (t: string) => warnings.push(t) },
    );
    expect(merged).toEqual({ alpha: "1.2.8", nested: { ".": "2.0.0", inner: "1.0.0" }, beta: "6.11.0", other: "3.0.0", fresh: "0.1.0" });
    expect(Object.keys(merged)).toEqual(["alpha", "nested", "beta", "other", "fresh"]);
    expect(warnings).toHaveLength(1);
    expect(warnings[0]).toContain("other");
  });

  test.each([
    ["alpha", "node_modules/alpha"],
    ["@scope/pkg", "node_modules/@scope/pkg"],
  ])("nodeModulesPath(%p)", (name, rel) => {
    expect(nodeModulesPath("/p", name)).toBe(join("/p", rel));
  });
});

describe("project files", () => {
  let sb: Sandbox;
  beforeEach(async () => {
    sb = await makeSandbox();
  });
  afterEach(() => sb.cleanup());

  test("ensurePackageJson writes the default manifest in a folder named demo, once", async () => {
    const dir = join(sb.root, "demo");
    await mkdir(dir);
    const warnings: string[] = [];
    const ui = { warn: (t: string) => warnings.push(t), status() {}, clearStatus() {}, info() {}, success() {}, commit() {} };
    const made = await ensurePackageJson(dir, ui);
    const text = await readFile(join(dir, "package.json"), "utf8");
    expect(text).toBe('{\n  "name": "demo",\n  "version": "1.0.0",\n  "private": true,\n  "dependencies": {}\n}\n');
    expect(made).toEqual(JSON.parse(text));
    await ensurePackageJson(dir, ui);
    expect(warnings).toEqual(["no package.json found — creating one"]);
  });

  test("ensurePackageJson never replaces a manifest it cannot parse", async () => {
    await writeFile(join(sb.project, "package.json"), "{ broken");
    await expect(ensurePackageJson(sb.project)).rejects.toThrow();
    expect(await readFile(join(sb.project, "package.json"), "utf8")).toBe("{ broken");
  });

  test("stripFromPackageJson removes the name from every map field and keeps the rest", async () => {
    const pkg = {
      name: "p",
      dependencies: { alpha: "^1.0.0", keep: "1" },
      devDependencies: { alpha: "^1.0.0" },
      peerDependencies: ["alpha"],
      overrides: { deep: { x: "1" } },
    };
    await writeFile(join(sb.project, "package.json"), JSON.stringify(pkg));
    expect(await stripFromPackageJson("alpha", sb.project)).toBe(true);
    expect(JSON.parse(await readFile(join(sb.project, "package.json"), "utf8"))).toEqual({
      name: "p",
      dependencies: { keep: "1" },
      devDependencies: {},
      peerDependencies: ["alpha"],
      overrides: { deep: { x: "1" } },
    });
    expect(await stripFromPackageJson("missing", sb.project)).toBe(false);
  });
});

// The dependency commands through the bundled CLI, with a stand-in runtime that records
// each call and, for "add", places the packages in node_modules as a real install would.
describe("the commands through the bundled CLI", () => {
  let sb: Sandbox;
  let runtime: PackageRuntime;
  beforeEach(async () => {
    sb = await makeSandbox();
    runtime = await makePackageRuntime(sb);
  });
  afterEach(() => sb.cleanup());
  const calls = () => runtime.calls();

  const vun = (args: string[], extra: Record<string, string> = {}) => runCli(args, { cwd: sb.project, env: { ...runtime.env, ...extra } });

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
        // the relay, also on the command line: that form wins over the project's .env
        expect(c.registry).toMatch(RELAY_ADDRESS);
        expect(c.registryFlag).toBe(c.registry);
      }
      expect(await exists("vun-lock.yaml")).toBe(true);
      expect(await exists("bunfig.toml")).toBe(true);
    });

    // The parser answers these itself: the runtime must not have been started before it loads.
    test.each([[["install", "--help"]], [["i", "-h"]], [["update", "--version"]], [["install", "--frozen-lockfile", "-v"]]])(
      "vun %p prints the parser's answer and starts no runtime",
      async (args) => {
        const r = await vun(args);
        expect(r.code).toBe(0);
        expect(r.stdout).toMatch(/Usage: vun|^\d+\.\d+\.\d+/);
        expect(await calls()).toEqual([]);
        expect(await exists("bunfig.toml")).toBe(false);
      },
    );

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

    test("the runtime's unfinished last line and the CLI's message stand on separate lines", async () => {
      const fake = await makeFakeRuntime(sb.root, { exitCode: 3, stderr: "Resolving dependencies" });
      const r = await vun(["add", "alpha"], { VUN_RUNTIME: fake.path });
      expect(r.code).toBe(1);
      expect(r.stderr).toEndWith("\r\x1B[2KResolving dependencies\nadd failed (exit 3)\n");
    });

    test("run in the home folder, a forwarded command writes none of its files there", async () => {
      const r = await runCli(["install"], { cwd: sb.home, env: runtime.env });
      expect(r.code).toBe(0);
      expect((await calls()).map((c) => [c.cwd, RELAY_ADDRESS.test(c.registry)])).toEqual([[sb.home, true]]);
      expect(await Bun.file(join(sb.home, ".npmrc")).exists()).toBe(false);
      expect(await Bun.file(join(sb.home, "bunfig.toml")).exists()).toBe(false);
    });

    // A runtime that leaves package.json as something that cannot be read: the user's file comes back.
    test.each([
      ["add", "alpha", `printf '{"name": ' > package.json`],
      ["rm", "keep", "rm package.json"],
    ])("vun %s: a manifest the runtime left unreadable is put back, and the command says so", async (command, name, damage) => {
      const before = '\uFEFF{\r\n    "name": "p",\r\n    "dependencies": { "keep": "1" }\r\n}';
      await writeFile(join(sb.project, "package.json"), before);
      const damaging = join(sb.root, "damaging-runtime");
      await writeFile(damaging, `#!/bin/sh\n${damage}\n`, { mode: 0o755 });
      const r = await vun([command, name], { VUN_RUNTIME: damaging });
      expect(r.code).toBe(1);
      expect(r.stderr).toContain(`the runtime left ${join(sb.project, "package.json")} unreadable (`);
      expect(r.stderr).toEndWith("); it was put back as it was\n");
      expect(r.stdout).not.toContain(`+ ${name}`);
      expect(await readFile(join(sb.project, "package.json"), "utf8")).toBe(before);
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

    test("the fallback's manifest edit keeps every other value as it was spelled, and the byte order mark", async () => {
      const before = '\uFEFF{\n  "name": "p",\n  "10": 1.50,\n  "big": 12345678901234567890,\n  "dependencies": {\n    "gone": "1",\n    "caf\\u00e9": "^1.0"\n  }\n}\n';
      await writeFile(join(sb.project, "package.json"), before);
      const r = await vun(["rm", "gone"], { FAKE_EXIT_remove: "1" });
      expect(r.code).toBe(0);
      expect(await readFile(join(sb.project, "package.json"), "utf8")).toBe(
        '\uFEFF{\n  "name": "p",\n  "10": 1.50,\n  "big": 12345678901234567890,\n  "dependencies": {\n    "caf\\u00e9": "^1.0"\n  }\n}\n',
      );
    });

    test("the first failing operand stops the rest", async () => {
      await project();
      const r = await vun(["rm", "ghost", "keep"], { FAKE_EXIT_remove: "1" });
      expect(r.code).toBe(1);
      expect((await calls()).map((c) => c.args)).toEqual([["remove", "ghost"]]);
    });
  });
});
