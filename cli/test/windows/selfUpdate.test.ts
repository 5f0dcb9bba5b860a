import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "bun:test";
import { copyFile, mkdir, mkdtemp, readdir, readFile, rename, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startTestDevsite } from "../../../devsite/testing";
import { CLI_VERSION } from "../../src/updateCheck";
import type { WindowsHost } from "../../src/windows/host";
import { hasWindowsExeInstall, windowsHostArch } from "../../src/windows/host";
import {
  downloadAddress,
  downloadToFile,
  exeDownloadPathFromMeta,
  fetchLatestMeta,
  progressLine,
  progressReporter,
  siteBaseFromRegistry,
  updateIsDue,
  updateScript,
  updateWindowsExe,
  type ReleaseMeta,
} from "../../src/windows/selfUpdate";
import { makeSandbox, saveEnv, type Sandbox } from "../support";
import { fakeWindowsPrograms, makeSignedExecutables, recordingUi, type SignedFixtures } from "./support";

describe("decisions", () => {
  test.each([
    [CLI_VERSION, CLI_VERSION, false],
    ["1.1.8", "1.1.9", false],
    ["1.1.9-beta.1", "1.1.9", false],
    ["1.2.0", "1.1.9", true],
    ["unknown", "1.1.9", true],
    ["1.2", "1.1.9", true], // not a semantic version: downloaded even though it reads older
    ["1.0.0", "dev", true],
  ])("remote %p against %p: due %p", async (remote, current, due) => {
    expect(await updateIsDue(remote, current)).toBe(due);
  });

  test.each<[ReleaseMeta, string, string]>([
    [{ exeByArch: { x64: "/download/x64.exe", arm64: "/download/arm.exe" }, exeDownloadPath: "/download/generic.exe" }, "x64", "/download/x64.exe"],
    [{ exeByArch: { x64: "/download/x64.exe", arm64: "/download/arm.exe" } }, "arm64", "/download/arm.exe"],
    [{ exeByArch: { x64: "/download/x64.exe" }, exeDownloadPath: "/download/generic.exe" }, "arm64", "/download/generic.exe"],
    [{ exeByArch: { arm64: "" }, exeDownloadPath: "", downloadPath: "/download/any" }, "arm64", "/download/any"],
    [{ exeByArch: "x64", exeDownloadPath: 7, downloadPath: null }, "x64", "/download/vun.exe"],
    [{}, "x64", "/download/vun.exe"],
  ])("download path of %j on %s", (meta, arch, path) => {
    expect(exeDownloadPathFromMeta(meta, arch)).toBe(path);
  });

  test.each([
    ["https://site.example/npm/", "https://site.example"],
    ["https://site.example/NPM", "https://site.example"],
    ["https://site.example/", "https://site.example"],
    ["https://site.example/npm/x", "https://site.example/npm/x"],
  ])("site base of %s", (registry, site) => {
    expect(siteBaseFromRegistry(registry)).toBe(site);
  });

  test("a path without a leading slash gets one", () => {
    expect(downloadAddress("https://s.example", "download/vun.exe")).toBe("https://s.example/download/vun.exe");
    expect(downloadAddress("https://s.example", "/download/vun.exe")).toBe("https://s.example/download/vun.exe");
  });

  test("only a Windows host has a Windows install", async () => {
    const dir = await mkdtemp(join(tmpdir(), "vun-host-"));
    try {
      await Bun.write(join(dir, "Programs", "VUN", "vun.exe"), "MZ");
      const on = (platform: string, local = dir) => hasWindowsExeInstall({ platform, env: { LOCALAPPDATA: local }, home: "/h", arch: "x64" });
      expect(await on("win32")).toBe(true);
      expect(await on("linux")).toBe(false);
      expect(await on("darwin")).toBe(false);
      expect(await on("win32", join(dir, "elsewhere"))).toBe(false);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test.each<[string, "x64" | "arm64"]>([
    ["arm64", "arm64"],
    ["x64", "x64"],
    ["ia32", "x64"],
  ])("host architecture %s is %s", (arch, expected) => {
    expect(windowsHostArch({ platform: "win32", env: {}, home: "/h", arch })).toBe(expected);
  });

  test.each([
    [[100, 200, 300, 400, 500, 1000], 1000, [[10, 100], [20, 200], [30, 300], [40, 400], [50, 500], [100, 1000]]],
    [[30, 40, 80, 89, 90, 100, 100], 100, [[30, 30], [40, 40], [80, 80], [89, 89], [100, 100], [100, 100]]],
    [[3, 4, 5], 100, [[4, 4]]],
    [[2_000_000, 2_600_000], undefined, [[undefined, 2_000_000], [undefined, 2_600_000]]],
  ])("progress for %p of %p", (receivedSeries, total, reports) => {
    const seen: [number | undefined, number][] = [];
    const report = progressReporter((percent, received, t) => {
      expect(t).toBe(total);
      seen.push([percent, received]);
    });
    for (const received of receivedSeries) report(received, total);
    expect(seen).toEqual(reports as never);
  });

  test.each([
    [45, 4_400_000, 9_800_000, "Downloading VUN 2.0.0… 45% (4/10 MB)"],
    [undefined, 2_600_000, undefined, "Downloading VUN 2.0.0… 3 MB"],
  ])("status line for %p", (percent, received, total, line) => {
    expect(progressLine("2.0.0", percent, received, total)).toBe(line);
  });

  test("the fallback script: the move retried, backups gone, setup run, itself deleted; the paths only in its environment", () => {
    const dir = "C:\\Users\\Zo\u00eb 50%off & co\\AppData\\Local\\Programs\\VUN";
    const paths = { staged: `${dir}\\vun.exe.new`, exe: `${dir}\\vun.exe`, backup: `${dir}\\vun.exe.old-1700000000000`, dir };
    const move = 'move /y "!VUN_STAGED!" "!VUN_EXE!"';
    const expected = (line4: string, restore: string) => [
      "@echo off",
      "timeout /t 2 /nobreak >nul",
      "setlocal EnableDelayedExpansion",
      '"%SystemRoot%\\System32\\ping.exe" -n 3 127.0.0.1 >nul',
      move,
      "set vun_tries=0",
      ":retry",
      'if not exist "!VUN_STAGED!" goto done',
      "set /a vun_tries+=1",
      "if %vun_tries% geq 30 goto done",
      '"%SystemRoot%\\System32\\ping.exe" -n 3 127.0.0.1 >nul',
      move,
      "goto retry",
      ":done",
      'if exist "!VUN_STAGED!" goto kept',
      'if not exist "!VUN_EXE!" goto kept',
      line4,
      'del /f /q "!VUN_INSTALL_DIR!\\vun.exe.old*" 2>nul',
      '"!VUN_EXE!" setup /S',
      "goto end",
      ":kept",
      restore,
      ":end",
      "setlocal DisableDelayedExpansion",
      'del /f /q "%~f0"',
      "",
    ];
    const variables = { VUN_STAGED: paths.staged, VUN_EXE: paths.exe, VUN_BACKUP: paths.backup, VUN_INSTALL_DIR: dir };
    expect(updateScript(paths, true)).toEqual({
      text: expected('del /f /q "!VUN_BACKUP!" 2>nul', 'if not exist "!VUN_EXE!" move /y "!VUN_BACKUP!" "!VUN_EXE!"').join("\r\n"),
      paths: variables,
    });
    expect(updateScript(paths, false).text.split("\r\n")).toEqual(expected("", ""));
  });
});

/** A loopback server that writes raw HTTP, for the faults a real site can show. */
function rawServer(answer: (socket: { write(data: string | Uint8Array): number; end(): void }) => void) {
  const server = Bun.listen({
    hostname: "127.0.0.1",
    port: 0,
    socket: {
      data(socket) {
        answer(socket);
      },
    },
  });
  return { url: `http://127.0.0.1:${server.port}`, stop: () => server.stop(true) };
}

describe("downloadToFile", () => {
  let dir: string;
  let restoreEnv: () => void;
  const bound = (ms: number) => (process.env.VUN_TEST_NET_TIMEOUT_MS = String(ms));
  beforeEach(async () => {
    dir = await mkdtemp(join(tmpdir(), "vun-dl-"));
    restoreEnv = saveEnv("VUN_TEST_NET_TIMEOUT_MS");
    bound(300);
  });
  afterEach(async () => {
    restoreEnv();
    await rm(dir, { recursive: true, force: true });
  });
  const dest = () => join(dir, "sub", "vun.exe.new");

  test("a body shorter than its content-length is a failure and nothing is staged", async () => {
    const server = rawServer((s) => {
      s.write("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\nconnection: close\r\n\r\n");
      s.write(new Uint8Array(400));
      s.end();
    });
    try {
      await expect(downloadToFile(`${server.url}/vun.exe`, dest())).rejects.toThrow(`: ${server.url}/vun.exe`);
    } finally {
      server.stop();
    }
    expect(await readdir(join(dir, "sub")).catch(() => [])).toEqual([]);
  });

  test("a download that stops sending fails after the bound", async () => {
    const server = rawServer((s) => {
      s.write("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n");
      s.write(new Uint8Array(100));
    });
    const started = Date.now();
    try {
      await expect(downloadToFile(`${server.url}/vun.exe`, dest())).rejects.toThrow(
        `The download site at ${server.url}/vun.exe did not answer within 0.3 s`,
      );
    } finally {
      server.stop();
    }
    expect(Date.now() - started).toBeLessThan(5000);
    expect(await readdir(join(dir, "sub")).catch(() => [])).toEqual([]);
  });

  test("the bound is per piece: a slow but steady download outlasts it, a stalled one fails soon", async () => {
    const body = new Uint8Array(12_000).fill(3);
    const server = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      fetch: (req) =>
        new Response(
          new ReadableStream({
            async pull(controller) {
              const pieces = new URL(req.url).pathname === "/steady" ? 12 : 1;
              for (let i = 0; i < pieces; i++) {
                controller.enqueue(body.subarray(i * 1000, (i + 1) * 1000));
                await Bun.sleep(100);
              }
              // The stalled one sends a piece and then nothing.
              if (pieces === 1) await Bun.sleep(60_000);
              controller.close();
            },
          }),
        ),
    });
    const url = `http://127.0.0.1:${server.port}`;
    try {
      // Twelve pieces 100 ms apart take longer than the bound, each gap far less.
      bound(600);
      await downloadToFile(`${url}/steady`, dest());
      expect(new Uint8Array(await readFile(dest()))).toEqual(body);
      const started = Date.now();
      await expect(downloadToFile(`${url}/stalled`, join(dir, "stalled"))).rejects.toThrow(
        `The download site at ${url}/stalled did not answer within 0.6 s`,
      );
      expect(Date.now() - started).toBeLessThan(10_000);
    } finally {
      server.stop(true);
    }
  }, 30_000);

  test("a gzip-encoded executable is whole although its content-length counts the encoded bytes", async () => {
    // Random bytes do not compress: the encoded body is longer than the executable.
    const body = crypto.getRandomValues(new Uint8Array(60_000));
    const gz = Bun.gzipSync(body);
    expect(gz.byteLength).toBeGreaterThan(body.byteLength);
    const server = rawServer((s) => {
      s.write(`HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\ncontent-length: ${gz.byteLength}\r\nconnection: close\r\n\r\n`);
      s.write(gz);
      s.end();
    });
    try {
      await downloadToFile(`${server.url}/vun.exe`, dest());
    } finally {
      server.stop();
    }
    expect(new Uint8Array(await readFile(dest()))).toEqual(body);
  });

  test("a relative redirect after a hop to another host is resolved against that host", async () => {
    const serve = (routes: Record<string, () => Response>) =>
      Bun.serve({ hostname: "127.0.0.1", port: 0, fetch: (req) => (routes[new URL(req.url).pathname] ?? (() => new Response("no", { status: 404 })))() });
    const second = serve({ "/hop": () => Response.redirect("/final", 302), "/final": () => new Response("from the second host") });
    const first = serve({
      "/vun.exe": () => Response.redirect(`http://127.0.0.1:${second.port}/hop`, 302),
      "/final": () => new Response("from the first host"),
    });
    try {
      await downloadToFile(`http://127.0.0.1:${first.port}/vun.exe`, dest());
    } finally {
      first.stop(true);
      second.stop(true);
    }
    expect(await readFile(dest(), "utf8")).toBe("from the second host");
  });

  test("a folder at the staged name is a clear error and nothing is left behind", async () => {
    const server = Bun.serve({ hostname: "127.0.0.1", port: 0, fetch: () => new Response("MZ release") });
    await mkdir(join(dest(), "in-the-way"), { recursive: true });
    try {
      await expect(downloadToFile(`http://127.0.0.1:${server.port}/vun.exe`, dest())).rejects.toThrow(
        `Cannot stage the update: ${dest()} is a folder. Remove it and run the update again.`,
      );
    } finally {
      server.stop(true);
    }
    expect(await readdir(join(dir, "sub"))).toEqual(["vun.exe.new"]);
    expect(await readdir(dest())).toEqual(["in-the-way"]);
  });

  test("a site that never answers the release document request fails after its limit", async () => {
    const server = rawServer(() => {});
    try {
      await expect(fetchLatestMeta(server.url)).rejects.toThrow(
        `The download site at ${server.url}/download/latest.json did not answer within 0.3 s`,
      );
    } finally {
      server.stop();
    }
  });

  test("without content-length every piece reports the bytes so far, and the whole body is staged", async () => {
    const body = new Uint8Array(300_000).fill(7);
    const server = Bun.serve({
      hostname: "127.0.0.1",
      port: 0,
      fetch: () =>
        new Response(
          new ReadableStream({
            async pull(controller) {
              for (let i = 0; i < 3; i++) {
                controller.enqueue(body.subarray(i * 100_000, (i + 1) * 100_000));
                await Bun.sleep(10);
              }
              controller.close();
            },
          }),
        ),
    });
    const reports: [number | undefined, number, number | undefined][] = [];
    try {
      await downloadToFile(`http://127.0.0.1:${server.port}/x`, dest(), (...r) => reports.push(r));
    } finally {
      server.stop(true);
    }
    expect(reports.length).toBeGreaterThan(0);
    expect(reports.every(([percent, , total]) => percent === undefined && total === undefined)).toBe(true);
    expect(reports.at(-1)![1]).toBe(300_000);
    expect(new Uint8Array(await readFile(dest()))).toEqual(body);
    expect(await readdir(join(dir, "sub"))).toEqual(["vun.exe.new"]);
  });
});

describe("updateWindowsExe against devsite", () => {
  let fx: SignedFixtures;
  let site: Awaited<ReturnType<typeof startTestDevsite>>;
  let downloads: string;
  let sb: Sandbox;
  let host: WindowsHost;
  let restore: () => void;
  let programs: Awaited<ReturnType<typeof fakeWindowsPrograms>>;
  const local = () => join(sb.root, "Local");
  const installDir = () => join(local(), "Programs", "VUN");
  const exe = () => join(installDir(), "vun.exe");
  const cache = () => join(local(), "vun", "cli", CLI_VERSION, "vun.mjs");
  const bytes = (path: string) => readFile(path).then((b) => new Uint8Array(b));
  const there = (path: string) => Bun.file(path).exists();
  const latest = (meta: Record<string, unknown>) => Bun.write(join(downloads, "latest.json"), JSON.stringify(meta));

  beforeAll(async () => {
    fx = await makeSignedExecutables(await mkdtemp(join(tmpdir(), "vun-upd-")));
    downloads = join(fx.dir, "downloads");
    await mkdir(downloads);
    await copyFile(fx.otherSignedA, join(downloads, "vun.exe"));
    await copyFile(fx.signedB, join(downloads, "vun-other-signer.exe"));
    await copyFile(fx.otherSignedA, join(downloads, "vun-x64.exe"));
    site = await startTestDevsite({ downloadDir: downloads });
  }, 60_000);
  afterAll(async () => {
    await site?.stop();
    await rm(fx.dir, { recursive: true, force: true });
  });
  beforeEach(async () => {
    sb = await makeSandbox();
    programs = await fakeWindowsPrograms(sb.root);
    restore = saveEnv("HOME", "USERPROFILE", "VUN_REGISTRY", "PATH");
    Object.assign(process.env, { HOME: sb.home, USERPROFILE: sb.home, VUN_REGISTRY: `${site.url}/npm/` });
    process.env.PATH = `${programs.path}:${process.env.PATH}`;
    host = { platform: "win32", home: sb.home, arch: "x64", env: { LOCALAPPDATA: local(), TEMP: join(sb.root, "Temp") } };
    await mkdir(join(sb.root, "Temp"));
    await mkdir(installDir(), { recursive: true });
    await copyFile(fx.signedA, exe());
    await Bun.write(cache(), "bundle");
  });
  afterEach(async () => {
    restore();
    await sb.cleanup();
  });

  const update = async (options: Parameters<typeof updateWindowsExe>[1] = {}) => {
    const events: string[] = [];
    const run = updateWindowsExe(recordingUi(events), { host, ...options });
    return { run, events };
  };
  const installFolder = async () => (await readdir(installDir())).sort();

  test("no vun.exe installed", async () => {
    await rm(exe());
    const { run } = await update();
    await expect(run).rejects.toThrow("No Windows vun.exe install found. Run the downloaded vun.exe installer first.");
  });

  test.each([CLI_VERSION, "0.0.1"])("release %s: already up to date, nothing downloaded", async (version) => {
    await latest({ version, exeDownloadPath: "/download/vun.exe" });
    const { run, events } = await update();
    await run;
    expect(events).toEqual([`info Checking ${site.url}/download/latest.json…`, `success Already up to date (${CLI_VERSION})`]);
    expect(await installFolder()).toEqual(["vun.exe"]);
  });

  test.each([
    ["missing", undefined, /^Could not fetch http:\/\/127\.0\.0\.1:\d+\/download\/latest\.json \(404\)$/],
    ["not JSON", "<html>", /JSON/],
  ])("a release document that is %s ends the update before anything changes", async (_what, body, message) => {
    if (body === undefined) await rm(join(downloads, "latest.json"), { force: true });
    else await Bun.write(join(downloads, "latest.json"), body);
    const { run } = await update();
    await expect(run).rejects.toThrow(message);
    expect(await installFolder()).toEqual(["vun.exe"]);
    expect(await there(cache())).toBe(true);
  });

  test("a newer release from the same signer replaces vun.exe; the backup and the CLI cache go", async () => {
    await latest({ version: "99.0.0", exeByArch: { x64: "download/vun-x64.exe" }, exeDownloadPath: "/download/vun-other-signer.exe" });
    const { run, events } = await update();
    await run;
    expect(events.filter((e) => !e.startsWith("status"))).toEqual([
      `info Checking ${site.url}/download/latest.json…`,
      "info Downloading VUN 99.0.0 (x64)…",
      `success Updated Windows VUN ${CLI_VERSION} → 99.0.0. Close this terminal and open a new one, then run vun -v.`,
    ]);
    // Progress reports only reach a Ui that shows a status line; they carry the MB figures.
    for (const e of events.filter((e) => e.startsWith("status"))) expect(e).toMatch(/^status Downloading VUN 99\.0\.0… \d+% \(0\/0 MB\)$/);
    expect(events).toContain("status Downloading VUN 99.0.0… 100% (0/0 MB)");
    expect(await bytes(exe())).toEqual(await bytes(fx.otherSignedA));
    expect(await installFolder()).toEqual(["vun.exe"]);
    expect(await there(cache())).toBe(false);
    expect(await readdir(join(sb.root, "Temp"))).toEqual([]);
  });

  test("a release document without a version: downloaded and named unknown", async () => {
    await latest({});
    const { run, events } = await update();
    await run;
    expect(events.at(-1)).toBe(`success Updated Windows VUN ${CLI_VERSION} → unknown. Close this terminal and open a new one, then run vun -v.`);
    expect(await bytes(exe())).toEqual(await bytes(fx.otherSignedA));
  });

  test("a release signed by another certificate is deleted; nothing else changes", async () => {
    await latest({ version: "99.0.0", exeDownloadPath: "/download/vun-other-signer.exe" });
    const { run } = await update();
    await expect(run).rejects.toThrow(/^The downloaded vun\.exe is signed by another certificate/);
    expect(await installFolder()).toEqual(["vun.exe"]);
    expect(await bytes(exe())).toEqual(await bytes(fx.signedA));
    expect(await there(cache())).toBe(true);
  });

  test.each([
    ["ESC", "9.0.0\x1b[2J", "9.0.0?[2J"],
    ["C1 CSI", "9.0.0\u009b2J\u0085", "9.0.0?2J?"],
    ["DEL and NUL", "9.0.0\x7f\x00", "9.0.0??"],
  ])("control characters (%s) the site puts in the version or the path never reach the terminal", async (_what, version, shownAs) => {
    await latest({ version, exeDownloadPath: "/download/missing\x1b[31m.exe" });
    const { run, events } = await update();
    await expect(run).rejects.toThrow(`Download failed (404): ${site.url}/download/missing%1B[31m.exe`);
    expect(events.at(-1)).toBe(`info Downloading VUN ${shownAs} (x64)…`);
  });

  test("a download the check refuses is never written to the install folder", async () => {
    await latest({ version: "99.0.0", exeDownloadPath: "/download/vun-other-signer.exe" });
    const { watch } = await import("node:fs");
    const seen: string[] = [];
    const watcher = watch(installDir(), (_event, name) => void seen.push(String(name)));
    try {
      const { run } = await update();
      await expect(run).rejects.toThrow(/^The downloaded vun\.exe is signed by another certificate/);
      await Bun.sleep(200);
    } finally {
      watcher.close();
    }
    expect(seen).toEqual([]);
  });

  test("a staged file replaced on disk before the swap is not installed: the update is undone", async () => {
    await latest({ version: "99.0.0" });
    const staged = join(installDir(), "vun.exe.new");
    const { run } = await update({
      rename: async (from, to) => {
        if (from === staged) await copyFile(fx.signedB, staged);
        await rename(from, to);
      },
    });
    await expect(run).rejects.toThrow("The update was undone: the staged vun.exe changed on disk after its signature check.");
    expect(await bytes(exe())).toEqual(await bytes(fx.signedA));
    expect(await installFolder()).toEqual(["vun.exe"]);
    expect(await programs.runs()).toEqual([]);
  });

  test("a folder at vun.exe.new fails the update clearly and leaves nothing behind", async () => {
    await latest({ version: "99.0.0" });
    await mkdir(join(installDir(), "vun.exe.new"));
    const { run } = await update();
    await expect(run).rejects.toThrow(`Cannot stage the update: ${join(installDir(), "vun.exe.new")} is a folder. Remove it and run the update again.`);
    expect(await installFolder()).toEqual(["vun.exe", "vun.exe.new"]);
    expect(await bytes(exe())).toEqual(await bytes(fx.signedA));
  });

  test("a 404 for the executable changes nothing", async () => {
    await latest({ version: "99.0.0", exeDownloadPath: "/download/missing.exe" });
    const { run } = await update();
    await expect(run).rejects.toThrow(`Download failed (404): ${site.url}/download/missing.exe`);
    expect(await installFolder()).toEqual(["vun.exe"]);
    expect(await there(cache())).toBe(true);
  });

  test("a folder in the way of the swap: the fallback script is written and started", async () => {
    await latest({ version: "99.0.0" });
    const staged = join(installDir(), "vun.exe.new");
    const { run, events } = await update({
      rename: async (from, to) => {
        await rename(from, to);
        if (from === exe()) await mkdir(join(exe(), "in-the-way"), { recursive: true });
      },
    });
    await run;
    expect(events.at(-1)).toBe("success VUN 99.0.0 downloaded — close this terminal and open a new one, then run vun -v.");
    const backup = (await installFolder()).find((name) => name.startsWith("vun.exe.old-"));
    expect(backup).toMatch(/^vun\.exe\.old-\d{13}$/);
    expect(await bytes(staged)).toEqual(await bytes(fx.otherSignedA));
    const [scriptName] = await readdir(join(sb.root, "Temp"));
    expect(scriptName).toMatch(/^vun-update-\d{13}\.cmd$/);
    const script = join(sb.root, "Temp", scriptName!);
    const paths = { staged, exe: exe(), backup: join(installDir(), backup!), dir: installDir() };
    expect(await readFile(script, "utf8")).toBe(updateScript(paths, true).text);
    const variables = Object.entries(updateScript(paths, true).paths).map(([name, value]) => `${name}=${value}`);
    expect(await programs.waitForRuns(1)).toEqual([["cmd.exe", "/d", "/s", "/c", '""%VUN_SCRIPT%""', ...variables, `VUN_SCRIPT=${script}`]]);
    expect(await there(cache())).toBe(true);
  });

  test("the swap fails and the fallback script cannot be written: the old vun.exe is put back", async () => {
    await latest({ version: "99.0.0" });
    host.env.TEMP = join(sb.root, "no-such-folder");
    const { run } = await update({
      rename: async (from, to) => {
        if (from.endsWith("vun.exe.new")) throw Object.assign(new Error("in use"), { code: "EBUSY" });
        await rename(from, to);
      },
    });
    await expect(run).rejects.toThrow();
    expect(await bytes(exe())).toEqual(await bytes(fx.signedA));
    expect(await installFolder()).toEqual(["vun.exe", "vun.exe.new"]);
    expect(await programs.runs()).toEqual([]);
  });
});
