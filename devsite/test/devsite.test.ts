import { afterAll, beforeAll, describe, expect, test } from "bun:test";
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { connect } from "node:net";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { packageNameProblem } from "../names";
import { readTar } from "../tarball";
import { approveDeviceCode, loginToken, packTarball, publishFixture, startTestDevsite } from "../testing";

let site: Awaited<ReturnType<typeof startTestDevsite>>;
let downloads: string;
let token: string;

beforeAll(async () => {
  downloads = mkdtempSync(join(tmpdir(), "vun-downloads-"));
  writeFileSync(join(downloads, "latest.json"), JSON.stringify({ version: "1.2.0", exeDownloadPath: "/download/vun.exe" }));
  writeFileSync(join(downloads, "vun.exe"), "MZ fake executable");
  site = await startTestDevsite({ downloadDir: downloads });
  token = await loginToken(site.url, "alice");
});
afterAll(() => site.stop());

const auth = (t = token) => ({ authorization: `Bearer ${t}`, "content-type": "application/json" });

function publishBody(manifest: Record<string, unknown>, tarball = packTarball({ "package.json": JSON.stringify(manifest) })) {
  return JSON.stringify({ manifest, tarballBase64: Buffer.from(tarball).toString("base64"), access: "public" });
}

async function put(body: string | Uint8Array, headers: Record<string, string> = auth()) {
  const res = await fetch(`${site.url}/vun/v1/publish`, { method: "PUT", headers, body });
  return { status: res.status, body: (await res.json()) as { error: string } };
}

describe("publish refuses bad input with a JSON error and stores nothing", () => {
  const good = { name: "refusal-check", version: "1.0.0" };
  const cases: [string, () => Promise<{ status: number; body: { error: string } }>, number, RegExp][] = [
    ["no token", () => put(publishBody(good), { "content-type": "application/json" }), 401, /login required/],
    ["unknown token", () => put(publishBody(good), auth("vun_not-a-token")), 401, /invalid/],
    ["malformed authorization", () => put(publishBody(good), { authorization: "Bearer" }), 400, /malformed/],
    ["malformed JSON", () => put("{ not json"), 400, /not valid JSON/],
    ["JSON that is not an object", () => put("[1,2]"), 400, /JSON object/],
    ["no manifest", () => put(JSON.stringify({ tarballBase64: "AAAA" })), 400, /manifest/],
    ["invalid version", () => put(publishBody({ name: "refusal-check", version: "1.0" })), 400, /semantic version/],
    ["bad access", () => put(JSON.stringify({ ...JSON.parse(publishBody(good)), access: "everyone" })), 400, /access/],
    ["bad base64", () => put(JSON.stringify({ manifest: good, tarballBase64: "!!!!" })), 400, /base64/],
    ["not gzip", () => put(publishBody(good, new TextEncoder().encode("plain text"))), 400, /not gzip/],
    ["gzip but not tar", () => put(publishBody(good, gzipSync("x".repeat(600)))), 400, /package\/package.json|corrupt/],
    ["no package.json", () => put(publishBody(good, packTarball({ "index.js": "1" }).slice(0))), 400, /no package\/package.json/],
    [
      "tarball of another version",
      () => put(publishBody(good, packTarball({ "package.json": JSON.stringify({ ...good, version: "2.0.0" }) }))),
      400,
      /refusal-check@2.0.0, but the manifest is refusal-check@1.0.0/,
    ],
    [
      "tarball of another package",
      () => put(publishBody(good, packTarball({ "package.json": JSON.stringify({ ...good, name: "other" }) }))),
      400,
      /holds other@1.0.0/,
    ],
  ];
  test.each(cases)("%s", async (_label, send, status, message) => {
    const r = await send();
    expect(r.status).toBe(status);
    expect(r.body.error).toMatch(message);
    expect((await fetch(`${site.url}/vun/v1/packages/refusal-check`)).status).toBe(404);
  });

  test("a body over the size limit gets 413 before it is sent", async () => {
    // A raw request that announces 80 MB and sends none of it: the answer must come anyway.
    const answer = await new Promise<string>((resolve, reject) => {
      let text = "";
      const socket = connect(site.port, "127.0.0.1", () => {
        socket.write(
          `PUT /vun/v1/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${token}\r\n` +
            "Content-Type: application/json\r\nContent-Length: 80000000\r\n\r\n",
        );
      });
      socket.on("data", (d) => {
        text += d.toString();
        if (text.includes("}")) (socket.destroy(), resolve(text));
      });
      socket.on("error", reject);
    });
    expect(answer).toStartWith("HTTP/1.1 413");
    expect(answer).toContain('{"error":"request body over 67108864 bytes"}');
  });

  test.each(["Capital", "../escape", "a/b", "@scope/../x", "@../x", ".hidden", "_private", "node_modules", "http", " space", "@scope", "a~b", ""])(
    "name %p is refused",
    async (name) => {
      const r = await put(publishBody({ name, version: "1.0.0" }));
      expect(r.status).toBe(400);
      expect(r.body.error).toMatch(/invalid package name/);
    },
  );
});

