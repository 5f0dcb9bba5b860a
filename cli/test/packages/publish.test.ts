import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "bun:test";
import { chmod, mkdir, readdir, readFile, symlink, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { entries } from "tar/core";
import { packEntries, packTarball, readLocalReadme, shouldPackPath } from "../../src/packages/publish";
import { makeSandbox, runCli, type Sandbox } from "../support";

test.each([
  ["", true],
  [".", true],
  ["./", true],
  ["./index.js", true],
  ["lib/a.js", true],
  ["node_modules", false],
  ["./node_modules/x/index.js", false],
  ["packages/a/node_modules/b", false],
  [".git", false],
  ["./.git/config", false],
  [".github/workflows/ci.yml", false],
  [".gitignore", false],
  ["docs/.gitkeep", true],
  ["old-1.0.0.tgz", false],
  ["dist/x.tgz", false],
  ["vun-lock.yaml", false],
  ["bun.lock", false],
  ["bun.lockb", false],
  ["./bunfig.toml", false],
  ["sub/bun.lock", true],
  ["dist\\lib\\a.js", true],
  ["sub\\node_modules\\x", false],
  [".npmrc", false],
  ["sub/.npmrc", false],
  [".env", false],
  [".env.local", false],
  ["config/.env.production", false],
  [".environment.js", true],
  ["src/env.ts", true],
])("shouldPackPath(%p) = %p", (path, expected) => {
  expect(shouldPackPath(path)).toBe(expected);
});

test.each([
  [".env", [".env"], true],
  ["./.env.example", [".env.example"], true],
  ["config\\.env", ["config/.env"], true],
  [".env.local", [".env"], false],
  ["config/.env", ["config"], false],
  [".npmrc", [".npmrc"], false],
])("shouldPackPath(%p) with files %j = %p", (path, named, expected) => {
  expect(shouldPackPath(path, named)).toBe(expected);
});

interface Listed {
  path: string;
  type: string;
  mode: number;
  uid?: number;
  mtime?: Date;
  text?: string;
}

async function listArchive(base64: string): Promise<Listed[]> {
  const out: Listed[] = [];
  for await (const entry of entries(Buffer.from(base64, "base64"))) {
    const item: Listed = { path: entry.path, type: entry.type, mode: entry.mode ?? -1, uid: entry.uid, mtime: entry.mtime };
    if (entry.path === "package/package.json") item.text = await entry.text();
    out.push(item);
  }
  return out;
}

describe("packing a project", () => {
  let sb: Sandbox;
  beforeEach(async () => {
    sb = await makeSandbox();
  });
  afterEach(() => sb.cleanup());

  const files = async (tree: Record<string, string>) => {
    for (const [rel, content] of Object.entries(tree)) {
      await mkdir(dirname(join(sb.project, rel)), { recursive: true });
      await writeFile(join(sb.project, rel), content);
    }
  };

  test("without files: everything but dependencies, git data, archives and top-level lockfiles", async () => {
    await files({
      "package.json": JSON.stringify({ name: "@acme/tool", version: "1.0.0", readme: "  " }),
      "index.js": "module.exports = 1;\n",
      "bin/cli.js": "#!/usr/bin/env node\n",
      "README.md": "# Tool\n",
      ".git/config": "[core]\n",
      ".github/workflows/ci.yml": "on: push\n",
      ".gitignore": "node_modules\n",
      "node_modules/dep/index.js": "x",
      "sub/node_modules/dep/index.js": "x",
      "sub/bun.lock": "{}",
      "bun.lock": "{}",
      "bun.lockb": "x",
      "vun-lock.yaml": "lockfileVersion: 1\n",
      "bunfig.toml": "[install]\n",
      "old-0.9.0.tgz": "x",
      ".npmrc": "//other.test/:_authToken=OTHER-SECRET\n",
      ".env": "API_KEY=1\n",
      ".env.local": "API_KEY=2\n",
      "sub/.npmrc": "x",
    });
    await chmod(join(sb.project, "bin/cli.js"), 0o775);
    await chmod(join(sb.project, "index.js"), 0o664);
    const { manifest, tarballBase64 } = await packTarball(sb.project);
    const listed = await listArchive(tarballBase64);
    expect(listed.map((e) => e.path).sort()).toEqual([
      "package/",
      "package/.keep",
      "package/README.md",
      "package/bin/",
      "package/bin/cli.js",
      "package/index.js",
      "package/package.json",
      "package/sub/",
      "package/sub/bun.lock",
    ]);
    const mode = (path: string) => listed.find((e) => e.path === path)!.mode;
    expect(mode("package/bin/cli.js")).toBe(0o755);
    expect(mode("package/index.js")).toBe(0o644);
    expect(mode("package/bin/")).toBe(0o755);
    for (const e of listed) {
      expect(e.uid ?? 0).toBe(0);
      if (e.type === "Directory") expect(e.mtime).toBeUndefined();
      else expect(e.mtime).toBeInstanceOf(Date);
    }
    // The readme goes into the manifest that is sent; the archive keeps the file as it is.
    expect(manifest.readme).toBe("# Tool\n");
    expect(JSON.parse(listed.find((e) => e.path === "package/package.json")!.text!).readme).toBe("  ");
    expect((await readdir(sb.project)).filter((n) => n.startsWith(".vun-pack-"))).toEqual([]);
    expect(Buffer.from(tarballBase64, "base64")[9]).toBe(255);
  });

  test("with files: the manifest, the named paths that exist, and readme and licence", async () => {
    await files({
      "package.json": JSON.stringify({ name: "tool", version: "1.0.0", files: ["dist", " lib/a.js ", "missing.js", "", 7, "dist"] }),
      "dist/index.js": "x",
      "dist/deep/x.js": "x",
      "lib/a.js": "x",
      "lib/b.js": "not named",
      "other.js": "not named",
      "README.md": "# r\n",
      LICENSE: "MIT\n",
    });
    expect(await packEntries(sb.project, JSON.parse(await readFile(join(sb.project, "package.json"), "utf8")))).toEqual([
      "package.json",
      "dist",
      "lib/a.js",
      "README.md",
      "LICENSE",
    ]);
    const listed = await listArchive((await packTarball(sb.project)).tarballBase64);
    expect(listed[0]!.path).toBe("package/package.json");
    expect(listed.map((e) => e.path).sort()).toEqual([
      "package/LICENSE",
      "package/README.md",
      "package/dist/",
      "package/dist/deep/",
      "package/dist/deep/x.js",
      "package/dist/index.js",
      "package/lib/a.js",
      "package/package.json",
    ]);
  });

  test("with files: an environment file goes in only when named; .npmrc never", async () => {
    await files({
      "package.json": JSON.stringify({ name: "tool", version: "1.0.0", files: ["conf", ".env.example", ".npmrc"] }),
      "conf/.env": "x",
      "conf/app.json": "{}",
      ".env.example": "API_KEY=\n",
      ".env": "API_KEY=1\n",
      ".npmrc": "//other.test/:_authToken=OTHER-SECRET\n",
    });
    const listed = await listArchive((await packTarball(sb.project)).tarballBase64);
    expect(listed.map((e) => e.path).sort()).toEqual(["package/.env.example", "package/conf/", "package/conf/app.json", "package/package.json"]);
  });

  test("files naming only missing paths: the manifest and the extras that exist", async () => {
    await files({ "package.json": JSON.stringify({ name: "tool", version: "1.0.0", files: ["gone"] }), "LICENSE.md": "x", "a.js": "x" });
    const listed = await listArchive((await packTarball(sb.project)).tarballBase64);
    expect(listed.map((e) => e.path)).toEqual(["package/package.json", "package/LICENSE.md"]);
  });

  test.each([
    ["../../x", "is outside the project"],
    ["a/../../x", "is outside the project"],
    ["..\\x", "is outside the project"],
    ["/etc/passwd", "is outside the project"],
    ["\\x", "is outside the project"],
    ["C:/x", "is outside the project"],
    ["out/secret.txt", "goes through a symbolic link out of the project"],
    ["out/../../x", "is outside the project"],
  ])("files entry %p is refused", async (entry, problem) => {
    await files({ "package.json": JSON.stringify({ name: "tool", version: "1.0.0", files: ["index.js", entry] }), "index.js": "x" });
    await files({ "../secret/secret.txt": "s3cret" });
    await symlink(join(sb.root, "secret"), join(sb.project, "out"));
    const failure = packTarball(sb.project);
    await expect(failure).rejects.toThrow(`package.json "files" entry ${JSON.stringify(entry)} ${problem}`);
  });

  test("a link that leaves the project is never read through: not as the readme, not as a packed file", async () => {
    await files({
      "package.json": JSON.stringify({ name: "tool", version: "1.0.0" }),
      "../secret/id_rsa": "PRIVATE KEY",
      "../secret/README": "outside readme",
      "docs/guide.md": "# inside\n",
      "readme.txt": "the project's own\n",
    });
    await symlink(join(sb.root, "secret", "id_rsa"), join(sb.project, "README.md"));
    await symlink(join(sb.root, "secret"), join(sb.project, "out"));
    await symlink("docs/guide.md", join(sb.project, "readme.md")); // a link inside the project is fine
    expect(await readLocalReadme(sb.project)).toBe("# inside\n");
    const { manifest, tarballBase64 } = await packTarball(sb.project);
    expect(manifest.readme).toBe("# inside\n");
    const archive = Buffer.from(tarballBase64, "base64");
    const listed = await listArchive(tarballBase64);
    expect(listed.find((e) => e.path === "package/README.md")?.type).toBe("SymbolicLink");
    expect(listed.find((e) => e.path === "package/out")?.type).toBe("SymbolicLink");
    expect(listed.some((e) => e.path.startsWith("package/out/"))).toBe(false);
    const { gunzipSync } = await import("node:zlib");
    expect(gunzipSync(archive).includes("PRIVATE KEY")).toBe(false);
  });

  test("readme candidates in order; blank ones do not count", async () => {
    expect(await readLocalReadme(sb.project)).toBe("");
    await files({ "README.md": "  \n\t", "readme.txt": " text readme \n" });
    expect(await readLocalReadme(sb.project)).toBe(" text readme \n");
    await files({ README: "plain\n" });
    expect(await readLocalReadme(sb.project)).toBe("plain\n");
  });
});

describe("vun publish", () => {
  let sb: Sandbox;
  let server: ReturnType<typeof Bun.serve>;
  const received: { body: any; auth: string | null }[] = [];
  beforeAll(() => {
    server = Bun.serve({
      port: 0,
      hostname: "127.0.0.1",
      async fetch(req) {
        const url = new URL(req.url);
        if (req.method === "PUT" && url.pathname === "/vun/v1/publish") {
          const body = (await req.json()) as any;
          received.push({ body, auth: req.headers.get("authorization") });
          if (body.manifest.name === "taken") return new Response('{"error":"owned by another account"}', { status: 403 });
          return Response.json({ name: body.manifest.name, version: body.manifest.version, access: body.access });
        }
        return new Response("unexpected", { status: 418 });
      },
    });
  });
  afterAll(() => server.stop(true));
  beforeEach(async () => {
    sb = await makeSandbox();
    received.length = 0;
  });
  afterEach(() => sb.cleanup());

  const publish = (args: string[], env: Record<string, string> = {}) =>
    runCli(["publish", ...args], { cwd: sb.project, env: { ...sb.env, VUN_REGISTRY: `http://127.0.0.1:${server.port}`, ...env } });

  test("the CLI's own package is sent as vun while the archive keeps the scoped name", async () => {
    await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "@quarn-it/vun", version: "1.2.3" }));
    const r = await publish([], { VUN_TOKEN: "tok-1" });
    expect(r.stderr).toBe("");
    expect(r.stdout).toBe("Published vun@1.2.3 (public)\n");
    expect(r.code).toBe(0);
    const [{ body, auth }] = received;
    expect(auth).toBe("Bearer tok-1");
    expect(body.manifest.name).toBe("vun");
    expect(body.access).toBe("public");
    const listed = await listArchive(body.tarballBase64);
    expect(JSON.parse(listed.find((e) => e.path === "package/package.json")!.text!).name).toBe("@quarn-it/vun");
  });

  test("--access is sent unchanged; a refusal ends with the service's answer", async () => {
    await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "mine", version: "0.1.0" }));
    const ok = await publish(["--access", "restricted"]);
    expect(ok.stdout).toBe("Published mine@0.1.0 (restricted)\n");
    expect(received[0]!.body.access).toBe("restricted");
    expect(received[0]!.auth).toBeNull();

    await writeFile(join(sb.project, "package.json"), JSON.stringify({ name: "taken", version: "0.1.0" }));
    const refused = await publish([]);
    expect(refused.code).toBe(1);
    expect(refused.stderr).toBe('publish failed (403): {"error":"owned by another account"}\n');
  });

  test.each([["null"], ["[1]"], ['"text"']])("a package.json holding %s says so; nothing sent", async (content) => {
    await writeFile(join(sb.project, "package.json"), content);
    const r = await publish([]);
    expect(r).toEqual({ code: 1, stdout: "", stderr: `${join(sb.project, "package.json")} must hold a JSON object (a package manifest)\n` });
    expect(received).toEqual([]);
  });

  test("a manifest that begins with a byte order mark is published", async () => {
    await writeFile(join(sb.project, "package.json"), '\uFEFF{"name": "bom", "version": "1.0.0"}');
    expect((await publish([])).stdout).toBe("Published bom@1.0.0 (public)\n");
  });

  test("no package.json: the read error, exit 1, nothing sent", async () => {
    const r = await publish([]);
    expect(r.code).toBe(1);
    expect(r.stderr).toContain("package.json");
    expect(received).toEqual([]);
  });
});
