// The real runtime installs from the devsite's npm-compatible API.
import { afterAll, beforeAll, expect, test } from "bun:test";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { loginToken, publishFixture, startTestDevsite } from "../testing";

const RUNTIME = resolve(import.meta.dir, "..", "..", "node_modules", ".bin", "bun");

let site: Awaited<ReturnType<typeof startTestDevsite>>;
let token: string;
let root: string;

beforeAll(async () => {
  site = await startTestDevsite();
  root = mkdtempSync(join(tmpdir(), "vun-install-"));
  token = await loginToken(site.url, "alice");
  await publishFixture(
    site.url,
    token,
    { name: "@acme/secret-core", version: "1.0.0", main: "index.js" },
    { "index.js": "module.exports = 'core-1.0.0';\n" },
    { access: "restricted" },
  );
  for (const version of ["1.0.0", "1.1.0"]) {
    await publishFixture(
      site.url,
      token,
      { name: "greet-vun", version, main: "index.js", dependencies: { "@acme/secret-core": "^1.0.0" } },
      { "index.js": `const core = require("@acme/secret-core");\nmodule.exports = () => "hello ${version} " + core;\n` },
    );
  }
});
afterAll(async () => {
  await site.stop();
  rmSync(root, { recursive: true, force: true });
});

async function add(project: string, spec: string, withToken: boolean) {
  writeFileSync(join(project, "package.json"), JSON.stringify({ name: "app", version: "1.0.0" }));
  writeFileSync(join(project, "bunfig.toml"), `[install]\nregistry = "${site.url}/npm/"\n`);
  const env: Record<string, string> = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: join(root, "home"),
    BUN_INSTALL_CACHE_DIR: join(project, ".cache"),
    npm_config_registry: `${site.url}/npm/`,
  };
  if (withToken) Object.assign(env, { npm_config__authToken: token, BUN_CONFIG_TOKEN: token });
  const proc = Bun.spawn([RUNTIME, "add", spec], { cwd: project, env, stdout: "pipe", stderr: "pipe" });
  const [out, err, code] = await Promise.all([new Response(proc.stdout).text(), new Response(proc.stderr).text(), proc.exited]);
  return { code, output: out + err };
}

test("bun add installs a published package and its restricted dependency with the token", async () => {
  const project = mkdtempSync(join(root, "app-"));
  const r = await add(project, "greet-vun", true);
  expect(r.output).toContain("greet-vun@1.1.0");
  expect(r.code).toBe(0);
  expect(JSON.parse(readFileSync(join(project, "package.json"), "utf8")).dependencies).toEqual({ "greet-vun": "^1.1.0" });
  const run = Bun.spawnSync([RUNTIME, "-e", "console.log(require('greet-vun')())"], { cwd: project });
  expect(run.stdout.toString()).toBe("hello 1.1.0 core-1.0.0\n");
}, 60_000);

test("an older version by exact spec, and no restricted package without the token", async () => {
  const withToken = mkdtempSync(join(root, "app-"));
  expect((await add(withToken, "greet-vun@1.0.0", true)).code).toBe(0);
  expect(JSON.parse(readFileSync(join(withToken, "node_modules", "greet-vun", "package.json"), "utf8")).version).toBe("1.0.0");

  const anonymous = mkdtempSync(join(root, "app-"));
  const r = await add(anonymous, "@acme/secret-core", false);
  expect(r.code).not.toBe(0);
  expect(r.output).toContain("404");
}, 60_000);
