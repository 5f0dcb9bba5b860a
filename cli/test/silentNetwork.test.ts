// Every command that talks to the network, run as users run it against a peer that
// accepts and never answers, and one that sends its headers and then stalls: each ends
// within the bound, exit 1, with a message that names the peer, and writes nothing.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "bun:test";
import { chmod, mkdir, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { join, relative } from "node:path";
import { assetForPlatform, RUNTIME_VERSION } from "../src/runtime/managed";
import { startFaultServer, type Fault, type FaultServer } from "./support/faultServer";
import {
  buildTestBundle,
  cliCommand,
  makePackageRuntime,
  makeSandbox,
  runCli,
  skipUpdateCheck,
  stripAnsi,
  type PackageRuntime,
  type Sandbox,
} from "./support";

const BOUND_MS = 500;
/** What a run may take at most here: start-up on a busy machine, the 2 s login poll, the bound. */
const RUN_LIMIT_MS = 20_000;

let sb: Sandbox;
let runtime: PackageRuntime;
let server: FaultServer;
let bundle: string;
let mode: Fault = { kind: "silent" };
/** How the peer answers: the device code at once, everything else as `mode` says. */
const deviceThenMode = (_method: string, path: string): Fault =>
  path === "/api/v1/auth/cli/device" ? { kind: "answer", body: JSON.stringify(DEVICE) } : mode;
let route = deviceThenMode;
let env: Record<string, string | undefined>;

const DEVICE = { deviceCode: "dev", userCode: "CODE", verificationUrl: "/v", expiresIn: 60 };
const LOCKFILE = 'lockfileVersion: 1\npackages:\n  alpha:\n    version: 1.0.0\n    resolved: alpha\n    integrity: ""\n    source: vun\n';

beforeAll(async () => {
  sb = await makeSandbox();
  runtime = await makePackageRuntime(sb);
  await skipUpdateCheck(sb.home);
  server = await startFaultServer((method, path) => route(method, path));
  bundle = await buildTestBundle(join(sb.root, "vun.mjs"), {
    publicNpmRegistry: `${server.url}/`,
    runtimeReleaseBase: `${server.url}/rel`,
  });
  // A browser opener that opens nothing.
  const bin = join(sb.root, "bin");
  await mkdir(bin);
  await writeFile(join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n");
  await chmod(join(bin, "xdg-open"), 0o755);
  await writeFile(join(sb.home, ".vunrc"), JSON.stringify({ registry: server.url }, null, 2));
  await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "mine", version: "1.0.0", dependencies: { alpha: "^1.0.0" } }));
  await writeFile(join(sb.project, "vun-lock.yaml"), LOCKFILE);
  await mkdir(join(sb.root, "tmp"));
  env = {
    ...runtime.env,
    VUN_REGISTRY: server.url,
    VUN_TEST_NET_TIMEOUT_MS: String(BOUND_MS),
    PATH: `${bin}:${process.env.PATH}`,
    TMPDIR: join(sb.root, "tmp"),
  };
});
beforeEach(() => {
  route = deviceThenMode;
});
afterAll(async () => {
  await server.stop();
  await sb.cleanup();
});

/** Every file of the project and the temporary folder, the user configuration and the runtime folder, with contents. */
async function snapshot(): Promise<Record<string, string>> {
  const files: Record<string, string> = {};
  const walk = async (dir: string) => {
    for (const entry of await readdir(dir, { withFileTypes: true }).catch(() => [])) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) await walk(path);
      else files[relative(sb.root, path)] = await readFile(path, "utf8");
    }
  };
  for (const dir of [sb.project, join(sb.root, "tmp"), join(sb.root, "runtime")]) await walk(dir);
  files[".vunrc"] = await readFile(join(sb.home, ".vunrc"), "utf8");
  return files;
}

const registry = () => `The registry at ${server.url}`;
const advisories = () =>
  `vulnerabilities could not be checked: The advisory service at ${server.url}/-/npm/v1/security/advisories/bulk`;
const download = () => `The VUN runtime download at ${server.url}/rel/bun-v${RUNTIME_VERSION}/${assetForPlatform()}`;

const COMMANDS: [string[], () => string, Record<string, string | undefined>][] = [
  [["whoami"], registry, {}],
  [["search", "pad"], registry, {}],
  [["view", "left-pad"], registry, {}],
  [["publish"], registry, {}],
  // The device code comes at once; the poll 2 s later meets the silence.
  [["login"], registry, {}],
  [["audit"], advisories, {}],
  [["audit", "fix"], advisories, {}],
  // No runtime is named, and none is installed: upgrade downloads it.
  [["upgrade"], download, { VUN_RUNTIME: undefined }],
];

