import { afterAll, beforeAll, describe, expect, test } from "bun:test";
import { VunApi } from "../src/api";
import type { CliConfig } from "../src/config";
import { approveDeviceCode, loginToken, publishFixture, startTestDevsite } from "../../devsite/testing";

type Seen = { method: string; rawPath: string; headers: Headers };

let site: Awaited<ReturnType<typeof startTestDevsite>>;
const seen: Seen[] = [];
let aliceToken: string;

beforeAll(async () => {
  site = await startTestDevsite({
    onRequest: (req) => {
      const raw = req.url.slice(req.url.indexOf("/", "http://".length));
      seen.push({ method: req.method, rawPath: raw, headers: new Headers(req.headers) });
    },
  });
  aliceToken = await loginToken(site.url, "alice");
  await publishFixture(site.url, aliceToken, { name: "@acme/util", version: "1.0.0", description: "utilities" });
  await publishFixture(site.url, aliceToken, { name: "@acme/util", version: "1.2.0", description: "utilities" });
});
afterAll(() => site.stop());

function lastRequest(): Seen {
  return seen[seen.length - 1];
}

function api(config: Partial<CliConfig> = {}): VunApi {
  return new VunApi({ registry: site.url, ...config } as CliConfig);
}

describe("requests", () => {
  test("carry the fixed headers and no authorization header without a token", async () => {
    await expect(api().whoami()).rejects.toThrow("whoami failed (401)");
    const { headers, method } = lastRequest();
    expect(method).toBe("GET");
    expect(headers.get("user-agent")).toBe("vun-cli/1.0");
    expect(headers.get("accept")).toBe("application/json");
    expect(headers.get("content-type")).toBe("application/json");
    expect(headers.has("authorization")).toBe(false);

    await expect(api({ token: "" }).search("x")).resolves.toEqual({ packages: [] });
    expect(lastRequest().headers.has("authorization")).toBe(false);
  });

  test("send the token as a bearer token, read at call time", async () => {
    const config = { registry: site.url } as CliConfig;
    const client = new VunApi(config);
    config.token = aliceToken;
    expect(await client.whoami()).toEqual({ username: "alice" });
    expect(lastRequest().headers.get("authorization")).toBe(`Bearer ${aliceToken}`);
  });

  test("build addresses with one slash and encoded user parts", async () => {
    const client = api({ registry: `${site.url}/` });
    expect(client.url("/vun/v1/whoami")).toBe(`${site.url}/vun/v1/whoami`);

    const record = await client.getPackage("@acme/util");
    expect(lastRequest().rawPath).toBe("/vun/v1/packages/%40acme%2Futil");
    expect(record?.latest).toBe("1.2.0");
    expect(record?.versions?.map((v) => v.version)).toEqual(["1.0.0", "1.2.0"]);

    const hits = await client.search("acme util&x=1");
    expect(lastRequest().rawPath).toBe("/vun/v1/search?q=acme%20util%26x%3D1");
    expect(hits).toEqual({ packages: [] });
    expect((await client.search("acme")).packages).toEqual([
      { name: "@acme/util", version: "1.2.0", description: "utilities", source: "vun" },
    ]);
  });
});

describe("status handling", () => {
  let fault: ReturnType<typeof Bun.serve>;
  beforeAll(() => {
    fault = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      fetch(req) {
        const path = new URL(req.url).pathname;
        if (path === "/vun/v1/publish") return new Response("forbidden", { status: 403 });
        if (path === "/vun/v1/whoami") return new Response("<html>not json</html>", { status: 200 });
        return new Response("boom", { status: 500 });
      },
    });
  });
  afterAll(() => fault.stop(true));
  const faulty = () => new VunApi({ registry: `http://127.0.0.1:${fault.port}` } as CliConfig);

  test("getPackage yields no record on 404 and fails on 500", async () => {
    expect(await api().getPackage("no-such-package")).toBeUndefined();
    await expect(faulty().getPackage("anything")).rejects.toThrow(/^view failed \(500\)$/);
  });

  test("failure messages name the operation and the status", async () => {
    await expect(faulty().search("x")).rejects.toThrow(/^search failed \(500\)$/);
    await expect(faulty().startDeviceLogin()).rejects.toThrow(/^device login failed \(500\)$/);
    await expect(faulty().pollDeviceLogin("d")).rejects.toThrow(/^poll failed \(500\)$/);
    await expect(faulty().publish({ manifest: {}, tarballBase64: "", access: "public" })).rejects.toThrow(
      /^publish failed \(403\): forbidden$/,
    );
    await expect(faulty().whoami()).rejects.toThrow(SyntaxError);
  });

  test("a refused publish carries the service's answer", async () => {
    const bob = await loginToken(site.url, "bob");
    const body = { manifest: { name: "@acme/util", version: "9.0.0" }, tarballBase64: "", access: "public" };
    await expect(api({ token: bob }).publish(body)).rejects.toThrow(
      'publish failed (400): {"error":"tarballBase64 is missing"}',
    );
    const { packTarball } = await import("../../devsite/tarball");
    body.tarballBase64 = Buffer.from(packTarball({ "package.json": JSON.stringify(body.manifest) })).toString("base64");
    await expect(api({ token: bob }).publish(body)).rejects.toThrow(
      'publish failed (403): {"error":"@acme/util belongs to another account"}',
    );
    expect(lastRequest().method).toBe("PUT");
    expect(await api({ token: aliceToken }).publish(body)).toEqual({ name: "@acme/util", version: "9.0.0", access: "public" });
    await expect(api({ token: aliceToken }).publish(body)).rejects.toThrow(
      'publish failed (409): {"error":"@acme/util@9.0.0 is already published"}',
    );
  });

  test("a dead port passes the network error through", async () => {
    const dead = Bun.serve({ hostname: "127.0.0.1", port: 0, fetch: () => new Response() });
    const port = dead.port;
    dead.stop(true);
    await expect(new VunApi({ registry: `http://127.0.0.1:${port}` } as CliConfig).whoami()).rejects.toThrow();
  });
});

test("device login: start, pending, approved once, then refused", async () => {
  const client = api();
  const start = await client.startDeviceLogin();
  expect(lastRequest().method).toBe("POST");
  expect(start.verificationUrl).toBe("/login/device");
  expect(start.expiresIn).toBe(600);
  expect(start.userCode).toMatch(/^[A-Z]{4}-[A-Z]{4}$/);
  expect(await client.pollDeviceLogin(start.deviceCode)).toEqual({ status: "pending" });

  await approveDeviceCode(site.url, start.userCode, "carol");
  const approved = await client.pollDeviceLogin(start.deviceCode);
  expect(approved.status).toBe("approved");
  expect(await api({ token: approved.token }).whoami()).toEqual({ username: "carol" });
  await expect(client.pollDeviceLogin(start.deviceCode)).rejects.toThrow("poll failed (410)");
  await expect(client.pollDeviceLogin("dc_unknown")).rejects.toThrow("poll failed (404)");
});
