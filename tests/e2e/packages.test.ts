// A real project session: the bundled CLI on the real runtime installing from devsite,
// auditing against a local advisory service, fixing, removing and publishing.
import { afterAll, beforeAll, expect, test } from "bun:test";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { parse } from "yaml";
import { loginToken, publishFixture, startTestDevsite } from "../../devsite/testing";
import { buildTestBundle, makeSandbox, runCli, stripAnsi, type RunResult, type Sandbox } from "../../cli/test/support";
import { advisory, startAdvisoryService, type AdvisoryService } from "../support/advisory-service";

let site: Awaited<ReturnType<typeof startTestDevsite>>;
let service: AdvisoryService;
let sb: Sandbox;
let bundle: string;
let token: string;

const mod = (text: string) => ({ "index.js": `module.exports = ${JSON.stringify(text)};\n` });

beforeAll(async () => {
  [site, service, sb] = await Promise.all([startTestDevsite(), startAdvisoryService(), makeSandbox()]);
  bundle = await buildTestBundle(join(sb.root, "vun.mjs"), { publicNpmRegistry: service.url });
  token = await loginToken(site.url, "alice");
  const publish = (manifest: Record<string, unknown>) =>
    publishFixture(site.url, token, { main: "index.js", ...manifest }, mod(`${manifest.name}@${manifest.version}`));
  for (const version of ["1.0.0", "1.0.1", "1.1.0", "2.0.0"]) await publish({ name: "left-util", version });
  for (const version of ["1.0.0", "1.0.1"]) await publish({ name: "deep-dep", version });
  await publish({ name: "mid-lib", version: "1.0.0", dependencies: { "deep-dep": "1.0.0" } });
  await publish({ name: "mid-lib", version: "1.1.0", dependencies: { "deep-dep": "1.0.0" } });
  await publish({ name: "@acme/core", version: "1.0.0" });
  service.set({
    "left-util": [advisory({ title: "Prototype pollution", severity: "high", vulnerable_versions: "<1.0.1" })],
    "deep-dep": [advisory({ title: "ReDoS", severity: "moderate", vulnerable_versions: "<1.0.1" })],
  });
  await writeFile(join(sb.home, ".vunrc"), JSON.stringify({ registry: site.url, token }, null, 2));
}, 60_000);

afterAll(async () => {
  await Promise.all([site?.stop(), service?.stop(), sb?.cleanup()]);
});

async function vun(args: string[], cwd: string): Promise<RunResult> {
  const r = await runCli(args, { cwd, bundle, env: { ...sb.env, VUN_REGISTRY: undefined }, timeoutMs: 120_000 });
  return { ...r, stdout: stripAnsi(r.stdout), stderr: stripAnsi(r.stderr) };
}

const json = async (dir: string, file: string) => JSON.parse(await readFile(join(dir, file), "utf8"));
const lockOf = async (dir: string) => parse(await readFile(join(dir, "vun-lock.yaml"), "utf8"));
const versions = async (dir: string) =>
  Object.fromEntries(Object.entries((await lockOf(dir)).packages).map(([name, e]: [string, any]) => [name, e.version]));

