import { afterEach, beforeEach, describe, expect, test } from "bun:test";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { brandText, replacingFilter, secretFilter } from "../../src/runtime/bridge";
import { makeFakeRuntime, makeSandbox, RELAY_ADDRESS, RUNTIME, runCli, type Sandbox, skipUpdateCheck } from "../support";

describe("brandText", () => {
  test.each([
    ["Bun v1.3.12", "VUN v1.3.12"],
    ["bun install", "vun install"],
    ["bun.lock", "vun.lock"],
    ["bun-windows-x64", "vun-windows-x64"],
    ["bunx", "bunx"],
    ["Bunny", "Bunny"],
    ["BUN", "BUN"],
    ["bun_x", "bun_x"],
    ["x_bun", "x_bun"],
    ["bun1", "bun1"],
    ["(Bun)", "(VUN)"],
    ["Bun bun Bun", "VUN vun VUN"],
    ["Bun's bün ßbun", "VUN's bün ßvun"],
    // Paths name files as they are on disk.
    ["/home/u/.bun/bin/bun", "/home/u/.bun/bin/bun"],
    ["add ~/.bun/bin to your PATH", "add ~/.bun/bin to your PATH"],
    ["C:\\Users\\u\\.bun\\bin\\bun.exe", "C:\\Users\\u\\.bun\\bin\\bun.exe"],
    ["error: node_modules/.bin/bun: Bun failed", "error: node_modules/.bin/bun: VUN failed"],
    ["bun/1.3.12 Bun\\x", "bun/1.3.12 Bun\\x"],
    [".bun .Bun", ".bun .Bun"],
    ["Bun. bun.exe bun: bun,", "VUN. vun.exe vun: vun,"],
    ["", ""],
  ])("%p → %p", (input, output) => {
    expect(brandText(input)).toBe(output);
  });
});

describe("secretFilter", () => {
  const run = (secret: string | undefined, pieces: string[]) => {
    const filter = secretFilter(secret);
    const out = pieces.map((piece) => filter.push(piece));
    return [...out, filter.end()];
  };
  test.each([
    ["whole", ["Authorization: Bearer s3cr3t\n"], ["Authorization: Bearer ***\n", ""]],
    ["split", ["Bearer s3", "cr3t!"], ["Bearer ", "***!", ""]],
    ["split three ways", ["s", "3cr", "3t"], ["", "", "***", ""]],
    ["a held prefix that is not the secret", ["x s3c", "x"], ["x ", "s3cx", ""]],
    ["a prefix at the very end", ["done s3cr"], ["done ", "s3cr"]],
    ["overlapping starts", ["s3s3cr3t"], ["s3***", ""]],
    ["twice in one piece", ["s3cr3t s3cr3t"], ["*** ***", ""]],
  ])("%s", (_name, pieces, expected) => {
    expect(run("s3cr3t", pieces)).toEqual(expected);
  });
  test("an address split between pieces is replaced by another, its $ patterns literal", () => {
    const filter = replacingFilter("http://127.0.0.1:5/vun-relay-ab", "https://reg.example/$&/npm");
    const out = ["GET http://127.0.0.1:5/vun-", "relay-ab/pkg - 404\n"].map((piece) => filter.push(piece));
    expect([...out, filter.end()]).toEqual(["GET ", "https://reg.example/$&/npm/pkg - 404\n", ""]);
  });
  test("no token: text passes unchanged and nothing is held", () => {
    expect(run(undefined, ["s3cr3t", "x"])).toEqual(["s3cr3t", "x", ""]);
    expect(run("", ["a"])).toEqual(["a", ""]);
  });
});

