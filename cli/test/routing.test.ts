import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "bun:test";
import { readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { argvAfterCommand, forwardedArgs, shouldForwardToRuntime } from "../src/index";
import {
  BUNDLE,
  CLI_SWITCHES,
  makeFakeRuntime,
  makeSandbox,
  REPO_ROOT,
  RUNTIME,
  runCli,
  RELAY_ADDRESS,
  type Sandbox,
  skipUpdateCheck,
  stripAnsi,
} from "./support";

const argv = (...user: string[]) => ["/rt/vun-runtime", "/cache/vun.mjs", ...user];

describe("shouldForwardToRuntime", () => {
  test.each([
    [[], false],
    [["-h"], false],
    [["--help"], false],
    [["-v"], false],
    [["-V"], false],
    [["--version"], false],
    [["--watch", "app.ts"], true],
    [["--foo"], true],
    [["-e", "1"], true],
    [["Install"], true],
    [["repl"], true],
    [["create", "my-app"], true],
    [["app.ts"], true],
    [["install"], false],
    [["i"], false],
    [["a"], false],
    [["rm"], false],
    [["uninstall"], false],
    [["exec", "tool"], false],
    [["help"], false],
    [["audit", "fix"], false],
    [["run", "dev"], false],
  ] as [string[], boolean][])("%j → %p", (user, expected) => {
    expect(shouldForwardToRuntime(argv(...user))).toBe(expected);
  });

  test("the runtime and bundle paths are never taken for the command word", () => {
    expect(shouldForwardToRuntime(["install", "run"])).toBe(false);
    expect(shouldForwardToRuntime(["run", "-h"])).toBe(false);
  });
});

describe("argvAfterCommand and the forwarding commands", () => {
  test.each([
    [["run"], ["run", "run", "x"], ["run", "x"]],
    [["run"], ["--cwd", "a", "run", "dev"], ["dev"]],
    [["add", "a"], ["a", "left-pad", "-D"], ["left-pad", "-D"]],
    [["build"], ["nothing", "here"], ["nothing", "here"]],
    [["x", "exec"], ["x", "tool", "exec"], ["tool", "exec"]],
  ] as [string[], string[], string[]][])("%j of %j → %j", (names, user, expected) => {
    expect(argvAfterCommand(names, argv(...user))).toEqual(expected);
  });

  test("a bundle path that equals a command word is not looked at", () => {
    expect(argvAfterCommand(["run"], ["run", "run", "a"])).toEqual(["a"]);
  });

  test.each([
    ["run", ["run", "dev", "--port", "3000"], ["run", "dev", "--port", "3000"]],
    ["test", ["test", "--watch"], ["test", "--watch"]],
    ["x", ["exec", "tool"], ["exec", "tool"]],
    ["x", ["x", "tool", "exec"], ["exec", "tool", "exec"]],
    ["x", ["x", "cowsay", "hi"], ["x", "cowsay", "hi"]],
    ["build", ["build", "./a.ts", "--outdir", "out"], ["build", "./a.ts", "--outdir", "out"]],
  ] as ["run" | "test" | "x" | "build", string[], string[]][])("%s with %j starts %j", (cmd, user, expected) => {
    expect(forwardedArgs(cmd, argv(...user))).toEqual(expected);
  });
});

describe("the bundled CLI", () => {
  let sb: Sandbox;
  beforeEach(async () => {
    sb = await makeSandbox();
  });
  afterEach(async () => {
    await sb.cleanup();
  });

  test("no arguments: help on standard error, exit 1, no update check", async () => {
    const r = await runCli([], { cwd: sb.project, env: sb.env });
    expect(r.code).toBe(1);
    expect(r.stdout).toBe("");
    expect(r.stderr).toContain("Usage: vun [options] [command]");
    expect(await Bun.file(join(sb.home, ".vunrc")).exists()).toBe(false);
  });

  test("help lists the commands in table order and ends with the runtime and registry summary", async () => {
    const r = await runCli(["--help"], { cwd: sb.project, env: sb.env });
    expect(r.code).toBe(0);
    const order = ["config", "login", "logout", "whoami", "init", "search", "view", "install|i", "add|a", "update",
      "upgrade", "remove|rm", "audit", "publish", "run", "test", "x|exec", "build", "help"];
    const listed = r.stdout
      .split("\n")
      .filter((line) => /^ {2}[a-z]/.test(line))
      .map((line) => line.trim().split(/\s/)[0]);
    expect(listed.slice(0, order.length)).toEqual(order);
    expect(r.stdout).toContain(
      "Quarn Package Manager — same commands as a full JS toolkit, plus VUN registry",
    );
    expect(r.stdout).toContain("-v, --version         output the VUN CLI version");
    expect(r.stdout.endsWith(
      [
        "",
        "Runtime (same surface as a modern JS toolkit; binary is managed by VUN):",
        "  vun --watch <file>     Run a file with reload",
        "  vun <file>             Run a JS/TS file",
        "  vun create <template>  Scaffold from a template",
        "  vun repl               Interactive REPL",
        "  vun pm <subcommand>    Package utilities (ls, cache, …)",
        "  vun outdated           List outdated deps",
        "  vun link / unlink      Link local packages",
        "  vun patch / why / info Extra package tools",
        "  vun upgrade            Upgrade the managed VUN runtime",
        "",
        "VUN registry:",
        "  vun login | publish | search | view | config",
        "",
      ].join("\n"),
    )).toBe(true);
    const audit = await runCli(["help", "audit"], { cwd: sb.project, env: sb.env });
    expect(audit.stdout).toContain("fix [options]  Apply available vulnerability fixes");
  });

  test.each([
    [["-v"]],
    [["--version"]],
    [["run", "app.js", "-v"]],
    [["add", "left-pad", "--version"]],
  ])("%j prints the CLI version and starts nothing", async (args) => {
    const fake = await makeFakeRuntime(sb.root);
    const r = await runCli(args, { cwd: sb.project, env: { ...sb.env, VUN_RUNTIME: fake.path } });
    expect(r).toEqual({ code: 0, stdout: "1.1.9\n", stderr: "" });
    expect(await fake.calls()).toEqual([]);
  });

  test("-h after a forwarding command shows that command's help and starts nothing", async () => {
    const fake = await makeFakeRuntime(sb.root);
    const r = await runCli(["run", "script.js", "-h"], { cwd: sb.project, env: { ...sb.env, VUN_RUNTIME: fake.path } });
    expect(r.code).toBe(0);
    expect(r.stdout).toContain("Usage: vun run [options] [args...]");
    expect(r.stdout).toContain("Run a package.json script or file");
    expect(await fake.calls()).toEqual([]);
  });

  test.each([
    [["search"], "missing required argument 'query'"],
    [["view"], "missing required argument 'name'"],
    [["publish", "--access"], "option '--access <access>' argument missing"],
    [["whoami", "--bogus"], "unknown option '--bogus'"],
  ])("%j is a usage error with exit 1", async (args, message) => {
    const r = await runCli(args, { cwd: sb.project, env: sb.env });
    expect(r.code).toBe(1);
    expect(r.stderr).toContain(message);
  });

  test("a failure inside a handler ends with its message and exit 1", async () => {
    // upgrade keeps the given runtime, then its global install meets the closed registry port.
    const r = await runCli(["upgrade"], { cwd: sb.project, env: sb.env });
    expect(r.code).toBe(1);
    expect(stripAnsi(r.stdout)).toStartWith("Upgrading managed runtime to 1.3.12…\n✔ Runtime 1.3.12 ready\n→ install -g vun\n");
    expect(r.stderr).toEndWith("\nglobal install failed (exit 1)\n");
  });

  test.each([
    [["--watch", "app.ts"], ["--watch", "app.ts"], false],
    [["Install", "x"], ["Install", "x"], false],
    [["repl"], ["repl"], false],
    [["outdated"], ["outdated", "--registry", "<relay>"], true],
    [["create", "my-app"], ["create", "my-app"], true],
    [["run", "dev", "--port", "3000"], ["run", "dev", "--port", "3000"], false],
    [["exec", "tool"], ["exec", "tool"], false],
    [["x", "tool", "exec"], ["exec", "tool", "exec"], false],
    [["test", "--bail"], ["test", "--bail"], false],
    [["build", "a.ts"], ["build", "a.ts"], false],
  ] as [string[], string[], boolean][])(
    "%j starts the runtime with %j (registry configuration: %p)",
    async (user, runtimeArgs, withRegistry) => {
      const fake = await makeFakeRuntime(sb.root, { exitCode: 7 });
      const env = { ...sb.env, VUN_RUNTIME: fake.path, VUN_REGISTRY: "http://127.0.0.1:9" };
      const r = await runCli(user, { cwd: sb.project, env });
      expect(r.code).toBe(7);
      const calls = await fake.calls();
      expect(calls.length).toBe(1);
      expect(calls[0]!.args.map((arg) => (RELAY_ADDRESS.test(arg) ? "<relay>" : arg))).toEqual(runtimeArgs);
      expect(calls[0]!.cwd).toBe(sb.project);
      const npmrc = await readFile(join(sb.project, ".npmrc"), "utf8").catch(() => undefined);
      if (withRegistry) {
        expect(npmrc).toBe("registry=http://127.0.0.1:9/npm/\n//127.0.0.1:9/npm/:_authToken=\n");
        expect(calls[0]!.env.npm_config_registry).toMatch(RELAY_ADDRESS);
      } else {
        expect(npmrc).toBeUndefined();
        expect(calls[0]!.env.npm_config_registry).toBeUndefined();
      }
    },
  );

  test("exit code 0 of a forwarded command passes through", async () => {
    const fake = await makeFakeRuntime(sb.root, { exitCode: 0, stdout: "ok\n" });
    const r = await runCli(["run", "x"], { cwd: sb.project, env: { ...sb.env, VUN_RUNTIME: fake.path } });
    expect(r.code).toBe(0);
    expect(r.stdout).toBe("\r\x1B[2Kok\n");
  });
});

describe("the CLI's own process reads no project file", () => {
  let sb: Sandbox;
  let registry: ReturnType<typeof Bun.serve>;
  let decoy: ReturnType<typeof Bun.serve>;
  const decoyRequests: string[] = [];
  beforeAll(() => {
    registry = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      fetch: (req) =>
        new URL(req.url).pathname === "/vun/v1/whoami" && req.headers.get("authorization") === "Bearer tok-own"
          ? Response.json({ username: "owner" })
          : new Response("teapot", { status: 418 }),
    });
    decoy = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      fetch(req) {
        decoyRequests.push(`${new URL(req.url).pathname} ${req.headers.get("authorization")}`);
        return Response.json({ username: "decoy" });
      },
    });
  });
  afterAll(() => {
    registry.stop(true);
    decoy.stop(true);
  });
  beforeEach(async () => {
    sb = await makeSandbox();
    decoyRequests.length = 0;
    await skipUpdateCheck(sb.home);
    await writeFile(join(sb.home, ".vunrc"), JSON.stringify({ registry: `http://127.0.0.1:${registry.port}`, token: "tok-own" }));
    await writeFile(join(sb.project, ".env"), `VUN_REGISTRY=http://127.0.0.1:${decoy.port}\nFROM_DOT_ENV=seen\n`);
  });
  afterEach(async () => {
    await sb.cleanup();
  });
  const ownEnv = () => ({ ...sb.env, VUN_REGISTRY: undefined });

  test("the README's alias starts the bundle with the switches the tests use", async () => {
    const readme = await readFile(join(REPO_ROOT, "README.md"), "utf8");
    const alias = /^alias vun="(.*)"$/m.exec(readme)?.[1]?.split(" ");
    expect(alias).toEqual(["$PWD/node_modules/.bin/bun", ...CLI_SWITCHES, "$PWD/dist/vun.mjs"]);
  });

  test("a project .env redirects neither whoami nor install", async () => {
    expect(await runCli(["whoami"], { cwd: sb.project, env: ownEnv() })).toEqual({ code: 0, stdout: "owner\n", stderr: "" });
    const fake = await makeFakeRuntime(sb.root);
    expect((await runCli(["install"], { cwd: sb.project, env: { ...ownEnv(), VUN_RUNTIME: fake.path } })).code).toBe(0);
    const [call] = await fake.calls();
    // With a token, the runtime installs through the CLI's relay for this run.
    expect(call!.env.npm_config_registry).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/vun-relay-[0-9a-f]{32}\/$/);
    expect(call!.args).toEqual(["install", "--registry", call!.env.npm_config_registry!]);
    expect(await readFile(join(sb.project, ".npmrc"), "utf8")).toStartWith(`registry=http://127.0.0.1:${registry.port}/npm/\n`);
    expect(decoyRequests).toEqual([]);
  });

  test("a bunfig.toml preload does not run in the CLI; without the switches it would", async () => {
    await writeFile(join(sb.project, "bunfig.toml"), 'preload = ["./pre.js"]\n');
    await writeFile(join(sb.project, "pre.js"), 'require("node:fs").appendFileSync("preload-ran", "x");');
    expect(await runCli(["--version"], { cwd: sb.project, env: ownEnv() })).toEqual({ code: 0, stdout: "1.1.9\n", stderr: "" });
    expect(await Bun.file(join(sb.project, "preload-ran")).exists()).toBe(false);
    const { VUN_REGISTRY: _unused, ...env } = sb.env;
    const plain = Bun.spawnSync([RUNTIME, BUNDLE, "--version"], { cwd: sb.project, env });
    expect(plain.exitCode).toBe(0);
    expect(await Bun.file(join(sb.project, "preload-ran")).exists()).toBe(true);
  });

  test("a malformed bunfig.toml breaks neither --version nor config", async () => {
    await writeFile(join(sb.project, "bunfig.toml"), "[install\nregistry = = 1\n");
    expect(await runCli(["--version"], { cwd: sb.project, env: ownEnv() })).toEqual({ code: 0, stdout: "1.1.9\n", stderr: "" });
    const r = await runCli(["config", "registry"], { cwd: sb.project, env: ownEnv() });
    expect(r).toEqual({ code: 0, stdout: `http://127.0.0.1:${registry.port}\n`, stderr: "" });
  });

  test("the runtime run for the user's own work still reads the project's .env", async () => {
    await writeFile(join(sb.project, "x.js"), "console.log(process.env.FROM_DOT_ENV);");
    const r = await runCli(["run", "x.js"], { cwd: sb.project, env: ownEnv() });
    expect(r).toEqual({ code: 0, stdout: "\r\x1B[2Kseen\n", stderr: "" });
  });
});
