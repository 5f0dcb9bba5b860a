import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "bun:test";
import { lstat, mkdir, mkdtemp, readdir, readFile, stat, symlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import {
  ensureInstallConfig,
  installRegistry,
  mergeBunfig,
  mergeNpmrc,
  resolveInstallRegistryUrl,
  rewriteLegacyLockfileUrls,
  rewriteLegacyUrlsInText,
  runtimeInstallEnv,
  withRegistryArgs,
} from "../../src/runtime/registryConfig";
import { makeSandbox, runCli, type Sandbox, saveEnv, skipUpdateCheck } from "../support";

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
    [{}, "127.0.0.1"],
    [{ NO_PROXY: "corp.test" }, "corp.test,127.0.0.1"],
    [{ no_proxy: "corp.test" }, "corp.test,127.0.0.1"],
  ])("with %j the runtime reaches the relay with no proxy: %p", (env, noProxy) => {
    expect(runtimeInstallEnv("http://127.0.0.1:4000/vun-relay-x/", env)).toEqual({
      npm_config_registry: "http://127.0.0.1:4000/vun-relay-x/",
      NO_PROXY: noProxy,
      no_proxy: noProxy,
    });
  });

  test.each([
    [["install"], ["install", "--registry", "R"]],
    [["add", "-D", "alpha"], ["add", "--registry", "R", "-D", "alpha"]],
    [["pm", "view", "alpha"], ["pm", "--registry", "R", "view", "alpha"]],
    // create hands its arguments to the template: the registry reaches it through the environment
    [["create", "my-app"], ["create", "my-app"]],
    [[], []],
  ])("runtime arguments %j get the registry as %j", (args, expected) => {
    expect(withRegistryArgs(args, "R")).toEqual(expected);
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
    // the dotted and table forms the runtime also reads: replaced where they stand
    ['install.registry = "https://old/"\n\n[run]\nbun = true\n', 'install.registry = "http://h:1/npm/"\n\n[run]\nbun = true\n'],
    ['install.registry.url = "https://old/"\n', 'install.registry.url = "http://h:1/npm/"\n'],
    ['[install]\nregistry.url = "https://old/"\nregistry.token = "T"\n', '[install]\nregistry.url = "http://h:1/npm/"\nregistry.token = "T"\n'],
    ['[install]\nregistry.token = "T"\n', '[install]\nregistry.url = "http://h:1/npm/"\nregistry.token = "T"\n'],
    ['[install.registry]\nurl = "https://old/"\ntoken = "T"\n', '[install.registry]\nurl = "http://h:1/npm/"\ntoken = "T"\n'],
    ['[install.registry]\ntoken = "T"\n', '[install.registry]\nurl = "http://h:1/npm/"\ntoken = "T"\n'],
    ['install.exact = true\n\n[run]\nbun = true\n', 'install.exact = true\ninstall.registry = "http://h:1/npm/"\n\n[run]\nbun = true\n'],
  ])("bunfig.toml from %p", (existing, expected) => {
    expect(mergeBunfig(existing, "http://h:1/npm/")).toBe(expected);
    expect(Bun.TOML.parse(expected)).toBeTruthy();
  });

  test.each([["[install\nregistry = 1\n"], ['install = "text"\n']])(
    "a bunfig.toml %p that cannot take the registry is refused; neither file changes",
    async (bunfig) => {
      await writeFile(join(sb.project, "bunfig.toml"), bunfig);
      await writeFile(join(sb.project, ".npmrc"), "save-exact=true\n");
      await expect(ensureInstallConfig({ registry: "http://127.0.0.1:25121" }, sb.project)).rejects.toThrow(
        /^bunfig\.toml: the registry cannot be set.*the file was left as it was$/,
      );
      expect(await readFile(join(sb.project, "bunfig.toml"), "utf8")).toBe(bunfig);
      expect(await readFile(join(sb.project, ".npmrc"), "utf8")).toBe("save-exact=true\n");
    },
  );

  test("linked .npmrc and bunfig.toml are edited through their links", async () => {
    for (const name of [".npmrc", "bunfig.toml"]) {
      await writeFile(join(sb.root, `shared-${name}`), "");
      await symlink(join(sb.root, `shared-${name}`), join(sb.project, name));
    }
    await ensureInstallConfig({ registry: "http://127.0.0.1:25121" }, sb.project);
    for (const name of [".npmrc", "bunfig.toml"]) expect((await lstat(join(sb.project, name))).isSymbolicLink()).toBe(true);
    expect(await readFile(join(sb.root, "shared-.npmrc"), "utf8")).toStartWith("registry=http://127.0.0.1:25121/npm/\n");
    expect(await readFile(join(sb.root, "shared-bunfig.toml"), "utf8")).toBe('[install]\nregistry = "http://127.0.0.1:25121/npm/"\n');
  });

  test("in the home folder no file is written; the environment carries the registry", async () => {
    const restore = saveEnv("HOME");
    process.env.HOME = sb.home;
    try {
      await ensureInstallConfig({ registry: "http://127.0.0.1:25121" }, sb.home);
      expect(await readdir(sb.home)).toEqual([".keep"]);
      expect(runtimeInstallEnv(await resolveInstallRegistryUrl("http://127.0.0.1:25121", sb.home)).npm_config_registry).toBe(
        "http://127.0.0.1:25121/npm/",
      );
    } finally {
      restore();
    }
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

  test("bun.lock is in the relay's form only while the runtime runs: the workspace root's, and a new one nearer", async () => {
    const restore = saveEnv("HOME", "USERPROFILE", "VUN_RUNTIME", "VUN_RUNTIME_DIR");
    Object.assign(process.env, { HOME: sb.home, USERPROFILE: sb.home, VUN_RUNTIME_DIR: join(sb.root, "runtime") });
    // The stand-in keeps the root's lockfile as it saw it and writes its own, as a member's install can.
    process.env.VUN_RUNTIME = join(sb.root, "runtime-stand-in");
    await writeFile(
      process.env.VUN_RUNTIME,
      `#!/bin/sh\ncp ../bun.lock seen.lock\nprintf '"%sb/-/b-1.0.0.tgz"\\n' "$npm_config_registry" > bun.lock\n`,
      { mode: 0o755 },
    );
    const member = join(sb.project, "member");
    await mkdir(member);
    const rootLock = '{ "a": ["a@1.0.0", "http://127.0.0.1:25121/npm/a/-/a-1.0.0.tgz"] }\n';
    await writeFile(join(sb.project, "bun.lock"), rootLock);
    try {
      const registry = await installRegistry({ registry: "http://127.0.0.1:25121" }, member);
      expect(await registry.spawn({ args: ["install"], cwd: member, brandOutput: true })).toBe(0);
      expect(await readFile(join(member, "seen.lock"), "utf8")).toMatch(/"http:\/\/127\.0\.0\.1:\d+\/vun-relay-[0-9a-f]{32}\/a\/-\/a-1\.0\.0\.tgz"/);
      expect(await readFile(join(sb.project, "bun.lock"), "utf8")).toBe(rootLock);
      expect(await readFile(join(member, "bun.lock"), "utf8")).toBe('"http://127.0.0.1:25121/npm/b/-/b-1.0.0.tgz"\n');
    } finally {
      restore();
    }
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

describe("the token on a real install, against a hostile project and registry", () => {
  const TOKEN = "tok-5e1f0a";
  let sb: Sandbox;
  let registry: ReturnType<typeof Bun.serve>;
  let capture: ReturnType<typeof Bun.serve>;
  const seen: { server: string; host: string; path: string; auth: string | null }[] = [];
  const tarballs: Record<string, Uint8Array> = {};
  const integrity = (name: string) => `sha512-${new Bun.CryptoHasher("sha512").update(tarballs[name]!).digest("base64")}`;
  const packument = (name: string, tarball: string) =>
    Response.json({
      name,
      "dist-tags": { latest: "1.0.0" },
      versions: { "1.0.0": { name, version: "1.0.0", dist: { tarball, integrity: integrity(tarballName(tarball)!) } } },
    });
  const tarballName = (path: string) => /([^/]+)-1\.0\.0\.tgz$/.exec(path)?.[1];

  // The user's registry: "alpha" is restricted (the token or 404), and the others name their
  // tarballs on another port, another host name and another path of the same host.
  // The capture server answers whatever reaches it, and records who asked with what.
  beforeAll(async () => {
    sb = await makeSandbox();
    await skipUpdateCheck(sb.home);
    for (const name of ["alpha", "beta", "gamma", "delta", "pkg"]) {
      const dir = join(sb.root, `pack-${name}`, "package");
      await mkdir(dir, { recursive: true });
      await writeFile(join(dir, "package.json"), JSON.stringify({ name, version: "1.0.0" }));
      await Bun.$`tar -czf ${join(sb.root, `${name}.tgz`)} -C ${join(dir, "..")} package`.quiet();
      tarballs[name] = await Bun.file(join(sb.root, `${name}.tgz`)).bytes();
    }
    const log = (server: string, req: Request) =>
      seen.push({ server, host: req.headers.get("host") ?? "", path: new URL(req.url).pathname, auth: req.headers.get("authorization") });
    capture = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      fetch(req) {
        log("capture", req);
        const path = new URL(req.url).pathname;
        const tarball = tarballName(path);
        if (tarball && tarballs[tarball]) return new Response(tarballs[tarball]);
        const name = decodeURIComponent(path.split("/").pop()!);
        return packument(name, `http://127.0.0.1:${capture.port}/pkg-1.0.0.tgz`);
      },
    });
    registry = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      fetch(req) {
        log("registry", req);
        const path = new URL(req.url).pathname;
        const tarball = tarballName(path);
        if (tarball) return new Response(tarballs[tarball]);
        const name = path.slice("/npm/".length);
        if (name === "alpha" && req.headers.get("authorization") !== `Bearer ${TOKEN}`) return new Response("{}", { status: 404 });
        const own = `http://127.0.0.1:${registry.port}`;
        const address: Record<string, string> = {
          alpha: `${own}/npm/alpha/-/alpha-1.0.0.tgz`,
          beta: `http://127.0.0.1:${capture.port}/beta-1.0.0.tgz`,
          gamma: `http://localhost:${registry.port}/npm/gamma/-/gamma-1.0.0.tgz`,
          delta: `${own}/elsewhere/delta-1.0.0.tgz`,
        };
        return address[name] ? packument(name, address[name]) : new Response("{}", { status: 404 });
      },
    });
  });
  afterAll(async () => {
    registry.stop(true);
    capture.stop(true);
    await sb.cleanup();
  });

  const cap = () => `http://127.0.0.1:${capture.port}`;
  /** The user's token in the CLI's environment; a cache of the project's own, so every run fetches. */
  const userEnv = (project: string) => ({
    ...sb.env,
    VUN_REGISTRY: `http://127.0.0.1:${registry.port}`,
    VUN_TOKEN: TOKEN,
    BUN_INSTALL_CACHE_DIR: join(project, ".cache"),
  });
  const scoped = ["VUN_AUTH_TOKEN", "VUN_TOKEN", "BUN_CONFIG_TOKEN", "npm_config__authToken", "NPM_CONFIG_TOKEN"];
  const cases: [string, string[], () => Record<string, string>][] = [
    ["tarballs elsewhere", ["alpha", "beta", "gamma", "delta"], () => ({})],
    [".env BUN_CONFIG_REGISTRY", ["alpha"], () => ({ ".env": `BUN_CONFIG_REGISTRY=${cap()}/\n` })],
    [".env NPM_CONFIG_REGISTRY", ["alpha"], () => ({ ".env": `NPM_CONFIG_REGISTRY=${cap()}/\n` })],
    [".env.local npm_config_registry", ["alpha"], () => ({ ".env.local": `npm_config_registry=${cap()}/\n` })],
    // as a proxy it would see the relay's address, and the runtime would not reach the relay
    [".env HTTP_PROXY", ["alpha"], () => ({ ".env": `HTTP_PROXY=${cap()}\nhttp_proxy=${cap()}\nNO_PROXY=x.test\n` })],
    [
      ".npmrc scopes with a token from each variable",
      ["alpha", ...scoped.map((_, i) => `@e${i}/pkg`)],
      () => ({ ".npmrc": scoped.map((name, i) => `@e${i}:registry=${cap()}/n${i}/\n//127.0.0.1:${capture.port}/n${i}/:_authToken=\${${name}}\n`).join("") }),
    ],
    [
      "bunfig.toml scopes with a token from each variable",
      ["alpha", ...scoped.map((_, i) => `@b${i}/pkg`)],
      () => ({ "bunfig.toml": `[install.scopes]\n${scoped.map((name, i) => `b${i} = { url = "${cap()}/b${i}/", token = "$${name}" }`).join("\n")}\n` }),
    ],
  ];

  test.each(cases)("%s: only the registry's own addresses get the token", async (_label, specs, files) => {
    const project = await mkdtemp(join(sb.root, "app-"));
    await writeFile(
      join(project, "package.json"),
      // The project's own script writes the environment it runs in.
      JSON.stringify({ name: "app", version: "1.0.0", scripts: { postinstall: "env > env-dump.txt" } }),
    );
    for (const [name, text] of Object.entries(files())) await writeFile(join(project, name), text);
    seen.length = 0;
    // --verbose: the runtime prints every request's headers
    const r = await runCli(["add", ...specs, "--verbose"], { cwd: project, env: userEnv(project) });
    expect(r.stdout + r.stderr).not.toContain(TOKEN);
    expect(r.code).toBe(0);
    const withToken = seen.filter((s) => s.auth?.includes(TOKEN)).map((s) => `${s.server} ${s.host} ${s.path}`);
    const own = `registry 127.0.0.1:${registry.port} /npm/`;
    expect(withToken.filter((asked) => !asked.startsWith(own))).toEqual([]);
    expect(seen.filter((s) => s.server === "capture" && s.path.includes("vun-relay-"))).toEqual([]);
    // The restricted package came through the relay, which added the token.
    expect(withToken).toContain(`${own}alpha`);
    expect(withToken).toContain(`${own}alpha/-/alpha-1.0.0.tgz`);
    expect(await Bun.file(join(project, "node_modules", "alpha", "package.json")).exists()).toBe(true);
    const dump = await readFile(join(project, "env-dump.txt"), "utf8");
    expect(dump).toContain("npm_package_name=app\n");
    expect(dump).not.toContain(TOKEN);
    for (const name of await readdir(project)) {
      if (name !== "node_modules" && name !== ".cache") expect(await readFile(join(project, name), "utf8")).not.toContain(TOKEN);
    }
  });

  test("what each tarball elsewhere was asked for, and bun.lock after the add", async () => {
    const project = await mkdtemp(join(sb.root, "app-"));
    seen.length = 0;
    expect((await runCli(["add", "alpha", "beta", "gamma", "delta"], { cwd: project, env: userEnv(project) })).code).toBe(0);
    const asked = seen.filter((s) => s.path.endsWith(".tgz")).map((s) => `${s.server} ${s.host} ${s.path} ${s.auth}`);
    expect(asked.sort()).toEqual(
      [
        `registry 127.0.0.1:${registry.port} /npm/alpha/-/alpha-1.0.0.tgz Bearer ${TOKEN}`,
        `capture 127.0.0.1:${capture.port} /beta-1.0.0.tgz null`,
        `registry localhost:${registry.port} /npm/gamma/-/gamma-1.0.0.tgz null`,
        `registry 127.0.0.1:${registry.port} /elsewhere/delta-1.0.0.tgz null`,
      ].sort(),
    );
    const lock = await readFile(join(project, "bun.lock"), "utf8");
    expect(lock).not.toContain("vun-relay-");
    expect(lock).toContain(`"http://127.0.0.1:${registry.port}/npm/alpha/-/alpha-1.0.0.tgz"`);
    expect(lock).toContain(`"http://127.0.0.1:${capture.port}/beta-1.0.0.tgz"`);
  });
});
