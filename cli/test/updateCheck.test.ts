import { afterEach, beforeEach, describe, expect, test } from "bun:test";
import { readFile, stat, writeFile, mkdir } from "node:fs/promises";
import { createServer, type Server, type Socket } from "node:net";
import { join } from "node:path";
import { fetchLatestFromVun, isCompleteFramedResponse, MAX_REDIRECTS, parseHttpResponse, sessionKey } from "../src/updateCheck";
import { cliCommand, makeFakeRuntime, makeSandbox, runCli, type Sandbox, saveEnv, stripAnsi } from "./support";

interface Seen {
  path: string;
  headers: Record<string, string>;
}

/** A registry that answers /vun/v1/packages/vun with `body` and `status`, and records each request. */
function fakeRegistry(body: unknown, status = 200, delayMs = 0) {
  const seen: Seen[] = [];
  const server = Bun.serve({
    port: 0,
    hostname: "127.0.0.1",
    async fetch(req) {
      const url = new URL(req.url);
      seen.push({ path: url.pathname, headers: Object.fromEntries(req.headers.entries()) });
      await Bun.sleep(delayMs);
      if (url.pathname !== "/vun/v1/packages/vun") return new Response("unexpected", { status: 418 });
      return new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
    },
  });
  return { url: `http://127.0.0.1:${server.port}`, seen, stop: () => server.stop(true) };
}

const NOTICE = (latest: string) => `▲ vun update available: 1.1.9 → ${latest}\n`;

