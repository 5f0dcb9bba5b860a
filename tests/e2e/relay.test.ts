// The runtime installs through the CLI's registry relay: a restricted package from devsite,
// lockfiles that keep the registry's addresses, a registry that never answers, and the
// user's own verbose-fetch setting.
import { afterAll, beforeAll, expect, test } from "bun:test";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { createServer, type Server, type Socket } from "node:net";
import { join } from "node:path";
import { loginToken, publishFixture, startTestDevsite } from "../../devsite/testing";
import { makeSandbox, runCli, stripAnsi, type Sandbox } from "../../cli/test/support";

let site: Awaited<ReturnType<typeof startTestDevsite>>;
let sb: Sandbox;
let token: string;

beforeAll(async () => {
  [site, sb] = await Promise.all([startTestDevsite(), makeSandbox()]);
  token = await loginToken(site.url, "alice");
  await publishFixture(
    site.url,
    token,
    { name: "@acme/secret-core", version: "1.0.0", main: "index.js" },
    { "index.js": "module.exports = 'core';\n" },
    { access: "restricted" },
  );
  await publishFixture(
    site.url,
    token,
    { name: "greet-vun", version: "1.0.0", main: "index.js", dependencies: { "@acme/secret-core": "1.0.0" } },
    { "index.js": 'module.exports = "hello " + require("@acme/secret-core");\n' },
  );
  await writeFile(join(sb.home, ".vunrc"), JSON.stringify({ registry: site.url, token }, null, 2));
}, 60_000);

afterAll(async () => {
  await Promise.all([site?.stop(), sb?.cleanup()]);
});

const vun = (args: string[], cwd: string, env: Record<string, string | undefined> = {}) =>
  runCli(args, { cwd, env: { ...sb.env, VUN_REGISTRY: undefined, ...env }, timeoutMs: 120_000 });

test("a restricted dependency installs through the relay; bun.lock keeps the registry's addresses for a later install", async () => {
  const app = join(sb.root, "app");
  await mkdir(app);
  const add = await vun(["add", "greet-vun"], app);
  expect(add.code).toBe(0);
  const run = Bun.spawnSync([process.execPath, "-e", "console.log(require('greet-vun'))"], { cwd: app });
  expect(run.stdout.toString()).toBe("hello core\n");

  const lock = await readFile(join(app, "bun.lock"), "utf8");
  expect(lock).not.toContain("vun-relay-");
  expect(lock).toContain(`"${site.url}/npm/@acme/secret-core/-/secret-core-1.0.0.tgz"`);
  expect(lock).toContain(`"${site.url}/npm/greet-vun/-/greet-vun-1.0.0.tgz"`);
  expect(await readFile(join(app, "vun-lock.yaml"), "utf8")).not.toContain("127.0.0.1");

  // A fresh checkout: nothing installed, nothing cached.
  await rm(join(app, "node_modules"), { recursive: true });
  await rm(join(sb.home, ".bun", "install", "cache"), { recursive: true, force: true });
  const install = await vun(["install", "--frozen-lockfile"], app);
  expect(install.code).toBe(0);
  expect(await readFile(join(app, "node_modules", "@acme", "secret-core", "index.js"), "utf8")).toBe("module.exports = 'core';\n");
  expect(await readFile(join(app, "bun.lock"), "utf8")).toBe(lock);
}, 120_000);

test("a registry that accepts and never answers: the install ends within the bound, exit 1, saying why", async () => {
  const sockets: Socket[] = [];
  const silent: Server = createServer((socket) => sockets.push(socket));
  await new Promise<void>((resolve) => silent.listen(0, "127.0.0.1", resolve));
  const port = (silent.address() as { port: number }).port;
  try {
    const app = join(sb.root, "stuck");
    await mkdir(app);
    await writeFile(join(app, "package.json"), JSON.stringify({ name: "stuck", version: "1.0.0", dependencies: { "left-pad": "1.0.0" } }));
    const started = performance.now();
    const r = await vun(["install"], app, { VUN_REGISTRY: `http://127.0.0.1:${port}`, VUN_TEST_NET_TIMEOUT_MS: "300" });
    // The runtime asks again a few times; after the first bound the relay answers those at once.
    expect(performance.now() - started).toBeLessThan(30_000);
    expect(r.code).toBe(1);
    expect(stripAnsi(r.stderr)).toContain(`warn the registry at http://127.0.0.1:${port} did not answer within 0.3 s\n`);
    expect(sockets.length).toBeGreaterThan(0);
  } finally {
    for (const socket of sockets) socket.destroy();
    silent.close();
  }
}, 60_000);

