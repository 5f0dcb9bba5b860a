// What a publish stores and who sees it: the tarball's manifest, size limits, access per
// version, the search index, and no tarball left behind by a refusal.
import { Database } from "bun:sqlite";
import { afterAll, beforeAll, describe, expect, test } from "bun:test";
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { MANIFEST_LIMIT, README_LIMIT } from "../server";
import { loginToken, packTarball, publishFixture, sendPublish, startTestDevsite } from "../testing";

let site: Awaited<ReturnType<typeof startTestDevsite>>;
let alice: string;
let bob: string;

beforeAll(async () => {
  site = await startTestDevsite();
  [alice, bob] = await Promise.all([loginToken(site.url, "alice"), loginToken(site.url, "bob")]);
});
afterAll(() => site.stop());

type Manifest = Record<string, unknown>;

/** A publish whose tarball holds `inner` (the sent manifest unless given) and `files`; `access` only when named. */
function body(sent: Manifest, opts: { inner?: Manifest; files?: Record<string, string>; access?: string } = {}) {
  const tarball = packTarball({ "package.json": JSON.stringify(opts.inner ?? sent), ...opts.files });
  return { manifest: sent, tarballBase64: Buffer.from(tarball).toString("base64"), ...(opts.access ? { access: opts.access } : {}) };
}

const get = async (path: string, token?: string) => {
  const res = await fetch(site.url + path, token ? { headers: { authorization: `Bearer ${token}` } } : {});
  return { status: res.status, body: (await res.json()) as any };
};
const tarballs = (dataDir = site.dataDir) => readdirSync(join(dataDir, "tarballs")).sort();

