import { afterAll, afterEach, beforeAll, describe, expect, test } from "bun:test";
import { connect, createServer, type Server, type Socket } from "node:net";
import { chmod, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { lockTextFromRelay, lockTextToRelay, RELAY_KEY_LIFETIME_MS, relayKey, startRelay, upstreamFor, type Relay } from "../../src/runtime/relay";
import { saveEnv } from "../support";

const TOKEN = "tok-relay-7c1d";

/** What the upstream registry was asked, and how it answers the next request. */
interface Asked {
  method: string;
  path: string;
  auth: string | null;
}

/** A raw HTTP request to the relay, as no client library would normalise it; the status line back. */
function rawRequest(port: number, line: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const socket: Socket = connect(port, "127.0.0.1", () => socket.write(`${line}\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`));
    let text = "";
    socket.on("data", (d) => (text += d.toString()));
    socket.on("end", () => resolve(text.split("\r\n")[0]!));
    socket.on("error", reject);
    socket.setTimeout(5000, () => socket.destroy(new Error("no answer from the relay")));
  });
}

describe("the relay", () => {
  let upstream: ReturnType<typeof Bun.serve>;
  let elsewhere: ReturnType<typeof Bun.serve>;
  let relay: Relay;
  const asked: Asked[] = [];
  const elsewhereAsked: Asked[] = [];
  let answer: (req: Request) => Response | Promise<Response> = () => new Response("none");
  const registry = () => `http://127.0.0.1:${upstream.port}/npm/`;
  const record = (list: Asked[], req: Request) =>
    list.push({ method: req.method, path: new URL(req.url).pathname + new URL(req.url).search, auth: req.headers.get("authorization") });

  beforeAll(() => {
    upstream = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      fetch(req) {
        record(asked, req);
        return answer(req);
      },
    });
    elsewhere = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      fetch(req) {
        record(elsewhereAsked, req);
        return new Response("elsewhere");
      },
    });
    relay = startRelay(registry(), TOKEN);
  });
  afterAll(() => {
    relay.stop();
    upstream.stop(true);
    elsewhere.stop(true);
  });
  afterEach(() => {
    asked.length = 0;
    elsewhereAsked.length = 0;
  });

  test("its address is loopback with 128 bits in its path: random unless a key is given, the same for the same key and registry", () => {
    expect(relay.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/vun-relay-[0-9a-f]{32}\/$/);
    const other = startRelay(registry(), TOKEN);
    other.stop();
    expect(new URL(other.url).pathname).not.toBe(new URL(relay.url).pathname);

    const key = "0123456789abcdef0123456789abcdef";
    const first = startRelay(registry(), TOKEN, key);
    first.stop();
    const again = startRelay(registry(), TOKEN, key);
    // While one holds the key's port, another gets a free one and the same path.
    const beside = startRelay(registry(), TOKEN, key);
    again.stop();
    beside.stop();
    const elsewhereRelay = startRelay(`http://127.0.0.1:${elsewhere.port}/npm/`, TOKEN, key);
    const otherKey = startRelay(registry(), TOKEN, key.replace("0", "1"));
    elsewhereRelay.stop();
    otherKey.stop();
    expect(first.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/vun-relay-[0-9a-f]{32}\/$/);
    expect(again.url).toBe(first.url);
    expect(beside.url).not.toBe(first.url);
    expect(new URL(beside.url).pathname).toBe(new URL(first.url).pathname);
    for (const different of [elsewhereRelay, otherKey]) expect(new URL(different.url).pathname).not.toBe(new URL(first.url).pathname);
    for (const bad of ["", "0123", `${key}0`, key.toUpperCase(), "../../../../evil/0123456789abcd"]) {
      expect(() => startRelay(registry(), TOKEN, bad)).toThrow("32 hexadecimal digits");
    }
  });

  test("the user's key is kept for a day in a file of the user's alone, then replaced", async () => {
    const restore = saveEnv("HOME", "USERPROFILE");
    const home = await mkdtemp(join(tmpdir(), "vun-relay-key-"));
    try {
      process.env.HOME = process.env.USERPROFILE = home;
      const path = join(home, ".vun", "relay-key");
      const key = await relayKey();
      expect(key).toMatch(/^[0-9a-f]{32}$/);
      expect(await relayKey()).toBe(key);
      expect((await readFile(path, "utf8")).trim()).toBe(key);
      if (process.platform !== "win32") expect((await stat(path)).mode & 0o777).toBe(0o600);

      const dayLater = Date.now() + RELAY_KEY_LIFETIME_MS + 1000;
      const next = await relayKey(dayLater);
      expect(next).not.toBe(key);
      expect(await relayKey()).toBe(next);

      if (process.platform !== "win32") {
        await chmod(path, 0o644);
        expect(await relayKey()).not.toBe(next);
      }
      for (const damaged of ["", "not a key", `${next}0`]) {
        await writeFile(path, damaged, { mode: 0o600 });
        expect(await relayKey()).toMatch(/^[0-9a-f]{32}$/);
        expect((await readFile(path, "utf8")).trim()).not.toBe(damaged);
      }
    } finally {
      restore();
      await rm(home, { recursive: true, force: true });
    }
  });

  test("a registry address spelt with capitals is relayed all the same", async () => {
    answer = () => new Response("ok");
    const spelt = startRelay(`HTTP://127.0.0.1:${upstream.port}/npm/`, TOKEN);
    try {
      expect(await (await fetch(`${spelt.url}alpha`)).text()).toBe("ok");
      expect(asked.map((a) => a.path)).toEqual(["/npm/alpha"]);
    } finally {
      spelt.stop();
    }
  });

  test("a read under its path goes to the registry with the token, in place of any the asker sent", async () => {
    answer = () => new Response("ok");
    const res = await fetch(`${relay.url}@scope%2fname?write=true`, { headers: { authorization: "Bearer asker" } });
    expect(await res.text()).toBe("ok");
    expect(asked).toEqual([{ method: "GET", path: "/npm/@scope%2fname?write=true", auth: `Bearer ${TOKEN}` }]);
  });

  test.each([
    ["GET /alpha HTTP/1.1", "HTTP/1.1 404"],
    ["GET /vun-relay-00000000000000000000000000000000/alpha HTTP/1.1", "HTTP/1.1 404"],
    ["GET /npm/alpha HTTP/1.1", "HTTP/1.1 404"],
    ["GET {base}../npm/alpha HTTP/1.1", "HTTP/1.1 404"],
    ["GET {base}%2e%2e/x HTTP/1.1", "HTTP/1.1 404"],
    ["POST {base}alpha HTTP/1.1", "HTTP/1.1 405"],
    ["PUT {base}alpha HTTP/1.1", "HTTP/1.1 405"],
    ["DELETE {base}-/user/token/x HTTP/1.1", "HTTP/1.1 405"],
  ])("%p is refused (%p) and nothing reaches the registry", async (line, status) => {
    const { port, pathname } = new URL(relay.url);
    expect(await rawRequest(Number(port), line.replace("{base}", pathname))).toStartWith(status);
    expect(asked).toEqual([]);
  });

  test.each([
    ["{base}alpha", "", "{up}alpha"],
    ["{base}@s%2fp/-/p-1.0.0.tgz", "?a=1", "{up}@s%2fp/-/p-1.0.0.tgz?a=1"],
    ["{base}%2e%2e/x", "", undefined],
    ["{base}%2E%2e/%2e%2e/x", "", undefined],
    ["{base}.%2e/x", "", undefined],
    ["/other{base}alpha", "", undefined],
    // the address standard reads "\\" as "/": still a path of the registry
    ["{base}/\\\\evil.test/x", "", "{up}///evil.test/x"],
  ])("path %p %p leads to %p", (pathname, search, expected) => {
    const base = "/vun-relay-abc/";
    const up = "http://reg.test:8/npm/";
    const target = upstreamFor(pathname.replace("{base}", base), search, base, up);
    if (expected === undefined) expect(target).toBeUndefined();
    else expect(new URL(target!).href).toBe(new URL(expected.replace("{up}", up)).href);
  });

  test("a packument's tarballs under the registry come to the relay, also split between chunks; others stay", async () => {
    const other = `http://127.0.0.1:${elsewhere.port}/x/-/x-1.0.0.tgz`;
    const samePathElsewhere = `http://127.0.0.1:${upstream.port}/files/y-1.0.0.tgz`;
    const doc = JSON.stringify({
      versions: {
        "1.0.0": { dist: { tarball: `${registry()}a/-/a-1.0.0.tgz` } },
        "2.0.0": { dist: { tarball: other } },
        "3.0.0": { dist: { tarball: samePathElsewhere } },
        "4.0.0": { dist: { tarball: `${registry()}a/-/a-4.0.0.tgz` } },
      },
    });
    const cut = doc.lastIndexOf(registry()) + 9; // inside the last address
    answer = () =>
      new Response(
        new ReadableStream({
          async pull(controller) {
            controller.enqueue(new TextEncoder().encode(doc.slice(0, cut)));
            await Bun.sleep(20);
            controller.enqueue(new TextEncoder().encode(doc.slice(cut)));
            controller.close();
          },
        }),
        { headers: { "content-type": "application/vnd.npm.install-v1+json" } },
      );
    const res = await fetch(`${relay.url}a`);
    expect(res.headers.get("content-type")).toBe("application/vnd.npm.install-v1+json");
    const got = (await res.json()) as { versions: Record<string, { dist: { tarball: string } }> };
    expect(Object.values(got.versions).map((v) => v.dist.tarball)).toEqual([
      `${relay.url}a/-/a-1.0.0.tgz`,
      other,
      samePathElsewhere,
      `${relay.url}a/-/a-4.0.0.tgz`,
    ]);
  });

  test("statuses and headers pass; a tarball is neither rewritten nor compressed twice", async () => {
    const bytes = Bun.gzipSync(new TextEncoder().encode(`${registry()} inside a tarball`));
    answer = (req) =>
      new URL(req.url).pathname.endsWith(".tgz")
        ? new Response(bytes, { headers: { "content-type": "application/octet-stream", etag: '"e1"' } })
        : new Response("gone", { status: 404 });
    const tar = await fetch(`${relay.url}a/-/a-1.0.0.tgz`);
    expect(tar.status).toBe(200);
    expect(tar.headers.get("etag")).toBe('"e1"');
    expect(new Uint8Array(await tar.arrayBuffer())).toEqual(bytes);
    expect((await fetch(`${relay.url}missing`)).status).toBe(404);
  });

  test("a redirect under the registry is turned to the relay; one off it is passed on, not followed", async () => {
    const off = `http://127.0.0.1:${elsewhere.port}/stolen`;
    answer = (req) =>
      new URL(req.url).pathname === "/npm/in" ? Response.redirect("/npm/a/-/a-1.0.0.tgz", 302) : Response.redirect(off, 302);
    const inside = await fetch(`${relay.url}in`, { redirect: "manual" });
    expect(inside.status).toBe(302);
    expect(inside.headers.get("location")).toBe(`${relay.url}a/-/a-1.0.0.tgz`);
    const outside = await fetch(`${relay.url}out`, { redirect: "manual" });
    expect(outside.headers.get("location")).toBe(off);
    expect(elsewhereAsked).toEqual([]);
  });

  test("a body streams: the first part arrives before the registry sends the rest", async () => {
    let sendRest!: () => void;
    const rest = new Promise<void>((resolve) => (sendRest = resolve));
    answer = () =>
      new Response(
        new ReadableStream({
          async start(controller) {
            controller.enqueue(new Uint8Array(64 * 1024).fill(1));
            await rest;
            controller.enqueue(new Uint8Array(64 * 1024).fill(2));
            controller.close();
          },
        }),
        { headers: { "content-type": "application/octet-stream" } },
      );
    const res = await fetch(`${relay.url}big/-/big-1.0.0.tgz`);
    const reader = res.body!.getReader();
    const first = await Promise.race([reader.read(), Bun.sleep(5000).then(() => undefined)]);
    expect(first?.value?.length).toBeGreaterThan(0); // undefined: held back until the registry sent all
    sendRest();
    let total = first!.value!.length;
    for (let r = await reader.read(); !r.done; r = await reader.read()) total += r.value.length;
    expect(total).toBe(128 * 1024);
  });
});

