// The account and registry commands, run through the bundled CLI against a devsite.
import { afterAll, beforeAll, describe, expect, test } from "bun:test";
import { chmod, readFile, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { VunApi } from "../src/api";
import { browserOpenCommand, loginAddress } from "../src/index";
import type { CliConfig } from "../src/config";
import {
  loginToken,
  publishFixture,
  startTestDevsite,
  submitApprovalForm,
  watchOutput,
} from "../../devsite/testing";
import { BUNDLE, buildTestBundle, cliCommand, makeFakeRuntime, makeSandbox, runCli, type RunResult, type Sandbox } from "./support";

let site: Awaited<ReturnType<typeof startTestDevsite>>;
let sb: Sandbox;
let aliceToken: string;
const requests: string[] = [];

beforeAll(async () => {
  site = await startTestDevsite({ onRequest: (req) => requests.push(new URL(req.url).pathname) });
  sb = await makeSandbox();
  aliceToken = await loginToken(site.url, "alice");
  await publishFixture(site.url, aliceToken, { name: "widget-core", version: "2.0.0", description: "Core widgets" });
  await publishFixture(site.url, aliceToken, { name: "widget-bare", version: "1.0.0" });
  await publishFixture(site.url, aliceToken, { name: "@acme/widget", version: "0.1.0", description: "Scoped widget" });
  await publishFixture(site.url, aliceToken, { name: "@acme/widget", version: "0.2.0", description: "Scoped widget" });
});
afterAll(async () => {
  await site.stop();
  await sb.cleanup();
});

const vunrc = () => join(sb.home, ".vunrc");
const writeRc = (record: Record<string, unknown>) => writeFile(vunrc(), JSON.stringify(record, null, 2));
const readRc = async () => JSON.parse(await readFile(vunrc(), "utf8"));
// The runtime itself has been seen to crash (SIGSEGV, SIGILL) or hang once in a while on a loaded
// machine. That is the runtime's fault, not the CLI's: it ends the test at once, saying so, instead
// of surfacing as a wrong exit code or a test time-out.
const RUN_LIMIT_MS = 20_000;
const DEATHS: Record<number, string> = {
  132: "SIGILL",
  134: "SIGABRT",
  135: "SIGBUS",
  139: "SIGSEGV",
  143: `SIGTERM after the ${RUN_LIMIT_MS / 1000} s limit (a hang)`,
};
function survived(r: RunResult, args: string[]): RunResult {
  const death = DEATHS[r.code];
  if (death) throw new Error(`the runtime died of ${death} running vun ${args.join(" ")}; its stderr ended: ${r.stderr.slice(-1500)}`);
  return r;
}
const vun = async (args: string[], env: Record<string, string | undefined> = {}, cwd = sb.project) =>
  survived(await runCli(args, { cwd, env: { ...sb.env, VUN_REGISTRY: site.url, ...env }, timeoutMs: RUN_LIMIT_MS }), args);

describe("config", () => {
  test("shows the record with the token masked, in field order", async () => {
    await writeRc({ registry: "http://r.example", token: "secret-token-1", extra: 5 });
    const r = await vun(["config"], { VUN_REGISTRY: undefined });
    expect(r).toEqual({
      code: 0,
      stdout: '{\n  "registry": "http://r.example",\n  "token": "***",\n  "extra": 5\n}\n',
      stderr: "",
    });
  });

  test.each([
    // [stored record, env, key, expected line]
    [{ registry: "http://r.example", token: "secret-token-1" }, {}, "token", "***"],
    [{ registry: "http://r.example" }, {}, "token", "undefined"],
    [{ registry: "http://r.example" }, { VUN_TOKEN: "from-env" }, "token", "***"],
    [{ registry: "http://r.example" }, {}, "registry", "http://r.example"],
    [{ registry: "http://r.example", extra: 5 }, {}, "extra", "5"],
    [{ registry: "http://r.example" }, {}, "missing", "undefined"],
    [{ registry: "http://r.example" }, {}, "constructor", "undefined"],
  ])("%o with %o: config %s prints %s", async (record, env, key, line) => {
    await writeRc(record);
    const r = await vun(["config", key], { VUN_REGISTRY: undefined, ...env });
    expect(r).toEqual({ code: 0, stdout: `${line}\n`, stderr: "" });
  });

  test("without a token the field is left out; VUN_TOKEN counts as a token", async () => {
    await writeRc({ registry: "http://r.example" });
    expect((await vun(["config"], { VUN_REGISTRY: undefined })).stdout).toBe('{\n  "registry": "http://r.example"\n}\n');
    const r = await vun(["config"], { VUN_REGISTRY: undefined, VUN_TOKEN: "from-env-secret" });
    expect(r.stdout).toBe('{\n  "registry": "http://r.example",\n  "token": "***"\n}\n');
    expect(r.stdout + r.stderr).not.toContain("from-env-secret");
  });

  test("sets registry unchanged, and the next load normalises it", async () => {
    await writeRc({ registry: "http://r.example" });
    expect(await vun(["config", "registry", "http://other.example/"], { VUN_REGISTRY: undefined })).toEqual({
      code: 0,
      stdout: "Saved.\n",
      stderr: "",
    });
    expect(await readFile(vunrc(), "utf8")).toBe('{\n  "registry": "http://other.example/"\n}');
    expect((await vun(["config", "registry"], { VUN_REGISTRY: undefined })).stdout).toBe("http://other.example\n");
    expect(await readRc()).toEqual({ registry: "http://other.example" });
  });

  test("sets the token; an unknown key saves the record unchanged", async () => {
    await writeRc({ registry: "http://r.example", keep: [1, 2] });
    expect((await vun(["config", "token", "tok-123"], { VUN_REGISTRY: undefined })).stdout).toBe("Saved.\n");
    expect(await readRc()).toEqual({ registry: "http://r.example", keep: [1, 2], token: "tok-123" });
    expect((await vun(["config", "colour", "blue"], { VUN_REGISTRY: undefined })).stdout).toBe("Saved.\n");
    expect(await readRc()).toEqual({ registry: "http://r.example", keep: [1, 2], token: "tok-123" });
    expect((await stat(vunrc())).mode & 0o777).toBe(0o600);
  });
});

test("a save while VUN_TOKEN and VUN_REGISTRY are set writes the file's own values", async () => {
  await writeRc({ registry: "http://r.example/", token: "file-token" }); // dirty: the "/" goes
  expect((await vun(["config", "colour", "blue"], { VUN_TOKEN: "env-secret" })).stdout).toBe("Saved.\n");
  expect(await readRc()).toEqual({ registry: "http://r.example", token: "file-token" });
});

describe("logout and whoami", () => {
  test("whoami names the account of the token", async () => {
    await writeRc({ registry: site.url, token: aliceToken });
    const r = await vun(["whoami"]);
    expect(r).toEqual({ code: 0, stdout: "alice\n", stderr: "" });
  });

  test("logout removes the token without asking the registry", async () => {
    await writeRc({ registry: site.url, token: aliceToken, other: "x" });
    const before = requests.length;
    expect(await vun(["logout"], { VUN_REGISTRY: undefined })).toEqual({ code: 0, stdout: "Logged out.\n", stderr: "" });
    expect(requests.slice(before).filter((p) => !p.startsWith("/vun/v1/packages/vun"))).toEqual([]);
    expect(await readRc()).toEqual({ registry: site.url, other: "x" });

    expect(await vun(["whoami"])).toEqual({ code: 1, stdout: "", stderr: "whoami failed (401)\n" });
  });

  test("logout removes a token that came from VUN_TOKEN", async () => {
    await writeRc({ registry: site.url });
    await vun(["logout"], { VUN_TOKEN: aliceToken });
    expect(await readRc()).toEqual({ registry: site.url });
  });
});

describe("search and view", () => {
  test("search prints one exact line per hit", async () => {
    const r = await vun(["search", "widget"]);
    expect(r).toEqual({
      code: 0,
      stdout: "@acme/widget@0.2.0 — Scoped widget [vun]\nwidget-bare@1.0.0 —  [vun]\nwidget-core@2.0.0 — Core widgets [vun]\n",
      stderr: "",
    });
    expect(await vun(["search", "nothing-like-this"])).toEqual({ code: 0, stdout: "", stderr: "" });
  });

  test("search fills in missing fields", async () => {
    const hits = [
      { name: "a" },
      { name: "b", version: "1.0.0", description: "", source: "" },
      { name: "c", version: "3.1.0", description: "From elsewhere", source: "npm" },
    ];
    const fake = Bun.serve({ hostname: "127.0.0.1", port: 0, fetch: () => Response.json({ packages: hits }) });
    try {
      const r = await vun(["search", "x"], { VUN_REGISTRY: `http://127.0.0.1:${fake.port}` });
      expect(r.stdout).toBe("a@? —  [vun]\nb@1.0.0 —  [vun]\nc@3.1.0 — From elsewhere [npm]\n");
    } finally {
      fake.stop(true);
    }
  });

  test("search cuts a description to one line, of the terminal width or else a fixed one; bidirectional controls shown", async () => {
    const hits = [
      { name: "long", version: "1.0.0", description: "x".repeat(100_000) },
      { name: "flip", version: "1.0.0", description: "\u202Eexe.txt", source: "npm\u2066" },
    ];
    const fake = Bun.serve({ hostname: "127.0.0.1", port: 0, fetch: () => Response.json({ packages: hits }) });
    try {
      const r = await vun(["search", "x"], { VUN_REGISTRY: `http://127.0.0.1:${fake.port}` });
      const lines = r.stdout.split("\n");
      expect(lines[0]).toBe(`long@1.0.0 — ${"x".repeat(59)}… [vun]`);
      expect(lines[0]!.length).toBe(79);
      expect(lines.slice(1)).toEqual(["flip@1.0.0 — \\u202Eexe.txt [npm\\u2066]", ""]);

      // On a terminal (a pseudo-terminal 50 columns wide) the line fits its width.
      const quote = (word: string) => `'${word.replaceAll("'", "'\\''")}'`;
      const line = ["stty cols 50 rows 10;", ...[...cliCommand(), "search", "x"].map(quote)].join(" ");
      const env = { ...sb.env, VUN_REGISTRY: `http://127.0.0.1:${fake.port}` };
      const tty = Bun.spawn(["script", "-qec", line, "/dev/null"], { cwd: sb.project, env, stdin: "ignore", stdout: "pipe", timeout: 30_000 });
      const out = await new Response(tty.stdout).text();
      expect(await tty.exited).toBe(0);
      expect(out.split("\r\n")[0]).toBe(`long@1.0.0 — ${"x".repeat(29)}… [vun]`);
    } finally {
      fake.stop(true);
    }
  });

  test("view prints the record, indented by 2", async () => {
    const r = await vun(["view", "@acme/widget"]);
    expect(r.code).toBe(0);
    const record = JSON.parse(r.stdout);
    expect(record.name).toBe("@acme/widget");
    expect(record.latest).toBe("0.2.0");
    expect(record.versions.map((v: { version: string }) => v.version)).toEqual(["0.1.0", "0.2.0"]);
    expect(r.stdout).toBe(`${JSON.stringify(record, null, 2)}\n`);
  });

  test("view of a missing package says Not found and exits 1", async () => {
    expect(await vun(["view", "no-such-widget"])).toEqual({ code: 1, stdout: "", stderr: "Not found\n" });
  });

  test("registry failures end with the client's message", async () => {
    const fake = Bun.serve({ hostname: "127.0.0.1", port: 0, fetch: () => new Response("down", { status: 503 }) });
    try {
      const env = { VUN_REGISTRY: `http://127.0.0.1:${fake.port}` };
      expect(await vun(["view", "x"], env)).toEqual({ code: 1, stdout: "", stderr: "view failed (503)\n" });
      expect(await vun(["search", "x"], env)).toEqual({ code: 1, stdout: "", stderr: "search failed (503)\n" });
      expect(await vun(["login"], env)).toEqual({ code: 1, stdout: "", stderr: "device login failed (503)\n" });
    } finally {
      fake.stop(true);
    }
  });
});

describe("init", () => {
  test("writes the default manifest", async () => {
    const dir = join(sb.root, "init-new");
    await Bun.write(join(dir, ".keep"), "");
    expect(await vun(["init"], {}, dir)).toEqual({ code: 0, stdout: "Created package.json\n", stderr: "" });
    expect(await readFile(join(dir, "package.json"), "utf8")).toBe(
      '{\n  "name": "my-package",\n  "version": "1.0.0",\n  "description": "",\n  "main": "index.js",\n  "license": "MIT",\n  "dependencies": {}\n}\n',
    );
  });

  test("leaves an existing package.json alone", async () => {
    const dir = join(sb.root, "init-existing");
    const mine = '{ "name": "mine",   "private": true }';
    await Bun.write(join(dir, "package.json"), mine);
    expect(await vun(["init"], {}, dir)).toEqual({
      code: 0,
      stdout: "package.json already exists; left it unchanged\n",
      stderr: "",
    });
    expect(await readFile(join(dir, "package.json"), "utf8")).toBe(mine);
  });

  test("with arguments hands them to the runtime and ends with its code", async () => {
    const dir = join(sb.root, "init-args");
    const fake = await makeFakeRuntime(sb.root, { exitCode: 3 });
    const r = await vun(["init", "-y", "--name", "x"], { VUN_RUNTIME: fake.path }, (await Bun.write(join(dir, ".keep"), ""), dir));
    expect(r.code).toBe(3);
    const calls = await fake.calls();
    expect(calls.map((c) => c.args)).toEqual([["init", "-y", "--name", "x"]]);
    expect(await Bun.file(join(dir, "package.json")).exists()).toBe(false);
  });
});

test("the browser opener takes the address as one argument, without a shell", () => {
  const address = "http://127.0.0.1:25121/login/device?code=AB&x=1 2";
  expect(browserOpenCommand(address, "win32")).toEqual(["rundll32.exe", "url.dll,FileProtocolHandler", address]);
  expect(browserOpenCommand(address, "linux")).toEqual(["xdg-open", address]);
});

describe("login", () => {
  let bundle: string;
  let openerLog: string;
  let pathWithOpener: string;

  beforeAll(async () => {
    // A bundle whose local development site is this test's devsite, so the printed address is live.
    bundle = await buildTestBundle(join(sb.root, "vun-login.mjs"), { localDevSite: site.url });
    const bin = join(sb.root, "bin");
    openerLog = join(sb.root, "opener.log");
    await Bun.write(join(bin, "xdg-open"), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done >> '${openerLog}'\n`);
    await chmod(join(bin, "xdg-open"), 0o755);
    pathWithOpener = `${bin}:${process.env.PATH}`;
  });

  test("device flow: prints the address, opens it, approval through the page's form saves the token", async () => {
    await writeRc({ registry: site.url });
    const proc = Bun.spawn([...cliCommand(bundle), "login"], {
      cwd: sb.project,
      env: { ...sb.env, VUN_REGISTRY: site.url, PATH: pathWithOpener },
      stdout: "pipe",
      stderr: "pipe",
      timeout: RUN_LIMIT_MS,
    });
    const out = watchOutput(proc.stdout);
    const err = watchOutput(proc.stderr);
    const [, address, code] = await out.waitFor(/^Open (\S+\?code=(\S+))\nUser code: (\S+)\n/m);
    expect(address).toBe(`${site.url}/login/device?code=${code}`);

    const approved = await submitApprovalForm(address, "dana");
    expect(approved.status).toBe(200);
    expect(await approved.text()).toContain("dana");

    survived({ code: await proc.exited, stdout: "", stderr: err.text() }, ["login"]);
    expect(await proc.exited).toBe(0);
    const stdout = await out.done;
    expect(stdout).toBe(`Open ${address}\nUser code: ${code}\nLogged in as dana\n`);
    expect(await err.done).toBe("");

    const rc = await readRc();
    expect((await stat(vunrc())).mode & 0o777).toBe(0o600);
    expect(await new VunApi(rc as CliConfig).whoami()).toEqual({ username: "dana" });
    expect(stdout).not.toContain(rc.token);
    expect(await readFile(openerLog, "utf8")).toBe(`${address}\n`);
  }, 30_000);

  test.each([["missing", undefined], ["text", "600"], ["zero", 0]])(
    "expiresIn %s: Login timed out. at once, no poll",
    async (_label, expiresIn) => {
      const polls: string[] = [];
      const fake = Bun.serve({
        hostname: "127.0.0.1",
        port: 0,
        fetch(req) {
          const path = new URL(req.url).pathname;
          if (path === "/api/v1/auth/cli/poll") polls.push(path);
          if (path !== "/api/v1/auth/cli/device") return new Response("unexpected", { status: 418 });
          return Response.json({ deviceCode: "d", userCode: "U-1", verificationUrl: "/v", expiresIn });
        },
      });
      try {
        const r = await vun(["login"], { VUN_REGISTRY: `http://localhost:${fake.port}`, PATH: pathWithOpener });
        expect(r).toEqual({
          code: 1,
          stdout: `Open http://127.0.0.1:25121/v?code=U-1\nUser code: U-1\n`,
          stderr: "Login timed out.\n",
        });
        expect(polls).toEqual([]);
      } finally {
        fake.stop(true);
      }
    },
  );

  test("keeps polling every 2 s until approved with a token", async () => {
    const answers = [{ status: "pending" }, { status: "approved" }, { status: "approved", token: "tok-from-poll" }];
    const times: number[] = [];
    const fake = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      async fetch(req) {
        const path = new URL(req.url).pathname;
        times.push(Date.now());
        if (path === "/api/v1/auth/cli/device") {
          return Response.json({ deviceCode: "dev-1", userCode: "ABCD", verificationUrl: "/v", expiresIn: 30 });
        }
        if (path === "/api/v1/auth/cli/poll") {
          expect(await req.json()).toEqual({ deviceCode: "dev-1" });
          return Response.json(answers.shift());
        }
        if (path === "/vun/v1/whoami" && req.headers.get("authorization") === "Bearer tok-from-poll") {
          return Response.json({ username: "zed" });
        }
        return new Response("unexpected", { status: 418 });
      },
    });
    try {
      await writeRc({ registry: "http://127.0.0.1:1" });
      const r = await vun(["login"], { VUN_REGISTRY: `http://127.0.0.1:${fake.port}`, PATH: pathWithOpener });
      expect(r).toEqual({ code: 0, stdout: `Open http://127.0.0.1:25121/v?code=ABCD\nUser code: ABCD\nLogged in as zed\n`, stderr: "" });
      expect(answers).toEqual([]);
      // device, three polls, whoami; the polls 2 s apart, the first 2 s after the code arrived.
      expect(times.length).toBe(5);
      for (let i = 1; i <= 3; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(1900);
      expect((await readRc()).token).toBe("tok-from-poll");
      expect(r.stdout).not.toContain("tok-from-poll");
    } finally {
      fake.stop(true);
    }
  }, 20_000);

  test("expiresIn 0: Login timed out. without a single poll", async () => {
    const polls: string[] = [];
    const expired = await startTestDevsite({ deviceExpiresIn: 0, onRequest: (req) => polls.push(new URL(req.url).pathname) });
    try {
      await writeRc({ registry: expired.url });
      const r = survived(
        await runCli(["login"], {
          cwd: sb.project,
          bundle: BUNDLE,
          env: { ...sb.env, VUN_REGISTRY: expired.url, PATH: pathWithOpener },
          timeoutMs: RUN_LIMIT_MS,
        }),
        ["login"],
      );
      const code = /User code: (\S+)/.exec(r.stdout)?.[1];
      // The default build sends a person to the local development site, whatever the registry's port.
      expect(r.stdout).toBe(`Open http://127.0.0.1:25121/login/device?code=${code}\nUser code: ${code}\n`);
      expect(r.stderr).toBe("Login timed out.\n");
      expect(r.code).toBe(1);
      expect(polls.filter((p) => p === "/api/v1/auth/cli/poll")).toEqual([]);
      expect(await readRc()).toEqual({ registry: expired.url });
    } finally {
      await expired.stop();
    }
  });
});