describe("update notice", () => {
  let sb: Sandbox;
  let runtime: Awaited<ReturnType<typeof makeFakeRuntime>>;
  let stops: (() => unknown)[] = [];
  const statePath = () => join(sb.home, ".vun", "update-check.json");
  const key = `ppid:${process.pid}`; // the CLI's parent is this test process

  beforeEach(async () => {
    sb = await makeSandbox();
    runtime = await makeFakeRuntime(sb.root);
  });
  afterEach(async () => {
    for (const stop of stops) await stop();
    stops = [];
    await sb.cleanup();
  });

  /** A forwarded command line: the notice runs, then the (fake) runtime. */
  async function run(registry: string, extraEnv: Record<string, string> = {}) {
    const r = await runCli(["-e", "0"], {
      cwd: sb.project,
      env: { ...sb.env, VUN_RUNTIME: runtime.path, VUN_REGISTRY: registry, ...extraEnv },
    });
    expect(r.code).toBe(0);
    return r;
  }

  test("a newer version: one line on standard error, state saved compact with mode 0600", async () => {
    const reg = fakeRegistry({ name: "vun", latest: "1.2.0", "dist-tags": { latest: "9.9.9" } });
    stops.push(reg.stop);
    const r = await run(`${reg.url}/`, { VUN_TOKEN: "secret-token" });
    expect(r.stderr).toBe(NOTICE("1.2.0"));
    expect(r.stdout).toBe("");
    expect(reg.seen.length).toBe(1);
    const { headers } = reg.seen[0]!;
    expect(headers.accept).toBe("application/json");
    expect(headers["user-agent"]).toBe("vun-cli/1.1.9");
    expect(headers.authorization).toBeUndefined();
    expect(await readFile(statePath(), "utf8")).toBe(JSON.stringify({ sessions: [key], latest: "1.2.0" }));
    expect((await stat(statePath())).mode & 0o777).toBe(0o600);
  });

  test.each([
    [{ latest: "1.2.0-beta.1" }, "1.2.0-beta.1", true],
    [{ "dist-tags": { latest: "2.0.0" } }, "2.0.0", true],
    [{ latest: "1.1.9" }, "1.1.9", false],
    [{ latest: "1.0.0" }, "1.0.0", false],
    [{ latest: "not-a-version" }, "not-a-version", false],
    [{ name: "vun" }, undefined, false],
  ])("registry answer %j: latest %p, notice %p", async (body, latest, notice) => {
    const reg = fakeRegistry(body);
    stops.push(reg.stop);
    const r = await run(reg.url);
    expect(r.stderr).toBe(notice ? NOTICE(latest!) : "");
    const state = JSON.parse(await readFile(statePath(), "utf8"));
    expect(state).toEqual(latest === undefined ? { sessions: [key] } : { sessions: [key], latest });
  });

  test("a version the registry wraps in line breaks and other controls is shown inert", async () => {
    const reg = fakeRegistry({ latest: "\r\v1.2.0\f\n" });
    stops.push(reg.stop);
    expect((await run(reg.url)).stderr).toBe(NOTICE("\\x0D\\x0B1.2.0\\x0C\\x0A"));
  });

  test("the same session asks once", async () => {
    const reg = fakeRegistry({ latest: "1.2.0" });
    stops.push(reg.stop);
    expect((await run(reg.url)).stderr).toBe(NOTICE("1.2.0"));
    expect((await run(reg.url)).stderr).toBe("");
    expect(reg.seen.length).toBe(1);
    expect((await run(reg.url, { TERM_SESSION_ID: "t2" })).stderr).toBe(NOTICE("1.2.0"));
    expect(reg.seen.length).toBe(2);
  });

  test("the 21st key pushes out the oldest; a stored non-array is replaced", async () => {
    const reg = fakeRegistry({ latest: "1.0.0" });
    stops.push(reg.stop);
    await mkdir(join(sb.home, ".vun"), { recursive: true });
    const old = Array.from({ length: 20 }, (_, i) => `ppid:${i}`);
    await writeFile(statePath(), JSON.stringify({ sessions: old, latest: "0.1.0" }));
    await run(reg.url, { WT_SESSION: "w1", TERM_SESSION_ID: "t1" });
    const state = JSON.parse(await readFile(statePath(), "utf8"));
    expect(state.sessions).toEqual([...old.slice(1), `${key}|wt:w1|term:t1`]);
    expect(state.latest).toBe("1.0.0");

    await writeFile(statePath(), JSON.stringify({ sessions: "ppid:1", latest: "0.1.0" }));
    await run(reg.url);
    expect(JSON.parse(await readFile(statePath(), "utf8"))).toEqual({ sessions: [key], latest: "1.0.0" });
  });

  test("a failing status is recorded without a notice; a body that is not JSON is not", async () => {
    const bad = fakeRegistry({ latest: "5.0.0" }, 500);
    stops.push(bad.stop);
    expect((await run(bad.url)).stderr).toBe("");
    expect(JSON.parse(await readFile(statePath(), "utf8"))).toEqual({ sessions: [key] });

    const garbage = fakeRegistry("<html>", 200);
    stops.push(garbage.stop);
    expect((await run(garbage.url, { TERM_SESSION_ID: "x" })).stderr).toBe("");
    expect(JSON.parse(await readFile(statePath(), "utf8"))).toEqual({ sessions: [key] });
  });

  test("no network: no notice, no state, the command runs", async () => {
    const r = await run("http://127.0.0.1:9");
    expect(r.stderr).toBe("");
    expect(await Bun.file(statePath()).exists()).toBe(false);
    expect((await runtime.calls()).length).toBe(1);
  });

  test("a registry that never answers is given up on; the command still runs", async () => {
    const sockets: Socket[] = [];
    const server: Server = createServer((socket) => sockets.push(socket));
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    stops.push(() => {
      for (const socket of sockets) socket.destroy();
      return new Promise((done) => server.close(done));
    });
    const port = (server.address() as { port: number }).port;
    const r = await run(`http://127.0.0.1:${port}`);
    expect(sockets.length).toBe(1);
    expect(r.stderr).toBe("");
    expect(await Bun.file(statePath()).exists()).toBe(false);
    expect((await runtime.calls()).length).toBe(1);
  });

  describe("redirects", () => {
    /**
     * A registry that answers the notice's request after `hops` redirects of `status`:
     * relative ones on itself, the last one to `finalUrl` when given. `loop` redirects to
     * the request's own address forever.
     */
    function redirecting(hops: number, status: number, opts: { finalUrl?: string; loop?: boolean } = {}) {
      const seen: string[] = [];
      const server = Bun.serve({
        port: 0,
        hostname: "127.0.0.1",
        fetch(req) {
          const { pathname } = new URL(req.url);
          seen.push(pathname);
          if (opts.loop) return new Response(null, { status, headers: { location: pathname } });
          const at = pathname === "/vun/v1/packages/vun" ? 0 : Number(pathname.replace("/hop/", ""));
          if (at === hops) return Response.json({ latest: "1.2.0" });
          const next = at + 1 === hops && opts.finalUrl ? opts.finalUrl : `/hop/${at + 1}`;
          return new Response(null, { status, headers: { location: next } });
        },
      });
      stops.push(() => server.stop(true));
      return { url: `http://127.0.0.1:${server.port}`, seen };
    }

    test.each([
      ["one relative redirect on the same host", 1, 301],
      ["the most it follows", MAX_REDIRECTS, 307],
      ["303 and 308 alike", 2, 303],
      ["308", 2, 308],
    ])("%s: the notice shows and the session is recorded", async (_name, hops, status) => {
      const reg = redirecting(hops, status);
      expect((await run(reg.url)).stderr).toBe(NOTICE("1.2.0"));
      expect(reg.seen.length).toBe(hops + 1);
      expect(JSON.parse(await readFile(statePath(), "utf8"))).toEqual({ sessions: [key], latest: "1.2.0" });
    });

    test("to another port: the request there carries the same headers and no token", async () => {
      const other = fakeRegistry({ latest: "1.2.0" });
      stops.push(other.stop);
      const reg = redirecting(1, 302, { finalUrl: `${other.url}/vun/v1/packages/vun` });
      expect((await run(reg.url, { VUN_TOKEN: "secret-token" })).stderr).toBe(NOTICE("1.2.0"));
      expect(other.seen.map((s) => s.path)).toEqual(["/vun/v1/packages/vun"]);
      const { headers } = other.seen[0]!;
      expect(headers.accept).toBe("application/json");
      expect(headers["user-agent"]).toBe("vun-cli/1.1.9");
      expect(headers.authorization).toBeUndefined();
    });

    test.each([
      ["one redirect too many", redirecting.bind(null, MAX_REDIRECTS + 1, 302, {})],
      ["a loop", redirecting.bind(null, 1, 302, { loop: true })],
    ])("%s: given up, no notice, the session not recorded, the command runs", async (_name, make) => {
      const reg = make();
      const r = await run(reg.url);
      expect(r.stderr).toBe("");
      expect(reg.seen.length).toBe(MAX_REDIRECTS + 1);
      expect(await Bun.file(statePath()).exists()).toBe(false);
      expect((await runtime.calls()).length).toBe(1);
    });
  });

  test("a slow registry that keeps the connection open: the runtime starts beside the check, its output after the notice", async () => {
    const slow = fakeRegistry({ latest: "1.2.0" }, 200, 300);
    stops.push(slow.stop);
    const talking = await makeFakeRuntime(join(sb.root, "talking"), { stdout: "out line\n", stderr: "err line\n" });
    const r = await runCli(["-e", "0"], {
      cwd: sb.project,
      env: { ...sb.env, VUN_RUNTIME: talking.path, VUN_REGISTRY: slow.url },
    });
    expect(r.code).toBe(0);
    expect(stripAnsi(r.stderr)).toBe(`${NOTICE("1.2.0")}err line\n`);
    expect(stripAnsi(r.stdout)).toBe("out line\n");
  });

  describe("a native command", () => {
    /** The command with both output streams on one pipe, so the order of their lines shows. */
    const native = async (registry: string, args: string[]) => {
      const line = [...cliCommand(), ...args].map((word) => `'${word}'`).join(" ");
      const proc = Bun.spawn(["sh", "-c", `exec ${line} 2>&1`], {
        cwd: sb.project,
        env: { ...sb.env, VUN_REGISTRY: registry },
        stdin: "ignore",
        stdout: "pipe",
        timeout: 30_000,
      });
      const [shown, code] = await Promise.all([new Response(proc.stdout).text(), proc.exited]);
      return { code, shown };
    };

    test("a slow registry: the command's work comes first, the notice at the end", async () => {
      const slow = fakeRegistry({ latest: "1.2.0" }, 200, 300);
      stops.push(slow.stop);
      expect(await native(slow.url, ["config", "registry"])).toEqual({ code: 0, shown: `${slow.url}\n${NOTICE("1.2.0")}` });
    });

    test("help and parser errors record nothing: the next command of the session shows the notice", async () => {
      const reg = fakeRegistry({ latest: "1.2.0" });
      stops.push(reg.stop);
      expect((await native(reg.url, ["--help"])).shown).not.toContain("update available");
      expect((await native(reg.url, ["search"])).code).toBe(1);
      expect(await Bun.file(statePath()).exists()).toBe(false);
      expect(await native(reg.url, ["config", "registry"])).toEqual({ code: 0, shown: `${reg.url}\n${NOTICE("1.2.0")}` });
      expect(JSON.parse(await readFile(statePath(), "utf8"))).toEqual({ sessions: [key], latest: "1.2.0" });
    });
  });

  test("an unwritable state folder changes nothing for the command", async () => {
    const reg = fakeRegistry({ latest: "1.2.0" });
    stops.push(reg.stop);
    await writeFile(join(sb.home, ".vun"), "a file where the folder should be");
    const r = await run(reg.url);
    expect(r.stderr).toBe("");
  });
});