test("the CLI's own package is published as vun from an archive named @quarn-it/vun", async () => {
  const inner = packTarball({ "package.json": JSON.stringify({ name: "@quarn-it/vun", version: "1.2.0" }) });
  const r = await put(publishBody({ name: "vun", version: "1.2.0" }, inner));
  expect(r).toEqual({ status: 200, body: { name: "vun", version: "1.2.0", access: "public" } as never });
  const record: any = await (await fetch(`${site.url}/vun/v1/packages/vun`)).json();
  expect(record.latest).toBe("1.2.0");
  // The pairing holds in that direction only.
  const other = packTarball({ "package.json": JSON.stringify({ name: "vun", version: "1.0.0" }) });
  expect((await put(publishBody({ name: "@quarn-it/vun", version: "1.0.0" }, other))).status).toBe(400);
});

test("package names follow npm's rules", () => {
  for (const ok of ["left-pad", "@acme/util", "a.b_c-d", "x".repeat(214), "@a/b.c"]) expect(packageNameProblem(ok)).toBeUndefined();
  expect(packageNameProblem("x".repeat(215))).toMatch(/214/);
  expect(packageNameProblem("fs")).toMatch(/core module/);
});

describe("published packages", () => {
  beforeAll(async () => {
    await publishFixture(site.url, token, { name: "@acme/tool", version: "1.0.0", description: "A tool" }, { "index.js": "1" });
    await publishFixture(site.url, token, { name: "@acme/tool", version: "1.1.0", description: "A tool" }, { "index.js": "2" });
    await publishFixture(site.url, token, { name: "@acme/tool", version: "2.0.0-beta.1" }, {}, { tag: "beta" });
    await publishFixture(site.url, token, { name: "@acme/secret", version: "1.0.0" }, {}, { access: "restricted" });
  });

  test("an existing version gets 409, another owner 403", async () => {
    const manifest = { name: "@acme/tool", version: "1.1.0" };
    expect((await put(publishBody(manifest))).status).toBe(409);
    const bob = await loginToken(site.url, "bob");
    const r = await put(publishBody({ ...manifest, version: "9.9.9" }), auth(bob));
    expect(r).toEqual({ status: 403, body: { error: "@acme/tool belongs to another account" } });
  });

  test("the record lists versions in order with dist-tags", async () => {
    for (const path of ["/vun/v1/packages/%40acme%2Ftool", "/vun/v1/packages/@acme/tool"]) {
      const record: any = await (await fetch(site.url + path)).json();
      expect(record.latest).toBe("1.1.0");
      expect(record["dist-tags"]).toEqual({ latest: "1.1.0", beta: "2.0.0-beta.1" });
      expect(record.versions.map((v: { version: string }) => v.version)).toEqual(["1.0.0", "1.1.0", "2.0.0-beta.1"]);
    }
  });

  test("packuments point at tarballs on the same site with matching digests", async () => {
    for (const path of ["/npm/@acme%2ftool", "/npm/@acme%2Ftool", "/npm/@acme/tool"]) {
      const res = await fetch(site.url + path);
      expect(res.status).toBe(200);
      const doc: any = await res.json();
      expect(doc.name).toBe("@acme/tool");
      expect(doc["dist-tags"].latest).toBe("1.1.0");
      const dist = doc.versions["1.1.0"].dist;
      expect(dist.tarball).toBe(`${site.url}/npm/@acme/tool/-/tool-1.1.0.tgz`);
      const tgz = new Uint8Array(await (await fetch(dist.tarball)).arrayBuffer());
      expect(dist.integrity).toBe(`sha512-${new Bun.CryptoHasher("sha512").update(tgz).digest("base64")}`);
      expect(dist.shasum).toBe(new Bun.CryptoHasher("sha1").update(tgz).digest("hex"));
      const files = readTar(Bun.gunzipSync(tgz));
      expect(new TextDecoder().decode(files.get("package/index.js"))).toBe("2");
    }
  });

  test("unknown packages and tarballs are 404 JSON errors", async () => {
    for (const path of ["/npm/nope", "/npm/@acme%2fnope", "/npm/@acme/tool/-/tool-7.0.0.tgz", "/vun/v1/packages/nope", "/nowhere"]) {
      const res = await fetch(site.url + path);
      expect(res.status).toBe(404);
      expect(res.headers.get("content-type")).toContain("application/json");
      expect(typeof ((await res.json()) as { error: unknown }).error).toBe("string");
    }
    const bad = await fetch(`${site.url}/npm/%E0%A4%A`);
    expect(bad.status).toBe(400);
  });

  test("a restricted package is visible to its owner only", async () => {
    expect((await fetch(`${site.url}/npm/@acme%2fsecret`)).status).toBe(404);
    expect((await fetch(`${site.url}/npm/@acme%2fsecret`, { headers: auth() })).status).toBe(200);
    const hits: any = await (await fetch(`${site.url}/vun/v1/search?q=acme`)).json();
    expect(hits.packages.map((p: { name: string }) => p.name)).toEqual(["@acme/tool"]);
  });

  test("search treats LIKE wildcards as text", async () => {
    const hits: any = await (await fetch(`${site.url}/vun/v1/search?q=${encodeURIComponent("%")}`)).json();
    expect(hits).toEqual({ packages: [] });
  });
});

