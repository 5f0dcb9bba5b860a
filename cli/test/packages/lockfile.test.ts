import { afterEach, beforeEach, describe, expect, test } from "bun:test";
import { chmod, mkdir, readFile, rm, stat, symlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { parse, stringify } from "yaml";
import { syncLockFromNodeModules, warmLockfileWriter } from "../../src/packages/lockfile";
import { spawnRuntime } from "../../src/runtime/bridge";
import { makeSandbox, saveEnv, type Sandbox } from "../support";

let sb: Sandbox;
beforeEach(async () => {
  sb = await makeSandbox();
});
afterEach(() => sb.cleanup());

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

describe("the text prepared while the runtime works", () => {
  let restoreEnv: () => void;
  beforeEach(() => {
    restoreEnv = saveEnv("VUN_RUNTIME", "VUN_RUNTIME_DIR");
    process.env.VUN_RUNTIME_DIR = join(sb.root, "runtime");
  });
  afterEach(() => restoreEnv());

  /** A runtime child that runs `script` in the project, with the lockfile text prepared beside it. */
  async function runBeside(script: string) {
    const runtime = join(sb.root, "vun-runtime");
    await writeFile(runtime, `#!/bin/sh\n${script}\n`);
    await chmod(runtime, 0o755);
    process.env.VUN_RUNTIME = runtime;
    warmLockfileWriter(sb.project);
    expect(await spawnRuntime({ args: [], cwd: sb.project })).toBe(0);
    return syncLockFromNodeModules(sb.project);
  }

  test("a run that adds a package while the text is prepared: the lockfile holds the tree after the run", async () => {
    await put("alpha", { version: "1.0.0" });
    const lock = await runBeside(`sleep 0.2; mkdir -p node_modules/late; echo '{"version":"2.0.0"}' > node_modules/late/package.json`);
    expect(Object.keys(lock.packages).sort()).toEqual(["alpha", "late"]);
    expect(await readFile(join(sb.project, "vun-lock.yaml"), "utf8")).toBe(stringify(lock));
  });

  test("a run that changes nothing: the same text, and the file (mode, inode) is left as it was", async () => {
    await put("alpha", { version: "1.0.0", dependencies: { beta: "^2.0.0" } });
    await put("@scope/pkg", { version: "2.1.0" });
    const first = await syncLockFromNodeModules(sb.project);
    const path = join(sb.project, "vun-lock.yaml");
    await chmod(path, 0o640);
    const before = await stat(path);
    const lock = await runBeside("exit 0");
    expect(lock).toEqual(first);
    expect(await readFile(path, "utf8")).toBe(stringify(first));
    const after = await stat(path);
    expect([after.ino, after.mode & 0o777]).toEqual([before.ino, 0o640]);
  });
});

describe("a lockfile made from the tree as it is stays; any change since is rebuilt", () => {
  const path = () => join(sb.project, "vun-lock.yaml");
  test.each([
    ["the lockfile edited by hand", () => writeFile(path(), "lockfileVersion: 1\npackages: {}\n"), { alpha: "1.0.0", "@scope/pkg": "2.1.0" }],
    ["the lockfile removed", () => rm(path()), { alpha: "1.0.0", "@scope/pkg": "2.1.0" }],
    ["a package's version changed", () => put("alpha", { version: "1.1.0" }), { alpha: "1.1.0", "@scope/pkg": "2.1.0" }],
    ["a package added", () => put("@scope/new", { version: "0.1.0" }), { alpha: "1.0.0", "@scope/pkg": "2.1.0", "@scope/new": "0.1.0" }],
    ["a package removed", () => rm(join(sb.project, "node_modules", "@scope"), { recursive: true }), { alpha: "1.0.0" }],
  ])("%s", async (_change, change, versions) => {
    await put("alpha", { version: "1.0.0" });
    await put("@scope/pkg", { version: "2.1.0" });
    await syncLockFromNodeModules(sb.project);
    const first = await stat(path());
    await syncLockFromNodeModules(sb.project);
    expect((await stat(path())).mtimeMs).toBe(first.mtimeMs);
    await change();
    const lock = await syncLockFromNodeModules(sb.project);
    expect(Object.fromEntries(Object.entries(lock.packages).map(([name, entry]) => [name, entry.version]))).toEqual(versions);
    expect(await readFile(path(), "utf8")).toBe(stringify(lock));
  });
});