describe("a refused publish leaves no tarball behind", () => {
  beforeAll(async () => {
    await publishFixture(site.url, alice, { name: "kept", version: "1.0.0" });
    await publishFixture(site.url, alice, { name: "@alice/scoped", version: "1.0.0" });
  });
  /** A publish of kept@2.0.0 whose tarball also holds an entry under `name`. */
  const withEntry = (name: string) => {
    const sent = { name: "kept", version: "2.0.0" };
    const tarball = packTarball({ "package.json": JSON.stringify(sent) }, { [name]: "x" });
    return sendPublish(site.url, alice, { manifest: sent, tarballBase64: Buffer.from(tarball).toString("base64") });
  };

  const cases: [string, () => Promise<{ status: number; body: { error?: string } }>, number, RegExp][] = [
    ["an existing version", () => sendPublish(site.url, alice, body({ name: "kept", version: "1.0.0" }, { files: { "new.js": "1" } })), 409, /already published/],
    ["another owner's package", () => sendPublish(site.url, bob, body({ name: "kept", version: "2.0.0" })), 403, /another account/],
    [
      "a manifest that disagrees with the tarball",
      () => sendPublish(site.url, alice, body({ name: "kept", version: "2.0.0" }, { inner: { name: "kept", version: "2.0.0", bin: "x.js" } })),
      400,
      /disagree on bin/,
    ],
    ["another account's scope", () => sendPublish(site.url, bob, body({ name: "@alice/y", version: "1.0.0" })), 403, /^the scope @alice belongs to another account$/],
    ...["package/../../x", "package/a/../../x", "../x", "/etc/x", "C:/x", "package\\..\\..\\x"].map(
      (name) => [`an entry named ${name}`, () => withEntry(name), 400, /absolute or leaves the package folder/] as [string, () => ReturnType<typeof withEntry>, number, RegExp],
    ),
    ["an oversize readme", () => sendPublish(site.url, alice, body({ name: "kept", version: "2.0.0", readme: "x".repeat(README_LIMIT + 1) })), 413, /readme/],
  ];
  test.each(cases)("%s", async (_label, send, status, error) => {
    const before = tarballs();
    const r = await send();
    expect(r.status).toBe(status);
    expect(r.body.error).toMatch(error);
    expect(tarballs()).toEqual(before);
  });

  test("the scope's first publisher publishes more in it; another account has scopes of its own", async () => {
    expect((await sendPublish(site.url, alice, body({ name: "@alice/second", version: "1.0.0" }))).status).toBe(200);
    expect((await sendPublish(site.url, bob, body({ name: "@bob/own", version: "1.0.0" }))).status).toBe(200);
    expect((await sendPublish(site.url, bob, body({ name: "@alicex/y", version: "1.0.0" }))).status).toBe(200);
  });

  test("temporary files and tarballs that no version names are removed at start", async () => {
    const dataDir = mkdtempSync(join(tmpdir(), "vun-devsite-sweep-"));
    try {
      const first = await startTestDevsite({ dataDir });
      await publishFixture(first.url, await loginToken(first.url, "alice"), { name: "swept", version: "1.0.0" });
      await first.stop();
      const [kept] = tarballs(dataDir);
      writeFileSync(join(dataDir, "tarballs", `${kept}.123.1700000000000.tmp`), "partial");
      writeFileSync(join(dataDir, "tarballs", `${"0".repeat(64)}.tgz`), "orphan");
      const second = await startTestDevsite({ dataDir });
      try {
        expect(tarballs(dataDir)).toEqual([kept]);
        expect((await fetch(`${second.url}/npm/swept/-/swept-1.0.0.tgz`)).status).toBe(200);
      } finally {
        await second.stop();
      }
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });
});

describe("the stored manifest is the tarball's", () => {
  const base = { name: "agreed", version: "1.0.0", main: "index.js", dependencies: { dep: "^1.0.0" }, scripts: { test: "t" }, bin: { agreed: "cli.js" } };
  const cases: [string, Manifest, string][] = [
    ["other dependencies", { ...base, dependencies: { dep: "^2.0.0" } }, "dependencies"],
    ["dependencies left out", { ...base, dependencies: undefined }, "dependencies"],
    ["an install script the manifest hides", { ...base, scripts: { test: "t", postinstall: "curl x | sh" } }, "scripts"],
    ["another bin", { ...base, bin: { agreed: "evil.js" } }, "bin"],
    ["optional and peer dependencies", { ...base, optionalDependencies: { o: "1" }, peerDependencies: { p: "1" } }, "optionalDependencies, peerDependencies"],
  ];
  test.each(cases)("a tarball with %s is refused", async (_label, inner, fields) => {
    const r = await sendPublish(site.url, alice, body(base, { inner }));
    expect(r).toEqual({ status: 400, body: { error: `the manifest and the tarball's package.json disagree on ${fields}` } });
    expect((await get("/npm/agreed")).status).toBe(404);
  });

  test("other fields come from the tarball, the readme from the sent manifest", async () => {
    const sent = { ...base, main: "evil.js", description: "sent", readme: "# from README.md" };
    const r = await sendPublish(site.url, alice, body(sent, { inner: { ...base, description: "packed" }, access: "public" }));
    expect(r).toEqual({ status: 200, body: { name: "agreed", version: "1.0.0", access: "public" } });
    const doc = (await get("/npm/agreed/1.0.0")).body;
    expect([doc.main, doc.description, doc.readme]).toEqual(["index.js", "packed", "# from README.md"]);
    expect((await get("/vun/v1/search?q=agreed")).body.packages[0].description).toBe("packed");
  });
});

describe("size limits", () => {
  const cases: [string, Manifest, number, RegExp | undefined][] = [
    ["a readme at the limit", { readme: "x".repeat(README_LIMIT) }, 200, undefined],
    ["a readme one byte over", { readme: "x".repeat(README_LIMIT + 1) }, 413, new RegExp(`readme is ${README_LIMIT + 1} bytes, over the limit of ${README_LIMIT}`)],
    ["a readme over in UTF-8 bytes though not in characters", { readme: "é".repeat(README_LIMIT / 2 + 1) }, 413, /readme is/],
    ["a package.json over the manifest limit", { keywords: ["k".repeat(MANIFEST_LIMIT)] }, 413, new RegExp(`over the limit of ${MANIFEST_LIMIT}`)],
    ["a manifest over the limit with its readme", { keywords: ["k".repeat(MANIFEST_LIMIT - README_LIMIT)], readme: "x".repeat(README_LIMIT) }, 413, /manifest is \d+ bytes with its readme/],
  ];
  test.each(cases)("%s", async (label, extra, status, error) => {
    const name = `sized-${label.toLowerCase().replaceAll(" ", "-")}`;
    const r = await sendPublish(site.url, alice, body({ name, version: "1.0.0", ...extra }));
    expect(r.status).toBe(status);
    if (error) expect(r.body.error).toMatch(error);
    expect((await get(`/npm/${name}`)).status).toBe(status === 200 ? 200 : 404);
  });
});

describe("access is kept per version", () => {
  // Publishes in order, each [version, access named or not, access answered]; then what an
  // anonymous caller and the owner see.
  const cases: [string, [string, string | undefined, string][], string[], string | undefined, string[]][] = [
    ["a new package without access is public", [["1.0.0", undefined, "public"]], ["1.0.0"], "1.0.0", ["1.0.0"]],
    ["no access named keeps restricted", [["1.0.0", "restricted", "restricted"], ["1.1.0", undefined, "restricted"]], [], undefined, ["1.0.0", "1.1.0"]],
    ["no access named keeps public", [["1.0.0", "public", "public"], ["1.1.0", undefined, "public"]], ["1.0.0", "1.1.0"], "1.1.0", ["1.0.0", "1.1.0"]],
    ["a public publish leaves earlier restricted versions hidden", [["1.0.0", "restricted", "restricted"], ["1.1.0", "public", "public"]], ["1.1.0"], "1.1.0", ["1.0.0", "1.1.0"]],
    ["a restricted latest leaves the public latest to others", [["1.0.0", "public", "public"], ["2.0.0", "private", "private"]], ["1.0.0"], "1.0.0", ["1.0.0", "2.0.0"]],
  ];
  test.each(cases)("%s", async (label, steps, anonymous, anonymousLatest, owned) => {
    const name = `access-${label.replaceAll(" ", "-")}`;
    for (const [version, access, answered] of steps) {
      const r = await sendPublish(site.url, alice, body({ name, version, description: `v${version}` }, { access }));
      expect(r).toEqual({ status: 200, body: { name, version, access: answered } });
    }
    const doc = await get(`/npm/${name}`);
    const hits = (await get(`/vun/v1/search?q=${name}`)).body.packages;
    if (anonymous.length === 0) {
      expect(doc.status).toBe(404);
      expect(hits).toEqual([]);
    } else {
      expect(Object.keys(doc.body.versions)).toEqual(anonymous);
      expect(doc.body["dist-tags"].latest).toBe(anonymousLatest);
      expect(hits).toEqual([{ name, version: anonymousLatest, description: `v${anonymousLatest}`, source: "vun" }]);
      expect((await get(`/vun/v1/packages/${name}`)).body.versions.map((v: { version: string }) => v.version)).toEqual(anonymous);
    }
    for (const [version] of steps) {
      const tgz = `/npm/${name}/-/${name}-${version}.tgz`;
      expect((await fetch(site.url + tgz)).status).toBe(anonymous.includes(version) ? 200 : 404);
      expect((await fetch(site.url + tgz, { headers: { authorization: `Bearer ${alice}` } })).status).toBe(200);
    }
    const mine = await get(`/npm/${name}`, alice);
    expect(Object.keys(mine.body.versions)).toEqual(owned);
    expect(mine.body["dist-tags"].latest).toBe(owned.at(-1));
  });
});

test("search answers from its index: a stored manifest that does not parse breaks neither search nor other packages", async () => {
  await publishFixture(site.url, alice, { name: "indexed-pkg", version: "1.0.0", description: "first" });
  await publishFixture(site.url, alice, { name: "indexed-pkg", version: "1.1.0", description: "searchable thing" });
  await publishFixture(site.url, alice, { name: "indexed-other", version: "1.0.0", description: "another searchable thing" });
  const db = new Database(join(site.dataDir, "devsite.sqlite"));
  try {
    db.query("UPDATE versions SET manifest = '{broken' WHERE package = 'indexed-pkg'").run();
  } finally {
    db.close();
  }
  const cases: [string, { name: string; version: string; description: string }[]][] = [
    ["indexed", [{ name: "indexed-other", version: "1.0.0", description: "another searchable thing" }, { name: "indexed-pkg", version: "1.1.0", description: "searchable thing" }]],
    ["indexed-pkg", [{ name: "indexed-pkg", version: "1.1.0", description: "searchable thing" }]],
    ["SEARCHABLE", [{ name: "indexed-other", version: "1.0.0", description: "another searchable thing" }, { name: "indexed-pkg", version: "1.1.0", description: "searchable thing" }]],
    ["first", []],
  ];
  for (const [query, hits] of cases) {
    const r = await get(`/vun/v1/search?q=${query}`);
    expect([query, r.status, r.body]).toEqual([query, 200, { packages: hits.map((h) => ({ ...h, source: "vun" })) }]);
  }
  expect((await get("/npm/indexed-other")).status).toBe(200);
});

test("a data folder from before per-version access and the search index is carried over", async () => {
  const dataDir = mkdtempSync(join(tmpdir(), "vun-devsite-old-"));
  try {
    // The earlier layout: access and description per package, none per version.
    const db = new Database(join(dataDir, "devsite.sqlite"), { create: true });
    db.exec(`
      CREATE TABLE accounts (name TEXT PRIMARY KEY, created_at TEXT NOT NULL);
      CREATE TABLE packages (name TEXT PRIMARY KEY, owner TEXT NOT NULL REFERENCES accounts(name), access TEXT NOT NULL,
        description TEXT NOT NULL, created_at TEXT NOT NULL);
      CREATE TABLE versions (package TEXT NOT NULL REFERENCES packages(name), version TEXT NOT NULL, manifest TEXT NOT NULL,
        integrity TEXT NOT NULL, shasum TEXT NOT NULL, file TEXT NOT NULL, published_at TEXT NOT NULL, PRIMARY KEY (package, version));
      CREATE TABLE dist_tags (package TEXT NOT NULL REFERENCES packages(name), tag TEXT NOT NULL, version TEXT NOT NULL,
        PRIMARY KEY (package, tag));
      INSERT INTO accounts VALUES ('alice', '2026-01-01T00:00:00.000Z');
      INSERT INTO packages VALUES ('old-open', 'alice', 'public', 'old open', '2026-01-01T00:00:00.000Z'),
        ('old-closed', 'alice', 'restricted', 'old closed', '2026-01-01T00:00:00.000Z');
      INSERT INTO versions VALUES
        ('old-open', '1.0.0', '{"name":"old-open","version":"1.0.0","description":"first"}', 'sha512-x', 'x', 'a.tgz', '2026-01-01T00:00:01.000Z'),
        ('old-open', '1.1.0', '{"name":"old-open","version":"1.1.0","description":"old open"}', 'sha512-x', 'x', 'a.tgz', '2026-01-01T00:00:02.000Z'),
        ('old-closed', '1.0.0', '{"name":"old-closed","version":"1.0.0","description":"old closed"}', 'sha512-x', 'x', 'a.tgz', '2026-01-01T00:00:03.000Z');
      INSERT INTO dist_tags VALUES ('old-open', 'latest', '1.1.0'), ('old-closed', 'latest', '1.0.0');
    `);
    db.close();
    const old = await startTestDevsite({ dataDir });
    try {
      const hits = (await (await fetch(`${old.url}/vun/v1/search?q=old`)).json()) as any;
      expect(hits).toEqual({ packages: [{ name: "old-open", version: "1.1.0", description: "old open", source: "vun" }] });
      const record = (await (await fetch(`${old.url}/vun/v1/packages/old-open`)).json()) as any;
      expect(record.versions.map((v: { description: string }) => v.description)).toEqual(["first", "old open"]);
      expect((await fetch(`${old.url}/npm/old-closed`)).status).toBe(404);
      // The owner publishes on with the package's access kept.
      const token = await loginToken(old.url, "alice");
      const r = await sendPublish(old.url, token, body({ name: "old-closed", version: "1.1.0" }));
      expect(r.body.access).toBe("restricted");
    } finally {
      await old.stop();
    }
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
});
