import { afterEach, beforeEach, expect, test } from "bun:test";
import { mkdir, readFile, symlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { parse } from "yaml";
import { syncLockFromNodeModules } from "../../src/packages/lockfile";
import { makeSandbox, type Sandbox } from "../support";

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