describe("device login", () => {
  async function device() {
    return (await (await fetch(`${site.url}/api/v1/auth/cli/device`, { method: "POST" })).json()) as {
      deviceCode: string;
      userCode: string;
      verificationUrl: string;
      expiresIn: number;
    };
  }
  const poll = async (deviceCode: string) => {
    const res = await fetch(`${site.url}/api/v1/auth/cli/poll`, { method: "POST", body: JSON.stringify({ deviceCode }) });
    return { status: res.status, body: (await res.json()) as { status?: string; token?: string; error?: string } };
  };

  test("the page shows the code and its form approves it", async () => {
    const d = await device();
    const page = await fetch(`${site.url}${d.verificationUrl}?code=${d.userCode}`);
    expect(page.status).toBe(200);
    expect(page.headers.get("content-type")).toContain("text/html");
    const html = await page.text();
    expect(html).toContain(`<div class="code" id="user-code">${d.userCode}</div>`);
    expect(html).toContain('<form method="post" action="/login/device">');
    expect((await poll(d.deviceCode)).body).toEqual({ status: "pending" });
    await approveDeviceCode(site.url, d.userCode, "erin");
    const approved = await poll(d.deviceCode);
    expect(approved.body.status).toBe("approved");
    const me = await fetch(`${site.url}/vun/v1/whoami`, { headers: auth(approved.body.token) });
    expect(await me.json()).toEqual({ username: "erin" });
    expect((await poll(d.deviceCode)).status).toBe(410);
    // A code approves once.
    const again = await fetch(`${site.url}/login/device`, {
      method: "POST",
      body: new URLSearchParams({ code: d.userCode, account: "mallory" }),
    });
    expect(again.status).toBe(410);
  });

  test("the page escapes what it echoes and refuses bad account names", async () => {
    const page = await (await fetch(`${site.url}/login/device?code=${encodeURIComponent("<script>x</script>")}`)).text();
    expect(page).not.toContain("<script>");
    const d = await device();
    const res = await fetch(`${site.url}/login/device`, {
      method: "POST",
      body: new URLSearchParams({ code: d.userCode, account: "Bad Name!" }),
    });
    expect(res.status).toBe(400);
    expect((await poll(d.deviceCode)).body).toEqual({ status: "pending" });
  });

  test("codes expire", async () => {
    const short = await startTestDevsite({ deviceExpiresIn: 0 });
    try {
      const d = (await (await fetch(`${short.url}/api/v1/auth/cli/device`, { method: "POST" })).json()) as { deviceCode: string; userCode: string; expiresIn: number };
      expect(d.expiresIn).toBe(0);
      const res = await fetch(`${short.url}/login/device`, { method: "POST", body: new URLSearchParams({ code: d.userCode, account: "frank" }) });
      expect(res.status).toBe(410);
      const p = await fetch(`${short.url}/api/v1/auth/cli/poll`, { method: "POST", body: JSON.stringify({ deviceCode: d.deviceCode }) });
      expect(await p.json()).toEqual({ status: "expired" });
    } finally {
      await short.stop();
    }
  });

  test("poll needs a device code", async () => {
    expect((await fetch(`${site.url}/api/v1/auth/cli/poll`, { method: "POST", body: "{}" })).status).toBe(400);
    expect((await fetch(`${site.url}/api/v1/auth/cli/poll`, { method: "POST", body: "nope" })).status).toBe(400);
  });

  test("tokens and device codes are stored only as digests", async () => {
    const d = await device();
    await approveDeviceCode(site.url, d.userCode, "grace");
    const issued = (await poll(d.deviceCode)).body.token as string;
    const files = readdirSync(site.dataDir).filter((f) => f.startsWith("devsite.sqlite"));
    const stored = files.map((f) => readFileSync(join(site.dataDir, f)).toString("latin1")).join("");
    expect(stored).toContain("grace");
    for (const secret of [issued, token, d.deviceCode]) expect(stored).not.toContain(secret);
  });
});