test("a registry that stalls in the middle of a tarball: the install ends soon after the bound, exit 1, saying why", async () => {
  const registry: ReturnType<typeof Bun.serve> = Bun.serve({
    hostname: "127.0.0.1",
    port: 0,
    idleTimeout: 0,
    fetch: (req): Response => {
      const base = `http://127.0.0.1:${registry.port}`;
      if (new URL(req.url).pathname.endsWith(".tgz")) {
        // A piece of the tarball, then nothing.
        return new Response(new ReadableStream({ start: (c) => c.enqueue(new Uint8Array(4096).fill(31)) }), {
          headers: { "content-type": "application/octet-stream" },
        });
      }
      const version = { name: "stall-pad", version: "1.0.0", dist: { tarball: `${base}/npm/stall-pad/-/stall-pad-1.0.0.tgz` } };
      return Response.json({ name: "stall-pad", "dist-tags": { latest: "1.0.0" }, versions: { "1.0.0": version } });
    },
  });
  try {
    const app = join(sb.root, "stalled-tarball");
    await mkdir(app);
    await writeFile(join(app, "package.json"), JSON.stringify({ name: "app", version: "1.0.0", dependencies: { "stall-pad": "1.0.0" } }));
    const started = performance.now();
    const r = await vun(["install"], app, { VUN_REGISTRY: `http://127.0.0.1:${registry.port}`, VUN_TEST_NET_TIMEOUT_MS: "300" });
    // The relay's server counts silence in whole seconds, a few at a time, and the runtime asks again.
    expect(performance.now() - started).toBeLessThan(45_000);
    expect(r.code).toBe(1);
    expect(stripAnsi(r.stderr)).toContain(`warn the registry at http://127.0.0.1:${registry.port} did not answer within 0.3 s\n`);
  } finally {
    registry.stop(true);
  }
}, 60_000);

test("the runtime's own error lines show the registry's address, never the relay's", async () => {
  const app = join(sb.root, "missing");
  await mkdir(app);
  await writeFile(join(app, "package.json"), JSON.stringify({ name: "missing", version: "1.0.0" }));
  const r = await vun(["add", "no-such-package-vun"], app);
  expect(r.code).toBe(1);
  const out = stripAnsi(r.stdout + r.stderr);
  expect(out).toContain(`${site.url}/npm/no-such-package-vun`);
  expect(out).not.toContain("vun-relay-");
}, 60_000);

test("the user's BUN_CONFIG_VERBOSE_FETCH never shows the token in the CLI's own requests; the user's programs keep it", async () => {
  const app = join(sb.root, "verbose");
  await mkdir(app);
  await writeFile(join(app, "show.js"), "console.log(process.env.BUN_CONFIG_VERBOSE_FETCH);\n");
  const env = { BUN_CONFIG_VERBOSE_FETCH: "curl" };
  const whoami = await vun(["whoami"], app, env);
  expect(whoami.stdout).toBe("alice\n");
  const add = await vun(["add", "greet-vun"], app, env);
  expect(add.code).toBe(0);
  for (const r of [whoami, add]) expect(r.stdout + r.stderr).not.toContain(token);
  const run = await vun(["run", "show.js"], app, env);
  expect(stripAnsi(run.stdout)).toBe("curl\n");
}, 120_000);

test("the relay keeps its address from run to run: a second add is answered from the runtime's cache, the registry not asked again", async () => {
  const asked: string[] = [];
  // In front of devsite, counting what the registry is asked; its own address in what it answers.
  const front: ReturnType<typeof Bun.serve> = Bun.serve({
    hostname: "127.0.0.1",
    port: 0,
    async fetch(req): Promise<Response> {
      const { pathname, search } = new URL(req.url);
      asked.push(pathname);
      const res = await fetch(`${site.url}${pathname}${search}`, { headers: { authorization: req.headers.get("authorization") ?? "" } });
      const type = res.headers.get("content-type") ?? "";
      const body: string | ArrayBuffer = type.includes("json") ? (await res.text()).replaceAll(site.url, `http://127.0.0.1:${front.port}`) : await res.arrayBuffer();
      return new Response(body, { status: res.status, headers: { "content-type": type } });
    },
  });
  try {
    const env = { VUN_REGISTRY: `http://127.0.0.1:${front.port}` };
    for (const name of ["first", "second"]) await mkdir(join(sb.root, `kept-${name}`));
    expect((await vun(["add", "greet-vun"], join(sb.root, "kept-first"), env)).code).toBe(0);
    expect(asked.filter((path) => path.startsWith("/npm/greet-vun"))).not.toEqual([]);
    asked.length = 0;
    const again = await vun(["add", "greet-vun"], join(sb.root, "kept-second"), env);
    expect(again.code).toBe(0);
    expect(await readFile(join(sb.root, "kept-second", "node_modules", "@acme", "secret-core", "index.js"), "utf8")).toBe("module.exports = 'core';\n");
    expect(asked.filter((path) => path.startsWith("/npm/"))).toEqual([]);
  } finally {
    front.stop(true);
  }
}, 120_000);