describe("the relay's bounds", () => {
  const restoreEnv = saveEnv("VUN_TEST_NET_TIMEOUT_MS");
  let silent: Server;
  const sockets: Socket[] = [];
  beforeAll(async () => {
    process.env.VUN_TEST_NET_TIMEOUT_MS = "300";
    // Accepts connections and never says a word.
    silent = createServer((socket) => sockets.push(socket));
    await new Promise<void>((resolve) => silent.listen(0, "127.0.0.1", resolve));
  });
  afterAll(() => {
    restoreEnv();
    for (const socket of sockets) socket.destroy();
    silent.close();
  });
  const silentPort = () => (silent.address() as { port: number }).port;

  test("a registry that accepts and never answers: 504 within the bound, and the reason kept", async () => {
    const relay = startRelay(`http://127.0.0.1:${silentPort()}/npm/`, TOKEN);
    try {
      const started = performance.now();
      const res = await fetch(`${relay.url}alpha`);
      expect(res.status).toBe(504);
      expect(performance.now() - started).toBeLessThan(5000);
      expect(relay.failure()).toBe(`the registry at http://127.0.0.1:${silentPort()} did not answer within 0.3 s`);
    } finally {
      relay.stop();
    }
  });

  test("once the registry has let the bound pass, the runtime's repeated asks are answered at once", async () => {
    const relay = startRelay(`http://127.0.0.1:${silentPort()}/npm/`, TOKEN);
    try {
      expect((await fetch(`${relay.url}alpha`)).status).toBe(504);
      const reached = sockets.length;
      const again = await fetch(`${relay.url}alpha`);
      expect(again.status).toBe(504);
      // Answered from what the relay knows: the silent registry was not asked again.
      expect(sockets.length).toBe(reached);
    } finally {
      relay.stop();
    }
  });

  // The runtime's server ends a response whose body failed like a complete one: the runtime
  // then finds the tarball short (its integrity check) rather than waiting on.
  /** A registry that sends the first KiB of a tarball and then nothing. */
  const stallingRegistry = (cancelled: () => void = () => {}) =>
    Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      idleTimeout: 0,
      fetch: () =>
        new Response(
          new ReadableStream({
            start: (controller) => controller.enqueue(new Uint8Array(1024)),
            cancel: cancelled,
          }),
          { headers: { "content-type": "application/octet-stream" } },
        ),
    });

  test("a registry that goes silent in the middle of a body: the body ends within the bound", async () => {
    const upstream = stallingRegistry();
    const relay = startRelay(`http://127.0.0.1:${upstream.port}/npm/`, TOKEN);
    try {
      const res = await fetch(`${relay.url}a/-/a-1.0.0.tgz`);
      expect(res.status).toBe(200);
      const outcome = await Promise.race([
        res.arrayBuffer().then((body) => `ended after ${body.byteLength} bytes`, () => "ended after an error"),
        // The server counts its connections' silence in whole seconds, a few at a time.
        Bun.sleep(15_000).then(() => "still waiting"),
      ]);
      expect(outcome).toMatch(/^ended after (1024 bytes|an error)$/);
      await Bun.sleep(50);
      expect(relay.failure()).toBe(`the registry at http://127.0.0.1:${upstream.port} did not answer within 0.3 s`);
    } finally {
      relay.stop();
      upstream.stop(true);
    }
  }, 30_000);

  test("a runtime that gives up in the middle of a body ends the request to the registry too", async () => {
    let cancelled = false;
    const upstream = stallingRegistry(() => void (cancelled = true));
    const relay = startRelay(`http://127.0.0.1:${upstream.port}/npm/`, TOKEN);
    try {
      const gaveUp = new AbortController();
      const res = await fetch(`${relay.url}a/-/a-1.0.0.tgz`, { signal: gaveUp.signal });
      await res.body!.getReader().read();
      gaveUp.abort();
      for (let waited = 0; !cancelled && waited < 5000; waited += 50) await Bun.sleep(50);
      expect(cancelled).toBe(true);
      expect(relay.failure()).toBeUndefined();
    } finally {
      relay.stop();
      upstream.stop(true);
    }
  });

  test("a registry that is down: 502 at once, with the reason kept", async () => {
    const relay = startRelay("http://127.0.0.1:9/npm/", TOKEN);
    try {
      expect((await fetch(`${relay.url}alpha`)).status).toBe(502);
      expect(relay.failure()).toStartWith("the registry at http://127.0.0.1:9 could not be reached (");
    } finally {
      relay.stop();
    }
  });
});

