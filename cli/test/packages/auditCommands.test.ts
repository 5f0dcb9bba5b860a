// The audit commands through the bundled CLI, against a stand-in advisory service and
// a stand-in runtime that records each call.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "bun:test";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startAdvisoryService, type AdvisoryService } from "../../../tests/support/advisory-service";
import { buildTestBundle, makePackageRuntime, makeSandbox, runCli, stripAnsi, type PackageRuntime, type Sandbox } from "../support";

let sb: Sandbox;
let runtime: PackageRuntime;
beforeEach(async () => {
  sb = await makeSandbox();
  runtime = await makePackageRuntime(sb);
});
afterEach(() => sb.cleanup());
const calls = () => runtime.calls();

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
    runCli(args, { cwd: sb.project, env: { ...runtime.env, ...extra }, bundle });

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

  test("audit fix shows a hostile installed name and version inert", async () => {
    const registry = Bun.serve({
      port: 0,
      hostname: "127.0.0.1",
      fetch: () => Response.json({ versions: [{ version: "1.0.0" }, { version: "1.0.2" }] }),
    });
    try {
      await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "p" }));
      await writeFile(
        join(sb.project, "vun-lock.yaml"),
        'lockfileVersion: 1\npackages:\n  "ev\\e[2Jil":\n    version: "1.0.0\\r"\n    resolved: x\n    integrity: ""\n    source: vun\n',
      );
      service.set({ "ev\x1B[2Jil": [{ title: "a", severity: "high", vulnerable_versions: "<1.0.2" }] });
      const r = await audit({ VUN_REGISTRY: `http://127.0.0.1:${registry.port}` }, ["audit", "fix"]);
      expect(r.code).toBe(0);
      expect(r.stdout).toStartWith("fix ev\\x1B[2Jil 1.0.0\\x0D → 1.0.2\n");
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