test("add, install, audit, audit fix, remove, publish, install the published package", async () => {
  const app = join(sb.root, "app");
  await mkdir(app);

  // add: the manifest is created, the runtime installs from devsite, the lockfile lists what it placed.
  const add = await vun(["add", "left-util@1.0.0", "mid-lib@1.0.0"], app);
  expect(add.stderr).toContain("warn no package.json found — creating one");
  expect(add.code).toBe(0);
  expect(add.stdout).toContain("→ add left-util@1.0.0, mid-lib@1.0.0\n");
  expect(add.stdout).toContain("+ left-util\n+ mid-lib\n");
  const manifest = await json(app, "package.json");
  expect(Object.keys(manifest.dependencies).sort()).toEqual(["left-util", "mid-lib"]);
  expect(manifest.name).toBe("app");
  expect(await versions(app)).toEqual({ "deep-dep": "1.0.0", "left-util": "1.0.0", "mid-lib": "1.0.0" });
  const lock = await lockOf(app);
  expect(lock.lockfileVersion).toBe(1);
  expect(lock.packages["mid-lib"]).toEqual({
    version: "1.0.0",
    resolved: "mid-lib",
    integrity: "",
    source: "vun",
    dependencies: { "deep-dep": "1.0.0" },
  });
  expect(await readFile(join(app, ".npmrc"), "utf8")).toContain(`registry=${site.url}/npm/\n`);
  expect(await readFile(join(app, ".npmrc"), "utf8")).not.toContain(token);

  // install: handed to the runtime, lockfile rebuilt. The user widens one range first;
  // the runtime's own lockfile keeps the installed version.
  expect(manifest.dependencies["left-util"]).toBe("1.0.0");
  manifest.dependencies["left-util"] = "^1.0.0";
  manifest.overrides = { "some-dep": { "nested-dep": "1.0.0" } };
  await writeFile(join(app, "package.json"), `${JSON.stringify(manifest, null, 2)}\n`);
  await rm(join(app, "vun-lock.yaml"));
  const install = await vun(["install"], app);
  expect(install.code).toBe(0);
  expect(await versions(app)).toEqual({ "deep-dep": "1.0.0", "left-util": "1.0.0", "mid-lib": "1.0.0" });

  // audit: one advisory each; left-util has a fix in range, deep-dep only a breaking one
  // (mid-lib pins it exactly).
  const audit = await vun(["audit"], app);
  expect(audit.code).toBe(0);
  expect(audit.stdout).toContain(
    [
      "",
      "found 2 vulnerabilities (1 moderate, 1 high)",
      "  left-util@1.0.0  1 high → 1.0.1",
      "  deep-dep@1.0.0  1 moderate → 1.0.1 (breaking)",
      "  1 vulnerability fixable with:",
      "    vun audit fix",
      "  1 require a breaking update:",
      "    vun audit fix --force",
    ].join("\n"),
  );

  // audit fix: only the non-breaking proposal; the direct dependency's range moves.
  const fix = await vun(["audit", "fix"], app);
  expect(fix.code).toBe(0);
  expect(fix.stdout).toContain("fix left-util 1.0.0 → 1.0.1\n");
  expect(fix.stdout).not.toContain("fix deep-dep");
  expect(fix.stdout).toMatch(/✔ added 3 packages in \d+\.\ds\n/);
  expect(fix.stdout).toContain("found 1 vulnerability (1 moderate)\n  deep-dep@1.0.0  1 moderate → 1.0.1 (breaking)");
  let fixed = await json(app, "package.json");
  expect(fixed.dependencies["left-util"]).toBe("^1.0.1");
  // The nested override is kept as it was; the preferred version is added as an exact one.
  expect(fixed.overrides).toEqual({ "some-dep": { "nested-dep": "1.0.0" }, "left-util": "1.0.1" });
  expect(await versions(app)).toEqual({ "deep-dep": "1.0.0", "left-util": "1.0.1", "mid-lib": "1.0.0" });

  // audit fix --force: the nested dependency gets an exact override.
  const force = await vun(["audit", "fix", "--force"], app);
  expect(force.code).toBe(0);
  expect(force.stdout).toContain("fix deep-dep 1.0.0 → 1.0.1 (breaking)\n");
  expect(force.stdout).toEndWith("found 0 vulnerabilities\n");
  fixed = await json(app, "package.json");
  expect(fixed.overrides).toEqual({ "some-dep": { "nested-dep": "1.0.0" }, "left-util": "1.0.1", "deep-dep": "1.0.1" });
  expect(await versions(app)).toEqual({ "deep-dep": "1.0.1", "left-util": "1.0.1", "mid-lib": "1.0.0" });

  // Nothing left to fix.
  const again = await vun(["audit", "fix"], app);
  expect(again.code).toBe(0);
  expect(again.stdout).toContain("found 0 vulnerabilities\n");
  expect(again.stderr).toContain("warn no non-breaking fixes — try vun audit fix --force\n");

  // A fresh checkout: audit installs first ("added …") and then reports.
  await rm(join(app, "node_modules"), { recursive: true, force: true });
  await rm(join(app, "vun-lock.yaml"));
  const fresh = await vun(["audit"], app);
  expect(fresh.code).toBe(0);
  expect(fresh.stdout).toMatch(/✔ added 3 packages in \d+\.\ds\nfound 0 vulnerabilities\n$/);

  // remove: the lockfile no longer lists it.
  const remove = await vun(["rm", "mid-lib"], app);
  expect(remove.code).toBe(0);
  expect(remove.stdout).toContain("✔ removed mid-lib\n");
  expect(Object.keys((await lockOf(app)).packages)).not.toContain("mid-lib");
  expect((await json(app, "package.json")).dependencies["mid-lib"]).toBeUndefined();

  // publish a package of our own and install it in another project.
  const lib = join(sb.root, "hello");
  await mkdir(lib);
  await writeFile(join(lib, "package.json"), JSON.stringify({ name: "@alice/hello", version: "1.0.0", main: "index.js" }, null, 2));
  await writeFile(join(lib, "index.js"), 'module.exports = "hello from alice";\n');
  await writeFile(join(lib, "README.md"), "# hello\n");
  const published = await vun(["publish"], lib);
  expect(published.stderr).toBe("");
  expect(published.stdout).toBe("Published @alice/hello@1.0.0 (public)\n");
  const record = (await (await fetch(`${site.url}/vun/v1/packages/${encodeURIComponent("@alice/hello")}`)).json()) as any;
  expect(record.versions.map((v: { version: string }) => v.version)).toEqual(["1.0.0"]);

  const other = join(sb.root, "other");
  await mkdir(other);
  const addPublished = await vun(["add", "@alice/hello"], other);
  expect(addPublished.code).toBe(0);
  expect(await readFile(join(other, "node_modules/@alice/hello/index.js"), "utf8")).toBe('module.exports = "hello from alice";\n');
  expect(await versions(other)).toEqual({ "@alice/hello": "1.0.0" });
}, 300_000);