describe("lockfile addresses", () => {
  const up = "http://127.0.0.1:25121/npm/";
  const relay = "http://127.0.0.1:40001/vun-relay-0123456789abcdef0123456789abcdef/";
  const stale = "http://127.0.0.1:39999/vun-relay-ffffffffffffffffffffffffffffffff/";
  test.each([
    [`["a@1.0.0", "${up}a/-/a-1.0.0.tgz", {}]`, `["a@1.0.0", "${relay}a/-/a-1.0.0.tgz", {}]`],
    [`"${stale}b/-/b-1.0.0.tgz"`, `"${relay}b/-/b-1.0.0.tgz"`],
    [`"https://elsewhere.test/npm/c.tgz" "http://127.0.0.1:25121/other/d.tgz"`, `"https://elsewhere.test/npm/c.tgz" "http://127.0.0.1:25121/other/d.tgz"`],
    [`"see ${up}" x${up}e.tgz`, `"see ${up}" x${up}e.tgz`],
  ])("%p in the relay's form is %p, and back as it was", (registryForm, relayForm) => {
    expect(lockTextToRelay(registryForm, up, relay)).toBe(relayForm);
    expect(lockTextFromRelay(relayForm, up)).toBe(registryForm.replace(stale, up));
  });

  test("an address with $ patterns stays literal", () => {
    const odd = "http://127.0.0.1:1/$&/$1/";
    expect(lockTextFromRelay(`"${relay}a.tgz"`, odd)).toBe(`"${odd}a.tgz"`);
    expect(lockTextToRelay(`"${odd}a.tgz"`, odd, relay)).toBe(`"${relay}a.tgz"`);
  });
});