describe("hostile registry answers are printed inert", () => {
  let hostile: ReturnType<typeof Bun.serve>;
  let verificationUrl = "/login/device";
  let bin: string;
  const ESC = "\x1B";
  beforeAll(async () => {
    hostile = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      async fetch(req) {
        const path = new URL(req.url).pathname;
        if (path === "/vun/v1/search") {
          return Response.json({
            packages: [{ name: `evil${ESC}[2K\r`, version: "1.0.0\u009B", description: `${ESC}]52;c;ZXZpbA==\x07ok`, source: "\x7F" }],
          });
        }
        if (path === "/vun/v1/whoami") return Response.json({ username: `root${ESC}[8m` });
        if (path === "/vun/v1/packages/x") return Response.json({ readme: "\u009B2J\x1B[0m \u202Egnp.exe" });
        if (path === "/vun/v1/publish") {
          const body = (await req.json()) as { manifest: { name: string } };
          if (body.manifest.name === "refused") return new Response(`no${ESC}]0;title\x07`, { status: 403 });
          return Response.json({ name: `pkg${ESC}[1A`, version: "1.0.0", access: "\u009Dpublic" });
        }
        if (path === "/api/v1/auth/cli/device") {
          return Response.json({ deviceCode: "d", userCode: `AB${ESC}[8m`, verificationUrl, expiresIn: 0 });
        }
        return new Response("teapot", { status: 418 });
      },
    });
    bin = join(sb.root, "quiet-bin");
    await Bun.write(join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n");
    await chmod(join(bin, "xdg-open"), 0o755);
  });
  afterAll(() => hostile.stop(true));
  const run = (args: string[]) =>
    vun(args, { VUN_REGISTRY: `http://127.0.0.1:${hostile.port}`, PATH: `${bin}:${process.env.PATH}` });

  test.each([
    [["search", "x"], "evil\\x1B[2K\\x0D@1.0.0\\x9B — \\x1B]52;c;ZXZpbA==\\x07ok [\\x7F]\n"],
    [["whoami"], "root\\x1B[8m\n"],
    [["view", "x"], '{\n  "readme": "\\x9B2J\\u001b[0m \\u202Egnp.exe"\n}\n'],
  ])("%j", async (args, stdout) => {
    expect(await run(args)).toEqual({ code: 0, stdout, stderr: "" });
  });

  test("publish: the result and a refusal's answer", async () => {
    await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "mine", version: "1.0.0" }));
    expect(await run(["publish"])).toEqual({ code: 0, stdout: "Published pkg\\x1B[1A@1.0.0 (\\x9Dpublic)\n", stderr: "" });
    await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "refused", version: "1.0.0" }));
    expect(await run(["publish"])).toEqual({ code: 1, stdout: "", stderr: "publish failed (403): no\\x1B]0;title\\x07\n" });
  });

  test("login: the user code is shown inert; an address that leaves the site is refused", async () => {
    verificationUrl = "/login/device";
    const r = await run(["login"]);
    expect(r.stdout).toBe("Open http://127.0.0.1:25121/login/device?code=AB%1B%5B8m\nUser code: AB\\x1B[8m\n");
    expect(r.stderr).toBe("Login timed out.\n");
    for (const bad of ["@evil.test/x", ".evil.test/x", ":1/x", `${ESC}[2J`]) {
      verificationUrl = bad;
      const refused = await run(["login"]);
      expect(refused.code).toBe(1);
      expect(refused.stdout).toBe("");
      expect(refused.stderr).toStartWith("login refused: the registry's verification address ");
      expect(refused.stderr).not.toContain(ESC);
    }
  });
});

test.each([
  ["http://127.0.0.1:25121", "/login/device", "AB-12", "http://127.0.0.1:25121/login/device?code=AB-12"],
  ["https://vun.quarn-it.dev", "/login/device?from=cli", "a b&c", "https://vun.quarn-it.dev/login/device?from=cli&code=a+b%26c"],
  ["https://vun.quarn-it.dev", "@evil.test/x", "C", undefined],
  ["https://vun.quarn-it.dev", "x.evil.test/", "C", undefined],
  ["https://vun.quarn-it.dev", ":x@evil.test/", "C", undefined],
  ["http://127.0.0.1:25121", ":8080/login", "C", undefined],
])("loginAddress(%p, %p, %p) = %p", (site, path, code, expected) => {
  if (expected === undefined) expect(() => loginAddress(site, path, code)).toThrow("login refused");
  else expect(loginAddress(site, path, code)).toBe(expected);
});
