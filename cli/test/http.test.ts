// The bounded request every CLI call goes through, against loopback peers that go quiet.
import { afterEach, beforeEach, describe, expect, test } from "bun:test";
import { createServer, type Socket } from "node:net";
import { NET_TIMEOUT_MS, NetTimeoutError, netTimeoutMs, request, shownAddress } from "../src/http";
import { startFaultServer, type Fault, type FaultServer } from "./support/faultServer";
import { saveEnv } from "./support";

let restore: () => void;
let server: FaultServer | undefined;
beforeEach(() => {
  restore = saveEnv("VUN_TEST_NET_TIMEOUT_MS");
});
afterEach(async () => {
  restore();
  await server?.stop();
  server = undefined;
});

const registry = (url: string) => ({ service: "The registry", address: url });

/** Runs `work`, given up on after 15 s so that a request that hangs fails the test instead. */
async function timed<T>(work: () => Promise<T>): Promise<{ ms: number; result: T | Error }> {
  const started = performance.now();
  let limit: ReturnType<typeof setTimeout> | undefined;
  const hung = new Promise<Error>((done) => (limit = setTimeout(() => done(new Error("still waiting after 15 s")), 15_000)));
  const result = await Promise.race([work().catch((err: Error) => err), hung]);
  clearTimeout(limit);
  return { ms: performance.now() - started, result };
}

describe("a peer that goes quiet", () => {
  test.each<[string, Fault]>([
    ["accepts and never answers", { kind: "silent" }],
    ["sends the headers and stalls the body", { kind: "stall", body: JSON.stringify({ username: "x".repeat(200) }) }],
  ])("%s: the request ends after the bound with the message", async (_label, fault) => {
    process.env.VUN_TEST_NET_TIMEOUT_MS = "300";
    server = await startFaultServer(() => fault);
    const url = server.url;
    const { ms, result } = await timed(async () => (await request(`${url}/vun/v1/whoami`, {}, registry(url))).text());
    expect(result).toBeInstanceOf(NetTimeoutError);
    expect((result as Error).message).toBe(`The registry at ${url} did not answer within 0.3 s`);
    expect(ms).toBeGreaterThanOrEqual(290);
    expect(ms).toBeLessThan(10_000);
  });

  test("a body that keeps coming is never cut, however long it takes in all", async () => {
    process.env.VUN_TEST_NET_TIMEOUT_MS = "1000";
    const body = JSON.stringify({ packages: Array.from({ length: 200 }, (_, i) => ({ name: `pkg-${i}` })) });
    server = await startFaultServer(() => ({ kind: "trickle", body, pieces: 16, everyMs: 150 }));
    const url = server.url;
    const { ms, result } = await timed(async () => (await request(`${url}/x`, {}, registry(url))).text());
    expect(result).toBe(body);
    expect(ms).toBeGreaterThan(2000);
  });

  test("an upload still being taken in is not cut by the wait for the answer", async () => {
    process.env.VUN_TEST_NET_TIMEOUT_MS = "300";
    // Takes the request in slowly, a piece every 60 ms, then answers.
    const sockets = new Set<Socket>();
    const slow = createServer((socket) => {
      sockets.add(socket);
      socket.on("error", () => {});
      let received = 0;
      let expected = Infinity;
      let seen = "";
      socket.on("data", (data) => {
        received += data.length;
        if (expected === Infinity) {
          seen += data.toString("latin1");
          const end = seen.indexOf("\r\n\r\n");
          const length = /content-length: *(\d+)/i.exec(seen)?.[1];
          if (end !== -1 && length) expected = end + 4 + Number(length);
        }
        if (received >= expected) return void socket.end("HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok");
        socket.pause();
        setTimeout(() => socket.resume(), 60);
      });
    });
    await new Promise<void>((ready) => slow.listen(0, "127.0.0.1", () => ready()));
    const url = `http://127.0.0.1:${(slow.address() as { port: number }).port}`;
    try {
      const body = "x".repeat(12_000_000);
      const { ms, result } = await timed(async () => (await request(`${url}/p`, { method: "PUT", body }, registry(url))).text());
      expect(result).toBe("ok");
      expect(ms).toBeGreaterThan(1000);
    } finally {
      for (const socket of sockets) socket.destroy();
      slow.close();
    }
  });

  test("other failures pass through as they are", async () => {
    server = await startFaultServer(() => ({ kind: "answer", status: 503, body: "down" }));
    const res = await request(`${server.url}/x`, {}, registry(server.url));
    expect([res.status, await res.text()]).toEqual([503, "down"]);
    const dead = await startFaultServer(() => ({ kind: "silent" }));
    const gone = dead.url;
    await dead.stop();
    const refused = await request(`${gone}/x`, {}, registry(gone)).catch((err: Error) => err);
    expect(refused).toBeInstanceOf(Error);
    expect(refused).not.toBeInstanceOf(NetTimeoutError);
  });
});

test.each([
  [undefined, NET_TIMEOUT_MS],
  ["250", 250],
  ["0", NET_TIMEOUT_MS],
  ["-5", NET_TIMEOUT_MS],
  ["soon", NET_TIMEOUT_MS],
])("VUN_TEST_NET_TIMEOUT_MS=%p gives a bound of %p ms", (value, bound) => {
  if (value === undefined) delete process.env.VUN_TEST_NET_TIMEOUT_MS;
  else process.env.VUN_TEST_NET_TIMEOUT_MS = value;
  expect(netTimeoutMs()).toBe(bound);
  expect(NET_TIMEOUT_MS).toBe(30_000);
});

test.each([
  ["https://user:secret@registry.example/npm/?token=abc#x", "https://registry.example/npm"],
  ["http://127.0.0.1:4873", "http://127.0.0.1:4873"],
  ["not an address", "not an address"],
])("the message shows %p as %p", (address, shown) => {
  expect(shownAddress(address)).toBe(shown);
});
