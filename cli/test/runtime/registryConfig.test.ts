import { afterEach, beforeEach, describe, expect, test } from "bun:test";
import { readdir, readFile, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";
import {
  ensureInstallConfig,
  mergeBunfig,
  mergeNpmrc,
  resolveInstallRegistryUrl,
  rewriteLegacyLockfileUrls,
  rewriteLegacyUrlsInText,
  runtimeInstallEnv,
} from "../../src/runtime/registryConfig";
import { makeSandbox, type Sandbox, saveEnv } from "../support";

const NPM = "https://registry.npmjs.org/";

describe("install registry configuration", () => {
  let sb: Sandbox;
  const restoreEnv = saveEnv("VUN_BOOTSTRAP", "VUN_USE_NPM_UPSTREAM");
  beforeEach(async () => {
    sb = await makeSandbox();
    delete process.env.VUN_BOOTSTRAP;
    delete process.env.VUN_USE_NPM_UPSTREAM;
  });
  afterEach(async () => {
    restoreEnv();
    await sb.cleanup();
  });

  test.each([
    ["http://127.0.0.1:25121", {}, undefined, "http://127.0.0.1:25121/npm/"],
    ["http://127.0.0.1:25121/", {}, undefined, "http://127.0.0.1:25121/npm/"],
    ["http://127.0.0.1:25121/npm", {}, undefined, "http://127.0.0.1:25121/npm/"],
    ["http://127.0.0.1:25121/NPM/", {}, undefined, "http://127.0.0.1:25121/npm/"],
    ["https://example.test/base", {}, undefined, "https://example.test/base/npm/"],
    ["https://Registry.NPMJS.org", {}, undefined, NPM],
    ["http://127.0.0.1:1", { VUN_BOOTSTRAP: "1" }, undefined, NPM],
    ["http://127.0.0.1:1", { VUN_BOOTSTRAP: "true" }, undefined, "http://127.0.0.1:1/npm/"],
    ["http://127.0.0.1:1", { VUN_USE_NPM_UPSTREAM: "1" }, undefined, NPM],
    ["http://127.0.0.1:1", {}, { name: "vun", private: true }, NPM],
    ["http://127.0.0.1:1", {}, { name: "vun", private: "true" }, "http://127.0.0.1:1/npm/"],
    ["http://127.0.0.1:1", {}, { name: "vun-app", private: true }, "http://127.0.0.1:1/npm/"],
  ] as [string, Record<string, string>, unknown, string][])(
    "registry %p with %j and manifest %j installs from %p",
    async (registry, env, manifest, expected) => {
      Object.assign(process.env, env);
      if (manifest !== undefined) await writeFile(join(sb.project, "package.json"), JSON.stringify(manifest));
      expect(await resolveInstallRegistryUrl(registry, sb.project)).toBe(expected);
    },
  );

  test.each([
    [{ registry: "http://127.0.0.1:25121", token: "tok" }, { npm_config_registry: "http://127.0.0.1:25121/npm/", npm_config__authToken: "tok", BUN_CONFIG_TOKEN: "tok" }],
    [{ registry: "http://127.0.0.1:25121", token: "" }, { npm_config_registry: "http://127.0.0.1:25121/npm/" }],
    [{ registry: "http://127.0.0.1:25121" }, { npm_config_registry: "http://127.0.0.1:25121/npm/" }],
    [{ registry: "https://registry.npmjs.org", token: "tok" }, { npm_config_registry: NPM }],
  ])("install environment for %j", async (config, expected) => {
    expect(await runtimeInstallEnv(config, sb.project)).toEqual(expected);
  });

  test.each([
    [undefined, "http://127.0.0.1:25121/npm/", "registry=http://127.0.0.1:25121/npm/\n//127.0.0.1:25121/npm/:_authToken=\n"],
    [undefined, NPM, "registry=https://registry.npmjs.org/\n//registry.npmjs.org/:_authToken=\n"],
    [undefined, "https://example.test/base/npm/", "registry=https://example.test/base/npm/\n//example.test/npm/:_authToken=\n"],
    [
      "# mine\n@acme:registry=https://npm.acme.test/\n//npm.acme.test/:_authToken=SECRET\nregistry = https://old.test/\nsave-exact=true\n//127.0.0.1:25121/npm/:_authToken=stale",
      "http://127.0.0.1:25121/npm/",
      "# mine\n@acme:registry=https://npm.acme.test/\n//npm.acme.test/:_authToken=SECRET\nregistry=http://127.0.0.1:25121/npm/\nsave-exact=true\n//127.0.0.1:25121/npm/:_authToken=\n",
    ],
    ["registry=https://a/\nregistry=https://b/\n", NPM, "registry=https://registry.npmjs.org/\n//registry.npmjs.org/:_authToken=\n"],
    ["save-exact=true\r\nregistry=https://a/\r\n", NPM, "save-exact=true\r\nregistry=https://registry.npmjs.org/\r\n//registry.npmjs.org/:_authToken=\r\n"],
  ])(".npmrc from %p for %p", (existing, url, expected) => {
    expect(mergeNpmrc(existing, url)).toBe(expected);
  });

  test.each([
    [undefined, '[install]\nregistry = "http://h:1/npm/"\n'],
    ['[install]\nregistry = "https://old/"\ncache = false\n', '[install]\nregistry = "http://h:1/npm/"\ncache = false\n'],
    [
      'telemetry = false\n\n[install]\nexact = true\n\n[install.scopes]\nacme = { url = "https://npm.acme.test/", token = "T" }\nregistry = "not-ours"\n\n[test]\nroot = "x"\n',
      'telemetry = false\n\n[install]\nregistry = "http://h:1/npm/"\nexact = true\n\n[install.scopes]\nacme = { url = "https://npm.acme.test/", token = "T" }\nregistry = "not-ours"\n\n[test]\nroot = "x"\n',
    ],
    ['[run]\nbun = true', '[run]\nbun = true\n\n[install]\nregistry = "http://h:1/npm/"\n'],
    ['[install]\r\nexact = true\r\n', '[install]\r\nregistry = "http://h:1/npm/"\r\nexact = true\r\n'],
  ])("bunfig.toml from %p", (existing, expected) => {
    expect(mergeBunfig(existing, "http://h:1/npm/")).toBe(expected);
  });

  test("ensureInstallConfig creates both files (.npmrc 0600) and replaces them by rename", async () => {
    await ensureInstallConfig({ registry: "http://127.0.0.1:25121", token: "never-written" }, sb.project);
    const npmrc = join(sb.project, ".npmrc");
    expect(await readFile(npmrc, "utf8")).toBe("registry=http://127.0.0.1:25121/npm/\n//127.0.0.1:25121/npm/:_authToken=\n");
    expect((await stat(npmrc)).mode & 0o777).toBe(0o600);
    expect(await readFile(join(sb.project, "bunfig.toml"), "utf8")).toBe('[install]\nregistry = "http://127.0.0.1:25121/npm/"\n');
    const before = (await stat(npmrc)).ino;
    await writeFile(npmrc, "@a:registry=https://a.test/\n", { mode: 0o644 });
    await ensureInstallConfig({ registry: "http://127.0.0.1:25122" }, sb.project);
    expect(await readFile(npmrc, "utf8")).toBe("@a:registry=https://a.test/\nregistry=http://127.0.0.1:25122/npm/\n//127.0.0.1:25122/npm/:_authToken=\n");
    expect((await stat(npmrc)).mode & 0o777).toBe(0o600);
    expect((await stat(npmrc)).ino).not.toBe(before);
    expect((await readdir(sb.project)).filter((name) => name.endsWith(".tmp"))).toEqual([]);
  });

  test("a registry that is not an address writes nothing", async () => {
    await expect(ensureInstallConfig({ registry: "not an address" }, sb.project)).rejects.toThrow();
    expect(await readdir(sb.project)).toEqual([".keep"]);
  });

  test.each([
    [
      '"resolved": "https://registry.quarn-it.dev/npm/@scope%2fname/-/name-1.0.0.tgz",',
      '"resolved": "https://registry.npmjs.org/@scope/name/-/name-1.0.0.tgz",',
    ],
    ["https://www.vun.quarn-it.dev/npm/a/-/a-1.0.0.tgz x", "https://registry.npmjs.org/a/-/a-1.0.0.tgz x"],
    ["'https://registry.quarn-it.dev/npm//b/-/b-2.tgz'", "'https://registry.npmjs.org/b/-/b-2.tgz'"],
    ["https://registry.quarn-it.dev/npm/bad%zz/-/x.tgz", "https://registry.npmjs.org/bad%zz/-/x.tgz"],
    ["http://registry.quarn-it.dev/npm/a/-/a-1.tgz", "http://registry.quarn-it.dev/npm/a/-/a-1.tgz"],
    ["https://REGISTRY.QUARN-IT.DEV/npm/a/-/a-1.tgz", "https://REGISTRY.QUARN-IT.DEV/npm/a/-/a-1.tgz"],
    ["https://registry.quarn-it.dev/other/a", "https://registry.quarn-it.dev/other/a"],
  ])("lockfile text %p → %p", (input, output) => {
    expect(rewriteLegacyUrlsInText(input)).toBe(output);
  });

  test("lockfiles move to the public registry only for public installs, and only changed files count", async () => {
    const legacy = "resolved https://registry.quarn-it.dev/npm/a/-/a-1.0.0.tgz\n";
    await writeFile(join(sb.project, "yarn.lock"), legacy);
    await writeFile(join(sb.project, "pnpm-lock.yaml"), "nothing to change\n");
    await ensureInstallConfig({ registry: "http://127.0.0.1:25121" }, sb.project);
    expect(await readFile(join(sb.project, "yarn.lock"), "utf8")).toBe(legacy);
    process.env.VUN_BOOTSTRAP = "1";
    await ensureInstallConfig({ registry: "http://127.0.0.1:25121" }, sb.project);
    expect(await readFile(join(sb.project, "yarn.lock"), "utf8")).toBe("resolved https://registry.npmjs.org/a/-/a-1.0.0.tgz\n");
    await writeFile(join(sb.project, "bun.lock"), legacy);
    await writeFile(join(sb.project, "package-lock.json"), legacy);
    expect(await rewriteLegacyLockfileUrls(sb.project)).toBe(2);
    expect(await rewriteLegacyLockfileUrls(sb.project)).toBe(0);
  });
});
