import { afterEach, beforeEach, describe, expect, test } from "bun:test";
import { mkdir, readFile, symlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { parse } from "yaml";
import { loadLockfile } from "../src/config";
import {
  ensurePackageJson,
  mergeOverrides,
  nodeModulesPath,
  parsePackageSpec,
  planCommand,
  readOverrides,
  stripFromPackageJson,
  syncLockFromNodeModules,
  topLevelDeps,
  type DependencyCommand,
} from "../src/install";
import { makeSandbox, type Sandbox } from "./support";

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

  const put = async (rel: string, manifest?: unknown) => {
    const dir = join(sb.project, "node_modules", rel);
    await mkdir(dir, { recursive: true });
    if (manifest !== undefined) await writeFile(join(dir, "package.json"), typeof manifest === "string" ? manifest : JSON.stringify(manifest));
  };

  test("syncLockFromNodeModules lists top-level and scoped packages as installed", async () => {
    await put("alpha", { name: "alpha", version: "1.0.0", dependencies: { beta: "^2.0.0" } });
    await put("@scope/pkg", { name: "@scope/pkg", version: "2.1.0" });
    await put("@scope/@odd", { version: "0.2.0" });
    await put("@empty");
    await put(".bin");
    await put(".cache", { version: "9.9.9" });
    await put("noversion", { name: "noversion", version: "" });
    await put("nomanifest");
    await put("badjson", "{ nope");
    await writeFile(join(sb.project, "node_modules", "plainfile"), "x");
    await put("alpha/node_modules/nested", { version: "5.0.0" });
    const target = join(sb.root, "linked");
    await mkdir(target);
    await writeFile(join(target, "package.json"), JSON.stringify({ version: "3.0.0" }));
    await symlink(target, join(sb.project, "node_modules", "linked"));

    const lock = await syncLockFromNodeModules(sb.project);
    const onDisk = parse(await readFile(join(sb.project, "vun-lock.yaml"), "utf8"));
    expect(onDisk).toEqual(lock);
    expect(Object.keys(lock.packages).sort()).toEqual(["@scope/@odd", "@scope/pkg", "alpha", "linked", "noversion"]);
    expect(lock.packages["@scope/pkg"]).toEqual({ version: "2.1.0", resolved: "@scope/pkg", integrity: "", source: "vun" });
    expect(Object.keys(lock.packages["@scope/pkg"]!)).toEqual(["version", "resolved", "integrity", "source"]);
    expect(lock.packages.alpha).toEqual({
      version: "1.0.0",
      resolved: "alpha",
      integrity: "",
      source: "vun",
      dependencies: { beta: "^2.0.0" },
    });
    expect(lock.packages.noversion!.version).toBe("0.0.0");
    expect(lock.packages.linked!.version).toBe("3.0.0");
    expect(lock.lockfileVersion).toBe(1);
  });

  test("no node_modules: the lockfile is rewritten empty", async () => {
    await writeFile(join(sb.project, "vun-lock.yaml"), "lockfileVersion: 1\npackages:\n  old:\n    version: 1.0.0\n");
    const lock = await syncLockFromNodeModules(sb.project);
    expect(lock).toEqual({ lockfileVersion: 1, packages: {} });
    expect(await readFile(join(sb.project, "vun-lock.yaml"), "utf8")).toBe("lockfileVersion: 1\npackages: {}\n");
  });

  test.each([
    ["an empty file", ""],
    ["a list", "- a\n- b\n"],
    ["no packages mapping", "lockfileVersion: 1\n"],
    ["packages as a list", "lockfileVersion: 1\npackages:\n  - a\n"],
    ["invalid YAML", "packages: [\n"],
  ])("a lockfile holding %s reads as the empty lockfile", async (_label, text) => {
    await writeFile(join(sb.project, "vun-lock.yaml"), text);
    expect(await loadLockfile(sb.project)).toEqual({ lockfileVersion: 1, packages: {} });
  });
});