describe.each<[string, Fault]>([
  ["accepts and never answers", { kind: "silent" }],
  ["sends the headers and stalls the body", { kind: "stall", body: JSON.stringify({ username: "x".repeat(400) }) }],
])("a peer that %s", (_label, fault) => {
  test.each(COMMANDS)("vun %j ends with exit 1 and the message, nothing written", async (args, peer, extra) => {
    mode = fault;
    await rm(join(sb.root, "runtime"), { recursive: true, force: true });
    const before = await snapshot();
    const started = performance.now();
    const r = await runCli(args, { cwd: sb.project, env: { ...env, ...extra }, bundle, timeoutMs: RUN_LIMIT_MS });
    const ms = performance.now() - started;
    expect(r.stderr).toEndWith(`${peer()} did not answer within ${BOUND_MS / 1000} s\n`);
    expect(r.code).toBe(1);
    expect(ms).toBeGreaterThanOrEqual(BOUND_MS);
    expect(ms).toBeLessThan(RUN_LIMIT_MS);
    expect(await snapshot()).toEqual(before);
  });
});

test("the install after a fix, when its advisory lookup meets silence, warns that nothing was checked, not that nothing was found", async () => {
  // audit fix: the first lookup finds alpha, the fix is applied, and the install after it
  // asks again, to silence.
  let lookups = 0;
  route = (_method, path) => {
    if (path.endsWith("/advisories/bulk")) {
      if (lookups++ > 0) return { kind: "silent" };
      return { kind: "answer", body: JSON.stringify({ alpha: [{ title: "t", severity: "high", vulnerable_versions: "<1.0.1" }] }) };
    }
    const versions = [{ version: "1.0.0" }, { version: "1.0.1" }];
    if (path === "/vun/v1/packages/alpha") return { kind: "answer", body: JSON.stringify({ name: "alpha", versions }) };
    return { kind: "silent" };
  };
  const dir = join(sb.root, "fixed");
  await mkdir(join(dir, "node_modules", "alpha"), { recursive: true });
  await writeFile(join(dir, "node_modules", "alpha", "package.json"), JSON.stringify({ name: "alpha", version: "1.0.0" }));
  await writeFile(join(dir, "package.json"), JSON.stringify({ name: "p", dependencies: { alpha: "^1.0.0" } }));
  await writeFile(join(dir, "vun-lock.yaml"), LOCKFILE);
  const r = await runCli(["audit", "fix"], { cwd: dir, env, bundle, timeoutMs: RUN_LIMIT_MS });
  expect(r.code).toBe(0);
  expect(lookups).toBe(2);
  expect(stripAnsi(r.stdout)).toMatch(/^fix alpha 1\.0\.0 → 1\.0\.1\n→ installing dependencies…\n✔ added 1 package in \d+\.\ds\n$/);
  expect(stripAnsi(r.stderr)).toBe(`warn ${advisories()} did not answer within ${BOUND_MS / 1000} s\n`);
});

test("an answer that keeps coming, slower in all than the bound, is not cut", async () => {
  const record = { name: "left-pad", latest: "1.3.0", versions: Array.from({ length: 40 }, (_, i) => ({ version: `1.0.${i}` })) };
  mode = { kind: "trickle", body: JSON.stringify(record), pieces: 12, everyMs: 250 };
  const r = await runCli(["view", "left-pad"], { cwd: sb.project, env: { ...env, VUN_TEST_NET_TIMEOUT_MS: "1500" }, bundle, timeoutMs: RUN_LIMIT_MS });
  expect(r).toEqual({ code: 0, stdout: `${JSON.stringify(record, null, 2)}\n`, stderr: "" });
});

test("on a terminal, a wait longer than a moment shows the status line with what it waits for", async () => {
  mode = { kind: "silent" };
  // `script` gives the CLI a terminal; its output is what a person would see.
  const command = [...cliCommand(bundle), "whoami"].map((part) => `'${part}'`).join(" ");
  const proc = Bun.spawn(["script", "-qec", command, "/dev/null"], {
    cwd: sb.project,
    env: { ...env, VUN_TEST_NET_TIMEOUT_MS: "1500" } as Record<string, string>,
    stdin: "ignore",
    stdout: "pipe",
    stderr: "pipe",
    timeout: RUN_LIMIT_MS,
  });
  const [out, code] = await Promise.all([new Response(proc.stdout).text(), proc.exited]);
  expect(code).toBe(1);
  expect(out).toContain(" Asking the registry who you are…");
  // The status line is cleared before the message, so the two never share a line.
  expect(out).toMatch(/who you are…\r\x1B\[2K(\r?\n)?The registry at \S+ did not answer within 1\.5 s\r?\n$/);
});