describe("download area", () => {
  test("serves latest.json and the executable it names", async () => {
    const meta: any = await (await fetch(`${site.url}/download/latest.json`)).json();
    expect(meta.version).toBe("1.2.0");
    expect(await (await fetch(site.url + meta.exeDownloadPath)).text()).toBe("MZ fake executable");
  });

  test.each(["/download/missing.exe", "/download/..%2Flatest.json", "/download/.hidden", "/download/a%2Fb"])("%s is 404", async (path) => {
    const res = await fetch(site.url + path);
    expect(res.status).toBe(404);
  });

  test("a site without a download folder answers 404", async () => {
    const bare = await startTestDevsite();
    try {
      expect((await fetch(`${bare.url}/download/latest.json`)).status).toBe(404);
    } finally {
      await bare.stop();
    }
  });
});

test("data survives a restart", async () => {
  const dataDir = mkdtempSync(join(tmpdir(), "vun-devsite-keep-"));
  const first = await startTestDevsite({ dataDir });
  const t = await loginToken(first.url, "heidi");
  await publishFixture(first.url, t, { name: "kept-pkg", version: "1.0.0" });
  await first.stop();
  const second = await startTestDevsite({ dataDir });
  try {
    expect(await (await fetch(`${second.url}/vun/v1/whoami`, { headers: auth(t) })).json()).toEqual({ username: "heidi" });
    expect((await fetch(`${second.url}/npm/kept-pkg`)).status).toBe(200);
  } finally {
    await second.stop();
  }
});
