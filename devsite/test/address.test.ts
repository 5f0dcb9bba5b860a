// The addresses the site binds and names: links never follow the request's Host header,
// and a non-loopback bind needs an explicit flag and says what it exposes.
import { afterAll, beforeAll, describe, expect, test } from "bun:test";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { isLoopbackHost } from "../server";
import { loginToken, publishFixture, startTestDevsite, watchOutput } from "../testing";

const RUNTIME = resolve(import.meta.dir, "..", "..", "node_modules", ".bin", "bun");
const MAIN = resolve(import.meta.dir, "..", "main.ts");

describe("tarball links name the site's configured address", () => {
  let site: Awaited<ReturnType<typeof startTestDevsite>>;
  let announced: Awaited<ReturnType<typeof startTestDevsite>>;
  beforeAll(async () => {
    [site, announced] = await Promise.all([startTestDevsite(), startTestDevsite({ url: "http://registry.test:8080/" })]);
    for (const s of [site, announced]) {
      const local = `http://127.0.0.1:${s.port}`;
      await publishFixture(local, await loginToken(local, "alice"), { name: "@acme/linked", version: "1.0.0" });
    }
  });
  afterAll(() => Promise.all([site.stop(), announced.stop()]));

  const hosts = ["evil.example", "evil.example:80", "127.0.0.1:1", "[::1]:9", "localhost"];
  test.each(hosts)("Host: %s", async (host) => {
    for (const [s, origin] of [
      [site, `http://127.0.0.1:${site.port}`],
      [announced, "http://registry.test:8080"],
    ] as const) {
      for (const path of ["/npm/@acme%2flinked", "/npm/@acme/linked/1.0.0"]) {
        const res = await fetch(`http://127.0.0.1:${s.port}${path}`, { headers: { host } });
        const doc: any = await res.json();
        const dist = doc.dist ?? doc.versions["1.0.0"].dist;
        expect(dist.tarball).toBe(`${origin}/npm/@acme/linked/-/linked-1.0.0.tgz`);
      }
    }
  });
});

test.each([
  ["127.0.0.1", true],
  ["127.8.9.10", true],
  ["localhost", true],
  ["::1", true],
  ["[::1]", true],
  ["0:0:0:0:0:0:0:1", true],
  ["::ffff:127.0.0.1", true],
  ["0.0.0.0", false],
  ["::", false],
  ["192.168.1.5", false],
  ["::ffff:192.168.1.5", false],
  ["128.0.0.1", false],
  ["localhost.example", false],
  ["127.0.0.1.example", false],
  ["example.com", false],
  ["", false],
] as const)("isLoopbackHost(%p) is %p", (host, loopback) => {
  expect(isLoopbackHost(host)).toBe(loopback);
});

test("startDevsite refuses a non-loopback host unless allowed", async () => {
  await expect(startTestDevsite({ hostname: "0.0.0.0" })).rejects.toThrow(/0\.0\.0\.0 is not a loopback address/);
});

describe("the devsite command and --host", () => {
  let dataDir: string;
  beforeAll(() => {
    dataDir = mkdtempSync(join(tmpdir(), "vun-devsite-host-"));
  });
  afterAll(() => rmSync(dataDir, { recursive: true, force: true }));

  async function run(args: string[]) {
    const proc = Bun.spawn([RUNTIME, MAIN, "--data", dataDir, "--port", "0", "--quiet", ...args], { stdout: "pipe", stderr: "pipe" });
    const out = watchOutput(proc.stdout);
    const err = watchOutput(proc.stderr);
    return { proc, out, err };
  }

  const refusals: [string, string[], RegExp][] = [
    ["a wildcard host", ["--host", "0.0.0.0"], /--host 0\.0\.0\.0 is not a loopback address\. .*any caller can claim any account\. Add --allow-remote/],
    ["an IPv6 wildcard", ["--host", "::"], /--host :: is not a loopback address/],
    ["a bad --url", ["--url", "ftp://x"], /invalid --url ftp:\/\/x/],
  ];
  test.each(refusals)("%s is refused before anything listens", async (_label, args, message) => {
    const { proc, out, err } = await run(args);
    const code = await Promise.race([proc.exited, Bun.sleep(20_000).then(() => "still running")]);
    if (code === "still running") proc.kill();
    expect(code).toBe(1);
    expect(await err.done).toMatch(message);
    expect(await out.done).toBe("");
  });

  const starts: [string, string[], boolean][] = [
    ["loopback without a flag", [], false],
    ["a wildcard host with --allow-remote", ["--host", "0.0.0.0", "--allow-remote"], true],
  ];
  test.each(starts)("%s starts", async (_label, args, warns) => {
    const { proc, out, err } = await run(args);
    try {
      const [, port] = await out.waitFor(/^devsite listening on http:\/\/[^ ]+:(\d+) /m);
      expect((await fetch(`http://127.0.0.1:${port}/`)).status).toBe(200);
    } finally {
      proc.kill();
      await proc.exited;
    }
    const warning = "devsite: warning: 0.0.0.0 is reachable from other machines, and any caller can claim any account here\n";
    expect(await err.done).toBe(warns ? warning : "");
  });
});
