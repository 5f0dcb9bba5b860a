import { afterEach, beforeEach, describe, expect, test } from "bun:test";
import { chmod, lstat, mkdir, readdir, readFile, stat, symlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import {
  DEFAULT_REGISTRY,
  loadConfig,
  loadLockfile,
  normalizeRegistry,
  readPackageJson,
  saveConfig,
  saveLockfile,
  writeFileReplacing,
  writePackageJson,
} from "../src/config";
import { makeFakeRuntime, makeSandbox, runCli, type Sandbox, saveEnv, skipUpdateCheck } from "./support";

const SITE = "https://vun.quarn-it.dev";

test("the default registry is the product site", () => {
  expect(DEFAULT_REGISTRY).toBe(SITE);
});

describe("normalizeRegistry", () => {
  test.each([
    [undefined, SITE],
    ["", SITE],
    ["   ", SITE],
    ["http://127.0.0.1:25121/", "http://127.0.0.1:25121"],
    ["http://127.0.0.1:25121//", "http://127.0.0.1:25121/"],
    ["  https://example.test/reg/  ", "https://example.test/reg"],
    ["https://registry.quarn-it.dev", SITE],
    ["HTTPS://WWW.Registry.Quarn-IT.dev/", SITE],
    ["http://registry.quarn-it.dev:8080/npm", SITE],
    ["https://www.registry.quarn-it.dev/any/path", SITE],
    ["ftp://registry.quarn-it.dev", "ftp://registry.quarn-it.dev"],
    ["https://mirror.example/registry.quarn-it.dev", "https://mirror.example/registry.quarn-it.dev"],
  ])("%p → %p", (raw, expected) => {
    expect(normalizeRegistry(raw)).toBe(expected);
  });
});

describe("loadConfig and saveConfig", () => {
  let sb: Sandbox;
  const restoreEnv = saveEnv("HOME", "VUN_REGISTRY", "VUN_TOKEN");
  const rc = () => join(sb.home, ".vunrc");
  const mode = async (path: string) => (await stat(path)).mode & 0o777;

  beforeEach(async () => {
    sb = await makeSandbox();
    process.env.HOME = sb.home;
    delete process.env.VUN_REGISTRY;
    delete process.env.VUN_TOKEN;
  });
  afterEach(async () => {
    restoreEnv();
    await sb.cleanup();
  });

  test("first run creates .vunrc with the default record, mode 0600, no final line break", async () => {
    expect(await loadConfig()).toEqual({ registry: SITE });
    expect(await readFile(rc(), "utf8")).toBe(`{\n  "registry": "${SITE}"\n}`);
    expect(await mode(rc())).toBe(0o600);
  });

  test("other keys survive, a trailing slash is removed once and saved", async () => {
    await writeFile(rc(), JSON.stringify({ registry: "http://127.0.0.1:1//", token: "t1", extra: { a: [1] } }));
    const config = await loadConfig();
    expect(config).toEqual({ registry: "http://127.0.0.1:1/", token: "t1", extra: { a: [1] } });
    expect(JSON.parse(await readFile(rc(), "utf8"))).toEqual(config);
  });

  test("a legacy registry is replaced and saved", async () => {
    await writeFile(rc(), JSON.stringify({ registry: "https://WWW.registry.quarn-it.dev/", token: "t" }));
    expect((await loadConfig()).registry).toBe(SITE);
    expect(JSON.parse(await readFile(rc(), "utf8")).registry).toBe(SITE);
  });

  test("a clean file is not rewritten by loading", async () => {
    const text = `{"registry":"http://127.0.0.1:1","token":"abc"}`;
    await writeFile(rc(), text, { mode: 0o644 });
    process.env.VUN_TOKEN = "from-env";
    process.env.VUN_REGISTRY = " http://127.0.0.1:2/ ";
    expect(await loadConfig()).toEqual({ registry: "http://127.0.0.1:2", token: "from-env" });
    expect(await readFile(rc(), "utf8")).toBe(text);
  });

  test.each([
    ["npmjs", "http://127.0.0.1:1"],
    ["https://registry.npmjs.org/", "http://127.0.0.1:1"],
    ["http://REGISTRY.NPMJS.ORG/some/path", "http://127.0.0.1:1"],
    ["https://www.npmjs.com", "http://127.0.0.1:1"],
    ["https://www.npmjs.com/", "http://127.0.0.1:1"],
    ["https://www.npmjs.com/package/x", "https://www.npmjs.com/package/x"],
    ["   ", SITE],
    [" http://127.0.0.1:2/ ", "http://127.0.0.1:2"],
    ["https://registry.quarn-it.dev", SITE],
  ])("VUN_REGISTRY=%p gives %p", async (value, expected) => {
    await writeFile(rc(), JSON.stringify({ registry: "http://127.0.0.1:1" }));
    process.env.VUN_REGISTRY = value;
    expect((await loadConfig()).registry).toBe(expected);
  });

  test.each([
    ["no file", undefined, { registry: SITE }],
    ["a file with its own token", { registry: "http://127.0.0.1:1/", token: "file-token" }, { registry: "http://127.0.0.1:1", token: "file-token" }],
  ])("environment overrides are used but never saved (%s)", async (_case, file, saved) => {
    if (file) await writeFile(rc(), JSON.stringify(file));
    process.env.VUN_TOKEN = "env-token";
    process.env.VUN_REGISTRY = "http://127.0.0.1:2";
    const config = await loadConfig(); // dirty: saved at once
    expect(config).toMatchObject({ registry: "http://127.0.0.1:2", token: "env-token" });
    expect(JSON.parse(await readFile(rc(), "utf8"))).toEqual(saved);
    config.other = 1; // a later save of the same record keeps the file's values too
    await saveConfig(config);
    expect(JSON.parse(await readFile(rc(), "utf8"))).toEqual({ ...saved, other: 1 });
  });

  test("a value set in this run is saved even while an override is in force", async () => {
    process.env.VUN_TOKEN = "env-token";
    const config = await loadConfig();
    config.token = "from-login";
    await saveConfig(config);
    expect(JSON.parse(await readFile(rc(), "utf8")).token).toBe("from-login");
    delete config.token; // logout
    await saveConfig(config);
    expect(JSON.parse(await readFile(rc(), "utf8"))).toEqual({ registry: SITE });
  });

  test.each([["{not json"], ["[1,2]"], ["null"], ["\"text\""]])(
    "a .vunrc holding %p is kept aside, replaced, and warned about once",
    async (content) => {
      await writeFile(rc(), content);
      const fake = await makeFakeRuntime(sb.root);
      await skipUpdateCheck(sb.home);
      // "outdated" loads the configuration to point the runtime at the registry
      const r = await runCli(["outdated"], { cwd: sb.project, env: { ...sb.env, VUN_RUNTIME: fake.path, VUN_REGISTRY: undefined } });
      expect(r.code).toBe(0);
      const warnings = r.stderr.split("\n").filter((line) => line.startsWith("warn "));
      expect(warnings.length).toBe(1);
      expect(warnings[0]).toContain(".vunrc could not be read as JSON");
      expect(await readFile(rc(), "utf8")).toBe(`{\n  "registry": "${SITE}"\n}`);
      const backups = (await readdir(sb.home)).filter((name) => name.startsWith(".vunrc.broken-"));
      expect(backups.length).toBe(1);
      expect(await readFile(join(sb.home, backups[0]!), "utf8")).toBe(content);
      expect(warnings[0]).toContain(backups[0]!);
    },
  );

  test("a missing .vunrc gives no warning", async () => {
    const fake = await makeFakeRuntime(sb.root);
    await skipUpdateCheck(sb.home);
    const r = await runCli(["outdated"], { cwd: sb.project, env: { ...sb.env, VUN_RUNTIME: fake.path, VUN_REGISTRY: undefined } });
    expect(r.code).toBe(0);
    expect(r.stderr).not.toContain("warn");
    expect(await Bun.file(rc()).exists()).toBe(true);
  });

  test("saveConfig replaces the file through a rename and keeps mode 0600", async () => {
    await writeFile(rc(), "{}", { mode: 0o644 });
    await saveConfig({ registry: "http://127.0.0.1:3", token: "x" });
    expect(await readFile(rc(), "utf8")).toBe(`{\n  "registry": "http://127.0.0.1:3",\n  "token": "x"\n}`);
    expect(await mode(rc())).toBe(0o600);
    expect((await readdir(sb.home)).filter((name) => name.includes(".tmp"))).toEqual([]);
  });

  test("saveConfig failures reach the caller", async () => {
    process.env.HOME = join(sb.root, "no", "such", "home");
    await expect(saveConfig({ registry: SITE })).rejects.toThrow();
  });
});

describe("writeFileReplacing", () => {
  let sb: Sandbox;
  beforeEach(async () => {
    sb = await makeSandbox();
  });
  afterEach(() => sb.cleanup());

  test.each([
    ["the same content, no mode asked", "same", 0o640, undefined, false],
    ["the same content and the mode asked", "same", 0o600, 0o600, false],
    ["the same content, another mode asked", "same", 0o644, 0o600, true],
    ["other content of the same length", "SAME", 0o640, undefined, true],
    ["longer content", "same!", 0o640, undefined, true],
  ])("%s: replaced %p", async (_case, content, before, mode, replaced) => {
    const path = join(sb.project, "file");
    await writeFile(path, "same");
    await chmod(path, before);
    const old = await stat(path);
    await writeFileReplacing(path, content, mode);
    const now = await stat(path);
    expect(await readFile(path, "utf8")).toBe(content);
    expect(now.mode & 0o777).toBe(mode ?? before);
    expect(now.ino !== old.ino).toBe(replaced);
  });
});

describe("project files", () => {
  let sb: Sandbox;
  beforeEach(async () => {
    sb = await makeSandbox();
  });
  afterEach(async () => {
    await sb.cleanup();
  });

  test("package.json: written with 2 spaces and one line break; nested overrides survive unchanged", async () => {
    const original = {
      name: "app",
      version: "1.0.0",
      dependencies: { a: "^1.0.0" },
      overrides: { foo: "1.2.3", bar: { baz: "2.0.0", ".": "1.0.0" }, "@s/q": { "@s/r": "3" } },
      "x-any": [null, true, 1.5],
    };
    await writePackageJson(original, sb.project);
    const text = await readFile(join(sb.project, "package.json"), "utf8");
    expect(text).toBe(`${JSON.stringify(original, null, 2)}\n`);
    const pkg = await readPackageJson(sb.project);
    pkg.dependencies.b = "2.0.0";
    await writePackageJson(pkg, sb.project);
    const again = await readPackageJson(sb.project);
    expect(again.overrides).toEqual(original.overrides);
    expect(again["x-any"]).toEqual(original["x-any"]);
    expect(again.dependencies).toEqual({ a: "^1.0.0", b: "2.0.0" });
  });

  test("readPackageJson fails on a missing or broken file", async () => {
    await expect(readPackageJson(sb.project)).rejects.toThrow();
    await writeFile(join(sb.project, "package.json"), "{broken");
    await expect(readPackageJson(sb.project)).rejects.toThrow(`${join(sb.project, "package.json")} is not valid JSON`);
  });

  // [what the file holds, the change an operation makes, what is written]
  test.each([
    [
      '{\n  "big": 12345678901234567890,\n  "ratio": 1.50,\n  "name": "caf\\u00e9",\n  "dependencies": {}\n}\n',
      (pkg: any) => (pkg.dependencies.a = "^1.0.0"),
      '{\n  "big": 12345678901234567890,\n  "ratio": 1.50,\n  "name": "caf\\u00e9",\n  "dependencies": {\n    "a": "^1.0.0"\n  }\n}\n',
    ],
    [
      '{\n  "name": "x",\n  "10": "ten",\n  "2": "two",\n  "dependencies": { "a": "1", "b": "2" }\n}',
      (pkg: any) => delete pkg.dependencies.a,
      '{\n  "name": "x",\n  "10": "ten",\n  "2": "two",\n  "dependencies": { "b": "2" }\n}',
    ],
    [
      '{\n    "name": "x",\n    "dup": 1,\n    "dup": 2,\n    "z": [1.0, 2]\n}',
      (pkg: any) => (pkg.overrides = { q: "1.0.0" }),
      '{\n    "name": "x",\n    "dup": 1,\n    "dup": 2,\n    "z": [1.0, 2],\n    "overrides": {\n        "q": "1.0.0"\n    }\n}',
    ],
    [
      '{\n  "dependencies": {\n    "a": "1",\n    "b": "2",\n    "b": "3"\n  }\n}\n',
      (pkg: any) => {
        delete pkg.dependencies.a;
        pkg.dependencies.b = "4";
      },
      '{\n  "dependencies": {\n    "b": "2",\n    "b": "4"\n  }\n}\n',
    ],
    [
      '{\n\t"dependencies": {"a": "1"},\n\t"n": 1.50\n}\n',
      (pkg: any) => (pkg.dependencies = { b: "2" }),
      '{\n\t"dependencies": {\n\t\t"b": "2"\n\t},\n\t"n": 1.50\n}\n',
    ],
    [
      '{"dependencies": {"b": "2"}, "devDependencies": {}}',
      (pkg: any) => {
        pkg.dependencies = { a: "1", b: "2", c: "3" };
        pkg.devDependencies.d = "4";
      },
      '{"dependencies": {"a": "1", "b": "2", "c": "3"}, "devDependencies": {\n  "d": "4"\n}}',
    ],
    [
      '\uFEFF{\r\n  "name": "bom",\r\n  "e": 1E3\r\n}\r\n',
      (pkg: any) => (pkg.overrides = { q: "1.0.0" }),
      '\uFEFF{\r\n  "name": "bom",\r\n  "e": 1E3,\r\n  "overrides": {\r\n    "q": "1.0.0"\r\n  }\r\n}\r\n',
    ],
    [
      '{\n  "files": ["a", "b"],\n  "keep": [1.0, {"x": "\\/"}]\n}\n',
      (pkg: any) => (pkg.files = ["a"]),
      '{\n  "files": [\n    "a"\n  ],\n  "keep": [1.0, {"x": "\\/"}]\n}\n',
    ],
    ["[1, 2]", (pkg: any) => pkg.push(3), "[\n  1,\n  2,\n  3\n]\n"],
  ])("package.json %p: values the operation leaves are written as spelled", async (before, change, after) => {
    await writeFile(join(sb.project, "package.json"), before);
    const pkg = await readPackageJson(sb.project);
    change(pkg);
    await writePackageJson(pkg, sb.project);
    expect(await readFile(join(sb.project, "package.json"), "utf8")).toBe(after);
  });

  test("a .vunrc that begins with a byte order mark is read, and written back with it", async () => {
    const restore = saveEnv("HOME", "VUN_REGISTRY", "VUN_TOKEN");
    try {
      process.env.HOME = sb.home;
      delete process.env.VUN_REGISTRY;
      delete process.env.VUN_TOKEN;
      const rc = join(sb.home, ".vunrc");
      await writeFile(rc, '\uFEFF{\n  "registry": "http://127.0.0.1:4/",\n  "token": "t"\n}');
      expect(await loadConfig()).toEqual({ registry: "http://127.0.0.1:4", token: "t" }); // dirty: saved
      expect(await readFile(rc, "utf8")).toBe('\uFEFF{\n  "registry": "http://127.0.0.1:4",\n  "token": "t"\n}');
    } finally {
      restore();
    }
  });

  test("a symbolic link is written through; a failure names the user's file, not the temporary one", async () => {
    const real = join(sb.root, "shared-package.json");
    await writeFile(real, '{\n  "name": "linked"\n}\n');
    await symlink(real, join(sb.project, "package.json"));
    await writePackageJson({ name: "linked", version: "2.0.0" }, sb.project);
    expect((await lstat(join(sb.project, "package.json"))).isSymbolicLink()).toBe(true);
    expect(await readFile(real, "utf8")).toBe('{\n  "name": "linked",\n  "version": "2.0.0"\n}\n');

    const blocked = join(sb.root, "blocked");
    await mkdir(join(blocked, "package.json"), { recursive: true }); // a folder where the file should be
    const failure = writePackageJson({ name: "x" }, blocked);
    await expect(failure).rejects.toThrow(join(blocked, "package.json"));
    await expect(failure).rejects.not.toThrow(".tmp");
    expect(await readdir(blocked)).toEqual(["package.json"]);
  });

  test("lockfile round trip in record key order", async () => {
    const lock = {
      lockfileVersion: 1,
      packages: {
        "@acme/util": { version: "1.0.0", resolved: "@acme/util", integrity: "", source: "vun", dependencies: { a: "^1" } },
        b: { version: "0.0.0", resolved: "b", integrity: "", source: "vun" },
      },
    };
    await saveLockfile(lock, sb.project);
    const text = await readFile(join(sb.project, "vun-lock.yaml"), "utf8");
    expect(text).toBe(
      [
        "lockfileVersion: 1",
        "packages:",
        "  \"@acme/util\":",
        "    version: 1.0.0",
        "    resolved: \"@acme/util\"",
        "    integrity: \"\"",
        "    source: vun",
        "    dependencies:",
        "      a: ^1",
        "  b:",
        "    version: 0.0.0",
        "    resolved: b",
        "    integrity: \"\"",
        "    source: vun",
        "",
      ].join("\n"),
    );
    expect(await loadLockfile(sb.project)).toEqual(lock);
  });

  test.each([["missing", undefined], ["invalid YAML", "a: [\n"], ["empty", ""], ["a list", "- 1\n"], ["no packages", "lockfileVersion: 1\n"]])(
    "a %s lockfile reads as the empty record",
    async (_what, content) => {
      if (content !== undefined) await writeFile(join(sb.project, "vun-lock.yaml"), content);
      expect(await loadLockfile(sb.project)).toEqual({ lockfileVersion: 1, packages: {} });
    },
  );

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
