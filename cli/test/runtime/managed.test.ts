import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "bun:test";
import { createHash } from "node:crypto";
import { lstat, mkdir, mkdtemp, readdir, readFile, rm, stat, symlink, utimes, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  assetForPlatform,
  ensureBunShim,
  ensureRuntime,
  expandArchiveScript,
  extractZip,
  psQuote,
  releaseUrl,
  resolveRuntime,
  runtimeRootFor,
  upgradeManagedRuntime,
  withRuntimeOnPath,
  wrapperScript,
} from "../../src/runtime/managed";
import { SETTINGS } from "../../src/settings";
import { buildTestBundle, makeSandbox, runCli, type Sandbox, saveEnv, skipUpdateCheck } from "../support";

/** A zip archive (stored entries) with the given files; names ending in "/" are folders. */
function makeZip(files: Record<string, string>): Uint8Array {
  const local: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  let offset = 0;
  const enc = new TextEncoder();
  for (const [name, content] of Object.entries(files)) {
    const nameBytes = enc.encode(name);
    const data = enc.encode(content);
    const crc = Bun.hash.crc32(data);
    const dir = name.endsWith("/");
    const head = new DataView(new ArrayBuffer(30));
    head.setUint32(0, 0x04034b50, true);
    head.setUint16(4, 20, true);
    head.setUint32(14, crc, true);
    head.setUint32(18, data.length, true);
    head.setUint32(22, data.length, true);
    head.setUint16(26, nameBytes.length, true);
    local.push(new Uint8Array(head.buffer), nameBytes, data);
    const cd = new DataView(new ArrayBuffer(46));
    cd.setUint32(0, 0x02014b50, true);
    cd.setUint16(4, 0x0314, true); // made by unix
    cd.setUint16(6, 20, true);
    cd.setUint32(16, crc, true);
    cd.setUint32(20, data.length, true);
    cd.setUint32(24, data.length, true);
    cd.setUint16(28, nameBytes.length, true);
    cd.setUint32(38, ((dir ? 0o40755 : 0o100755) << 16) >>> 0, true);
    cd.setUint32(42, offset, true);
    central.push(new Uint8Array(cd.buffer), nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const cdSize = central.reduce((n, part) => n + part.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, Object.keys(files).length, true);
  end.setUint16(10, Object.keys(files).length, true);
  end.setUint32(12, cdSize, true);
  end.setUint32(16, offset, true);
  return new Uint8Array(Buffer.concat([...local, ...central, new Uint8Array(end.buffer)]));
}

const sha256 = (data: Uint8Array) => createHash("sha256").update(data).digest("hex");

describe("pure helpers", () => {
  test.each([
    ["win32", "x64", "bun-windows-x64.zip"],
    ["win32", "arm64", "bun-windows-aarch64.zip"],
    ["darwin", "x64", "bun-darwin-x64.zip"],
    ["darwin", "arm64", "bun-darwin-aarch64.zip"],
    ["linux", "x64", "bun-linux-x64.zip"],
    ["linux", "arm64", "bun-linux-aarch64.zip"],
    ["freebsd", "ia32", "bun-linux-x64.zip"],
  ])("asset for %s/%s is %s", (platform, arch, asset) => {
    expect(assetForPlatform(platform, arch)).toBe(asset);
  });

  test.each([
    ["win32", { LOCALAPPDATA: "D:\\Local" }, "C:\\Users\\u", "D:\\Local\\Programs\\VUN\\runtime"],
    ["win32", { LOCALAPPDATA: "" }, "C:\\Users\\u", "C:\\Users\\u\\AppData\\Local\\Programs\\VUN\\runtime"],
    ["win32", { VUN_RUNTIME_DIR: "E:\\rt", LOCALAPPDATA: "D:\\Local" }, "C:\\Users\\u", "E:\\rt"],
    ["linux", { LOCALAPPDATA: "/x" }, "/home/u", "/home/u/.vun/runtime"],
    ["darwin", { VUN_RUNTIME_DIR: "" }, "/Users/u", "/Users/u/.vun/runtime"],
  ])("runtime root on %s with %j", (platform, env, home, expected) => {
    expect(runtimeRootFor(platform, env, home)).toBe(expected);
  });

  test("release address", () => {
    expect(releaseUrl("bun-linux-x64.zip")).toBe(
      "https://github.com/oven-sh/bun/releases/download/bun-v1.3.12/bun-linux-x64.zip",
    );
  });

  test("wrapper script quotes single quotes", () => {
    expect(wrapperScript("/opt/it's/vun-runtime")).toBe("#!/bin/sh\nexec '/opt/it'\\''s/vun-runtime' \"$@\"\n");
  });

  test.each([
    ["C:\\Users\\x\\a.zip", "'C:\\Users\\x\\a.zip'"],
    ["C:\\Users\\O'Brien", "'C:\\Users\\O''Brien'"],
    ["a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"],
    ["$(calc)`\"", "'$(calc)`\"'"],
  ])("PowerShell quoting of %p", (text, quoted) => {
    expect(psQuote(text)).toBe(quoted);
  });

  test("the expansion script", () => {
    expect(expandArchiveScript("C:\\T\\O'B\\bun.zip", "C:\\T\\out")).toBe(
      "\n$ErrorActionPreference = 'Stop'\nExpand-Archive -LiteralPath 'C:\\T\\O''B\\bun.zip' -DestinationPath 'C:\\T\\out' -Force",
    );
  });

  test.each([
    ["shim beside the runtime, path already holding the folder twice", "/rt/bin/vun-runtime", "/rt/bin", "/usr/bin:/rt/bin:/rt/bin/:/bin", "/rt/bin:/usr/bin:/bin"],
    ["shim in the fallback folder", "/rt/bin/vun-runtime", "/rt/shims", "/rt/bin:/usr/bin", "/rt/shims:/rt/bin:/usr/bin"],
    ["no shim, empty parts dropped", "/rt/bin/vun-runtime", null, "::/usr/bin::/usr/bin/../bin", "/rt/bin:/usr/bin"],
  ])("search path: %s", (_what, bin, shimDir, path, expected) => {
    const env = withRuntimeOnPath(bin, { PATH: path, KEEP: "1" }, shimDir);
    expect(env.PATH).toBe(expected);
    expect(env.Path).toBe(expected);
    expect(env.KEEP).toBe("1");
  });

  test("search path falls back to Path, then the process's own", () => {
    expect(withRuntimeOnPath("/r/b", { Path: "/x" }, null).PATH).toBe("/r:/x");
    expect(withRuntimeOnPath("/r/b", {}, null).PATH).toBe(["/r", ...(process.env.PATH ?? "").split(":").filter(Boolean)].filter((p, i, all) => all.indexOf(p) === i).join(":"));
  });
});

describe("shim", () => {
  let dir: string;
  const restoreEnv = saveEnv("VUN_RUNTIME_DIR");
  beforeEach(async () => {
    dir = await mkdtemp(join(tmpdir(), "vun-shim-"));
    process.env.VUN_RUNTIME_DIR = join(dir, "root");
  });
  afterEach(async () => {
    restoreEnv();
    await rm(dir, { recursive: true, force: true });
  });

  test("a hard link beside the runtime; a matching one is left alone, another size replaced", async () => {
    const root = join(dir, "root");
    await mkdir(root);
    const bin = join(root, "vun-runtime");
    await writeFile(bin, "x".repeat(5000), { mode: 0o755 });
    expect(await ensureBunShim(bin)).toBe(root);
    const shim = join(root, "bun");
    expect((await stat(shim)).ino).toBe((await stat(bin)).ino);

    await rm(shim);
    await writeFile(shim, "y".repeat(5000));
    const t = (await stat(bin)).mtime;
    await utimes(shim, t, t);
    await ensureBunShim(bin);
    expect(await readFile(shim, "utf8")).toBe("y".repeat(5000)); // same size and time: kept

    await writeFile(shim, "z".repeat(6000));
    await ensureBunShim(bin);
    expect((await stat(shim)).ino).toBe((await stat(bin)).ino);
  });

  test("beside a runtime outside the runtime root, the user's own bun is never replaced", async () => {
    const bin = join(dir, "vun-runtime");
    await writeFile(bin, "x".repeat(5000), { mode: 0o755 });
    const fallback = join(dir, "root", "shims");
    for (const [what, make] of [
      ["another program", () => writeFile(join(dir, "bun"), "u".repeat(6000))],
      ["a link to another program", () => symlink("/bin/true", join(dir, "bun"))],
      ["a dangling link", () => symlink(join(dir, "missing"), join(dir, "bun"))],
    ] as const) {
      await rm(join(dir, "bun"), { force: true });
      await make();
      const before = await lstat(join(dir, "bun"));
      expect(await ensureBunShim(bin), what).toBe(fallback);
      const after = await lstat(join(dir, "bun"));
      expect([after.ino, after.size, after.isSymbolicLink()], what).toEqual([before.ino, before.size, before.isSymbolicLink()]);
      expect((await stat(join(fallback, "bun"))).ino, what).toBe((await stat(bin)).ino);
    }
    await rm(join(dir, "bun"));
    expect(await ensureBunShim(bin)).toBe(dir); // no bun there: the shim goes beside the runtime
    expect((await stat(join(dir, "bun"))).ino).toBe((await stat(bin)).ino);
  });

  test("a small file (a wrapper script) is left alone off Windows", async () => {
    const bin = join(dir, "vun-runtime");
    await writeFile(bin, "x".repeat(5000));
    await writeFile(join(dir, "bun"), "#!/bin/sh\n");
    expect(await ensureBunShim(bin)).toBe(dir);
    expect(await readFile(join(dir, "bun"), "utf8")).toBe("#!/bin/sh\n");
  });

  test("a runtime named bun gets no shim", async () => {
    const bin = join(dir, "bun");
    await writeFile(bin, "x");
    expect(await ensureBunShim(bin)).toBe(dir);
    expect(await readdir(dir)).toEqual(["bun"]);
  });

  test("when the runtime's folder cannot take a shim, the fallback folder gets a wrapper across file systems", async () => {
    const other = await mkdtemp("/dev/shm/vun-shim-");
    try {
      const bin = join(other, "it's-vun-runtime");
      await writeFile(bin, "x".repeat(5000), { mode: 0o755 });
      await mkdir(join(other, "bun", "busy"), { recursive: true }); // a folder where the shim would go
      const fallback = join(dir, "root", "shims");
      expect(await ensureBunShim(bin)).toBe(fallback);
      const shim = join(fallback, "bun");
      expect(await readFile(shim, "utf8")).toBe(wrapperScript(bin));
      expect((await stat(shim)).mode & 0o777).toBe(0o755);
    } finally {
      await rm(other, { recursive: true, force: true });
    }
  });
});

describe("installing the managed runtime", () => {
  const BINARY = '#!/bin/sh\necho "fake Bun runtime $*"\nexit 4\n';
  const goodZip = makeZip({ "bun-linux-x64/": "", "bun-linux-x64/Deep/BUN.EXE": BINARY });
  const otherZip = makeZip({ "bun-linux-x64/bun": BINARY.replace("4", "5") });
  let serve: Uint8Array | undefined;
  let hits = 0;
  let server: ReturnType<typeof Bun.serve>;
  let bundle: string;
  let buildDir: string;
  let sb: Sandbox;
  let env: Record<string, string | undefined>;

  beforeAll(async () => {
    server = Bun.serve({
      port: 0,
      hostname: "127.0.0.1",
      fetch(req) {
        hits += 1;
        const path = new URL(req.url).pathname;
        if (req.headers.get("user-agent") !== "vun-runtime-installer") return new Response("who?", { status: 400 });
        if (path === "/moved/bun-v1.3.12/bun-linux-x64.zip") return Response.redirect("/rel/bun-v1.3.12/bun-linux-x64.zip", 302);
        if (path === "/rel/bun-v1.3.12/bun-linux-x64.zip" && serve) return new Response(serve);
        return new Response("not here", { status: 404 });
      },
    });
    buildDir = await mkdtemp(join(tmpdir(), "vun-bundle-"));
    bundle = await buildTestBundle(join(buildDir, "vun.mjs"), {
      runtimeReleaseBase: `http://127.0.0.1:${server.port}/moved`,
      runtimeAssetSHA256: { "bun-linux-x64.zip": sha256(goodZip) },
    });
  });
  afterAll(async () => {
    server.stop(true);
    await rm(buildDir, { recursive: true, force: true });
  });
  beforeEach(async () => {
    sb = await makeSandbox();
    await skipUpdateCheck(sb.home);
    await mkdir(join(sb.root, "tmp"));
    // no runtime from the environment or the search path: only the download can provide one
    env = { ...sb.env, VUN_RUNTIME: undefined, PATH: "/usr/bin:/bin", TMPDIR: join(sb.root, "tmp") };
    serve = goodZip;
    hits = 0;
  });
  afterEach(async () => {
    await sb.cleanup();
  });
  const root = () => join(sb.root, "runtime");
  const cli = (args: string[], extra: Record<string, string | undefined> = {}) =>
    runCli(args, { cwd: sb.project, env: { ...env, ...extra }, bundle });

  test("download, digest check, expansion with unzip, marker and shim; the next start downloads nothing", async () => {
    const r = await cli(["run", "app.js"]);
    expect(r).toEqual({ code: 4, stdout: "\r\x1B[2Kfake VUN runtime run app.js\n", stderr: "Installing VUN runtime…\n" });
    expect(await readFile(join(root(), "version"), "utf8")).toBe("1.3.12\n");
    const bin = await stat(join(root(), "vun-runtime"));
    expect(bin.mode & 0o777).toBe(0o755);
    expect((await stat(join(root(), "bun"))).ino).toBe(bin.ino);
    expect(await readdir(join(sb.root, "tmp"))).toEqual([]);
    const first = hits;
    const again = await cli(["test"]);
    expect(again).toEqual({ code: 4, stdout: "\r\x1B[2Kfake VUN runtime test\n", stderr: "" });
    expect(hits).toBe(first);
  });

  test.each([
    ["a marker with white space around it is current", " 1.3.12 \r\n\n", false],
    ["another version is stale", "1.3.11\n", true],
  ])("%s", async (_what, marker, downloads) => {
    await mkdir(root(), { recursive: true });
    await writeFile(join(root(), "vun-runtime"), '#!/bin/sh\necho "old $*"\n', { mode: 0o755 });
    await writeFile(join(root(), "version"), marker);
    const r = await cli(["x", "tool"], { VUN_RUNTIME: join(sb.root, "missing") });
    expect(r.stdout).toBe(downloads ? "\r\x1B[2Kfake VUN runtime x tool\n" : "\r\x1B[2Kold x tool\n");
    expect(hits > 0).toBe(downloads);
  });

  test("a digest mismatch installs nothing", async () => {
    serve = otherZip;
    const r = await cli(["run", "a"]);
    expect(r.code).toBe(1);
    expect(r.stderr).toStartWith("Installing VUN runtime…\nVUN runtime is not available (VUN runtime download for bun-linux-x64.zip failed its integrity check (sha256 ");
    expect(r.stderr).toEndWith("). Re-run the VUN installer or set VUN_RUNTIME.\n");
    expect(await Bun.file(join(root(), "vun-runtime")).exists()).toBe(false);
    expect(await Bun.file(join(root(), "version")).exists()).toBe(false);
    expect(await readdir(join(sb.root, "tmp"))).toEqual([]);
  });

  test("a missing asset: the exact message", async () => {
    serve = undefined;
    const r = await cli(["run", "a"]);
    expect(r).toEqual({
      code: 1,
      stdout: "",
      stderr:
        "Installing VUN runtime…\nVUN runtime is not available (VUN runtime download failed (404).). Re-run the VUN installer or set VUN_RUNTIME.\n",
    });
  });

  test("when the download fails, a runtime on the search path is used (first line of the lookup)", async () => {
    serve = undefined;
    const bin = join(sb.root, "pathbin");
    await mkdir(bin);
    await writeFile(join(bin, "bun"), '#!/bin/sh\necho "path Bun $*"\n', { mode: 0o755 });
    // a lookup tool that answers with two lines
    await writeFile(join(bin, "which"), `#!/bin/sh\nprintf '%s\\r\\n%s\\n' '${join(bin, "bun")}' /nowhere/bun\n`, { mode: 0o755 });
    const r = await cli(["run", "a"], { PATH: `${bin}:/usr/bin:/bin` });
    expect(r).toEqual({ code: 0, stdout: "\r\x1B[2Kpath VUN run a\n", stderr: "Installing VUN runtime…\n" });
  });
});

describe("archives and upgrades in process", () => {
  let dir: string;
  const restoreEnv = saveEnv("VUN_RUNTIME", "VUN_RUNTIME_DIR");
  const settings = { base: SETTINGS.runtimeReleaseBase, sums: { ...SETTINGS.runtimeAssetSHA256 } };
  beforeEach(async () => {
    dir = await mkdtemp(join(tmpdir(), "vun-rt-"));
    process.env.VUN_RUNTIME_DIR = join(dir, "root");
  });
  afterEach(async () => {
    restoreEnv();
    SETTINGS.runtimeReleaseBase = settings.base;
    Object.assign(SETTINGS.runtimeAssetSHA256, settings.sums);
    await rm(dir, { recursive: true, force: true });
  });

  test("VUN_RUNTIME naming a folder is an error, also with a runtime on the search path; the bun beside it stays", async () => {
    await writeFile(join(dir, "bun"), "the user's own");
    process.env.VUN_RUNTIME = dir;
    SETTINGS.runtimeReleaseBase = "http://127.0.0.1:9"; // a download would fail at once
    const message = `VUN_RUNTIME names a folder, not the runtime binary: ${dir}`;
    await expect(ensureRuntime()).rejects.toThrow(message);
    await expect(resolveRuntime()).rejects.toThrow(message);
    await expect(upgradeManagedRuntime()).rejects.toThrow(message);
    expect(await readFile(join(dir, "bun"), "utf8")).toBe("the user's own");
  });

  test("the binary is found two folders deep in any letter case", async () => {
    await writeFile(join(dir, "a.zip"), makeZip({ "x/": "", "x/y/readme": "r", "x/y/Bun.Exe": "bin" }));
    expect(await extractZip(join(dir, "a.zip"), join(dir, "out"))).toBe(join(dir, "out", "x", "y", "Bun.Exe"));
  });

  test("an archive without a binary fails", async () => {
    await writeFile(join(dir, "a.zip"), makeZip({ "bun-linux-x64/": "", "bun-linux-x64/bunx": "no", "bun/": "" }));
    await expect(extractZip(join(dir, "a.zip"), join(dir, "out"))).rejects.toThrow(
      "VUN runtime archive did not contain a binary.",
    );
  });

  test("a broken archive fails with the expansion tool's error", async () => {
    await writeFile(join(dir, "a.zip"), "not a zip");
    await expect(extractZip(join(dir, "a.zip"), join(dir, "out"))).rejects.toThrow("unzip failed");
  });

  test("upgrade with VUN_RUNTIME naming another binary only places the shim beside it", async () => {
    const other = join(dir, "other", "custom-runtime");
    await mkdir(join(dir, "other"));
    await writeFile(other, "x".repeat(5000), { mode: 0o755 });
    process.env.VUN_RUNTIME = other;
    SETTINGS.runtimeReleaseBase = "http://127.0.0.1:9"; // a download would fail at once
    expect(await upgradeManagedRuntime()).toBe(other);
    expect((await stat(join(dir, "other", "bun"))).ino).toBe((await stat(other)).ino);
    expect(await Bun.file(join(dir, "root", "vun-runtime")).exists()).toBe(false);
  });

  test("upgrade of a stale runtime downloads again and puts VUN_RUNTIME back", async () => {
    const zip = makeZip({ "bun-linux-x64/bun": "#!/bin/sh\necho new\n" });
    const server = Bun.serve({ port: 0, hostname: "127.0.0.1", fetch: () => new Response(zip) });
    try {
      SETTINGS.runtimeReleaseBase = `http://127.0.0.1:${server.port}`;
      SETTINGS.runtimeAssetSHA256["bun-linux-x64.zip"] = sha256(zip);
      const root = join(dir, "root");
      await mkdir(root);
      await writeFile(join(root, "vun-runtime"), "old");
      await writeFile(join(root, "version"), "1.3.11\n");
      await writeFile(join(root, "bun"), "old shim");
      process.env.VUN_RUNTIME = join(root, "vun-runtime");
      const origWrite = process.stderr.write;
      process.stderr.write = (() => true) as typeof process.stderr.write;
      try {
        expect(await upgradeManagedRuntime()).toBe(join(root, "vun-runtime"));
      } finally {
        process.stderr.write = origWrite;
      }
      expect(await readFile(join(root, "vun-runtime"), "utf8")).toBe("#!/bin/sh\necho new\n");
      expect(await readFile(join(root, "version"), "utf8")).toBe("1.3.12\n");
      expect((await stat(join(root, "bun"))).ino).toBe((await stat(join(root, "vun-runtime"))).ino);
      expect(process.env.VUN_RUNTIME).toBe(join(root, "vun-runtime"));
      // current now: nothing is fetched
      server.stop(true);
      expect(await upgradeManagedRuntime()).toBe(join(root, "vun-runtime"));
    } finally {
      server.stop(true);
    }
  });

  test("on Windows the reinstall records the binary's size for the launcher, replacing a stale record", async () => {
    const binary = "MZ new runtime binary";
    const zip = makeZip({ "bun-windows-x64/": "", "bun-windows-x64/bun.exe": binary });
    const server = Bun.serve({ port: 0, hostname: "127.0.0.1", fetch: () => new Response(zip) });
    // PowerShell's Expand-Archive, by unzip: the two quoted paths of the expansion script.
    const tools = join(dir, "tools");
    await mkdir(tools);
    const path = (flag: string) => `$(printf '%s' "$4" | sed -n "s/.*${flag} '\\([^']*\\)'.*/\\1/p")`;
    await writeFile(join(tools, "powershell"), `#!/bin/sh\nexec unzip -qo "${path("-LiteralPath")}" -d "${path("-DestinationPath")}"\n`, {
      mode: 0o755,
    });
    const restorePath = saveEnv("PATH");
    const platform = Object.getOwnPropertyDescriptor(process, "platform") as PropertyDescriptor;
    const origWrite = process.stderr.write;
    try {
      SETTINGS.runtimeReleaseBase = `http://127.0.0.1:${server.port}`;
      SETTINGS.runtimeAssetSHA256["bun-windows-x64.zip"] = sha256(zip);
      const root = join(dir, "root");
      await mkdir(root);
      await writeFile(join(root, "vun-runtime"), "old");
      await writeFile(join(root, "version"), "1.3.11\n");
      await writeFile(join(root, "vun-runtime.size"), "3\n");
      process.env.PATH = `${tools}:${process.env.PATH}`;
      Object.defineProperty(process, "platform", { ...platform, value: "win32" });
      process.stderr.write = (() => true) as typeof process.stderr.write;
      expect(await upgradeManagedRuntime()).toBe(join(root, "vun-runtime"));
      process.stderr.write = origWrite;
      Object.defineProperty(process, "platform", platform);
      expect(await readFile(join(root, "vun-runtime"), "utf8")).toBe(binary);
      expect(await readFile(join(root, "vun-runtime.size"), "utf8")).toBe(`${binary.length}\n`);
      expect(await readFile(join(root, "version"), "utf8")).toBe("1.3.12\n");
    } finally {
      process.stderr.write = origWrite;
      Object.defineProperty(process, "platform", platform);
      restorePath();
      server.stop(true);
    }
  });

  test("upgrade failures pass through unwrapped", async () => {
    SETTINGS.runtimeReleaseBase = "http://127.0.0.1:9";
    const origWrite = process.stderr.write;
    process.stderr.write = (() => true) as typeof process.stderr.write;
    try {
      const err = await upgradeManagedRuntime().then(
        () => undefined,
        (e: unknown) => e,
      );
      expect(err).toBeInstanceOf(Error);
      expect((err as Error).message).not.toContain("VUN runtime is not available");
    } finally {
      process.stderr.write = origWrite;
    }
  });
});