test("session key parts", () => {
  const restoreEnv = saveEnv("WT_SESSION", "TERM_SESSION_ID");
  try {
    process.env.WT_SESSION = "";
    delete process.env.TERM_SESSION_ID;
    expect(sessionKey()).toBe(`ppid:${process.ppid}`);
    process.env.WT_SESSION = "abc";
    process.env.TERM_SESSION_ID = "w0t0p0:1";
    expect(sessionKey()).toBe(`ppid:${process.ppid}|wt:abc|term:w0t0p0:1`);
  } finally {
    restoreEnv();
  }
});

describe("the plain-HTTP request", () => {
  const raw = (text: string) => Buffer.from(text, "latin1");
  test.each([
    ["HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}extra", 200, "{}"],
    ["HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n5\r\n\":1}\n\r\n0\r\n\r\n", 200, '{"a":1}\n'],
    ["HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\nup to close", 404, "up to close"],
    ["HTTP/1.1 200 OK\r\ncontent-length:  4 \r\n\r\n\u00e2\u0096\u00b2!", 200, "▲!"],
  ])("%p → %p %p", (text, status, body) => {
    expect(parseHttpResponse(raw(text))).toEqual({ status, body });
  });

  test.each([
    ["HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true],
    ["HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{", false],
    ["HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true],
    ["HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n", false],
    ["HTTP/1.1 200 OK\r\nServer: x\r\n\r\nup to close", false],
    ["HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false],
  ])("%p is complete before the close: %p", (text, complete) => {
    expect(isCompleteFramedResponse(raw(text))).toBe(complete);
  });

  test("a redirect's Location is kept", () => {
    const text = "HTTP/1.1 302 Found\r\nLOCATION:  http://127.0.0.1:1/x?y \r\nContent-Length: 0\r\n\r\n";
    expect(parseHttpResponse(raw(text))).toStrictEqual({ status: 302, body: "", location: "http://127.0.0.1:1/x?y" });
  });

  test.each([
    ["HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"],
    ["HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort"],
    ["HTTP/1.1 200 OK\r\nContent-Length: 2"],
    ["SSH-2.0-OpenSSH\r\n\r\n"],
  ])("%p is refused", (text) => {
    expect(() => parseHttpResponse(raw(text))).toThrow();
  });

  test("a chunked answer from a real socket, with the request line and headers it carries", async () => {
    let request = "";
    const server = createServer((socket) => {
      socket.on("data", (data) => {
        request += data.toString("latin1");
        if (!request.includes("\r\n\r\n")) return;
        socket.end('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{"lates\r\nC\r\nt":"3.0.0"}\n\r\n0\r\n\r\n');
      });
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    try {
      const port = (server.address() as { port: number }).port;
      expect(await fetchLatestFromVun(`http://127.0.0.1:${port}/`)).toBe("3.0.0");
      expect(request.split("\r\n")).toEqual([
        "GET /vun/v1/packages/vun HTTP/1.1",
        `host: 127.0.0.1:${port}`,
        "connection: close",
        "accept: application/json",
        "user-agent: vun-cli/1.1.9",
        "",
        "",
      ]);
    } finally {
      server.close();
    }
  });
});