describe("spawning the real runtime through the CLI", () => {
  let sb: Sandbox;
  beforeEach(async () => {
    sb = await makeSandbox();
    await skipUpdateCheck(sb.home);
  });
  afterEach(async () => {
    await sb.cleanup();
  });

  const script = async (body: string, args = ["run", "s.js"]) => {
    await writeFile(join(sb.project, "s.js"), body);
    return runCli(args, { cwd: sb.project, env: sb.env, stdin: "from stdin" });
  };

  test("output is rebranded and the exit code passes through; the user's program keeps its control sequences", async () => {
    const r = await script('console.log("Bun v1.3.12 bun.lock bunx \\x1B]0;title\\x07\\x1B[2J"); process.exit(3);');
    expect(r).toEqual({ code: 3, stdout: "\r\x1B[2KVUN v1.3.12 vun.lock bunx \x1B]0;title\x07\x1B[2J\n", stderr: "" });
  });

  test("the erase sequence goes once, to the stream with the first output", async () => {
    const r = await script(
      'process.stderr.write("Bun first\\n"); await Bun.sleep(100); process.stdout.write("then bun\\n"); process.stderr.write("again Bun\\n");',
    );
    expect(r.code).toBe(0);
    expect(r.stderr).toBe("\r\x1B[2KVUN first\nagain VUN\n");
    expect(r.stdout).toBe("then vun\n");
  });

  test("a character split between two pieces of output is decoded whole", async () => {
    const r = await script(
      "process.stdout.write(Buffer.from([0x5a, 0x6f, 0xc3])); await Bun.sleep(150); process.stdout.write(Buffer.from([0xab, 0x20, 0xe2, 0x80])); await Bun.sleep(150); process.stdout.write(Buffer.from([0x94, 0x20, 0x42, 0x75, 0x6e, 0x0a]));",
    );
    expect(r).toEqual({ code: 0, stdout: "\r\x1B[2KZoë — VUN\n", stderr: "" });
  });

  test.each([
    ["from .vunrc", {}, true],
    ["from VUN_TOKEN", { VUN_TOKEN: "tok-3c2a9f" }, false],
  ])("the configured token (%s) never reaches the output, also split between pieces", async (_from, env, inFile) => {
    if (inFile) await writeFile(join(sb.home, ".vunrc"), JSON.stringify({ registry: "http://127.0.0.1:9", token: "tok-3c2a9f" }));
    await writeFile(
      join(sb.project, "s.js"),
      'process.stdout.write("Authorization: Bearer tok-3c"); await Bun.sleep(150); process.stdout.write("2a9f\\n"); process.stderr.write("tok-3c2a9f tok-3c");',
    );
    const r = await runCli(["run", "s.js"], { cwd: sb.project, env: { ...sb.env, ...env } });
    expect(r.code).toBe(0);
    expect(r.stdout).toBe("\r\x1B[2KAuthorization: Bearer ***\n");
    expect(r.stderr).toBe("*** tok-3c");
  });

  test("a silent child gets no erase sequence; a forwarded file runs too", async () => {
    await writeFile(join(sb.project, "quiet.js"), "process.exitCode = 0;");
    const r = await runCli(["quiet.js"], { cwd: sb.project, env: sb.env });
    expect(r).toEqual({ code: 0, stdout: "", stderr: "" });
  });

  test("standard input, the search path and the shim reach the child", async () => {
    const r = await script(
      'const input = await Bun.stdin.text(); console.log(JSON.stringify({ input, path: process.env.PATH.split(":")[0], Path: process.env.Path === process.env.PATH, reg: process.env.npm_config_registry ?? null }));',
      ["s.js"],
    );
    expect(r.code).toBe(0);
    const seen = JSON.parse(r.stdout.replace("\r\x1B[2K", ""));
    expect(seen).toEqual({ input: "from stdin", path: join(RUNTIME, ".."), Path: true, reg: null });
  });

  test("the CLI's own npm_config_registry passes through; the install one wins for package commands", async () => {
    const fake = await makeFakeRuntime(sb.root);
    const env = { ...sb.env, VUN_RUNTIME: fake.path, npm_config_registry: "http://127.0.0.1:7/own/", VUN_REGISTRY: "http://127.0.0.1:8" };
    await runCli(["repl"], { cwd: sb.project, env });
    await runCli(["why", "x"], { cwd: sb.project, env });
    const [raw, pm] = await fake.calls();
    expect(raw!.env.npm_config_registry).toBe("http://127.0.0.1:7/own/");
    expect(pm!.env.npm_config_registry).toMatch(RELAY_ADDRESS);
  });

  test("a runtime that cannot be started fails the command with the start error", async () => {
    const notExecutable = join(sb.root, "vun-runtime");
    await writeFile(notExecutable, "#!/bin/sh\n", { mode: 0o644 });
    const r = await runCli(["run", "x"], { cwd: sb.project, env: { ...sb.env, VUN_RUNTIME: notExecutable } });
    expect(r.code).toBe(1);
    expect(r.stdout).toBe("");
    expect(r.stderr).toContain("EACCES");
  });

  test("a child stopped by a signal counts as exit code 1", async () => {
    const r = await script('process.kill(process.pid, "SIGKILL");');
    expect(r.code).toBe(1);
  });
});
