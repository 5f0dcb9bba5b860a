// The detached scripts as cmd.exe runs them: wine's cmd in a prefix of this suite's own.
import { afterAll, beforeAll, describe, expect, test } from "bun:test";
import { mkdir, mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { uninstallScript } from "../../src/windows/removal";
import { updateScript } from "../../src/windows/selfUpdate";
import { type CmdScript, DETACHED_SCRIPT_ARGS } from "../../src/windows/cmdScript";

const wine = Bun.which("wine");
const gcc = Bun.which("x86_64-w64-mingw32-gcc");

describe.skipIf(!wine || !gcc)("under wine", () => {
  let root: string;
  let env: Record<string, string>;
  const driveC = () => join(root, "prefix", "drive_c");
  /** C:\t\... inside the prefix, as a host path. */
  const host = (...parts: string[]) => join(driveC(), "t", ...parts);
  const windows = (...parts: string[]) => ["C:\\t", ...parts].join("\\");

  const run = async (cmd: string[], timeout: number, extra: Record<string, string> = {}) => {
    const proc = Bun.spawn(cmd, { env: { ...env, ...extra }, stdin: "ignore", stdout: "pipe", stderr: "pipe", timeout });
    const [out, err, code] = await Promise.all([new Response(proc.stdout).text(), new Response(proc.stderr).text(), proc.exited]);
    return { code, out, err };
  };
  /** Runs the script from C:\t\<folder>\<name> with the very command line the CLI gives cmd.exe. */
  const runScript = async (name: string, script: CmdScript, folder = "") => {
    await Bun.write(host(folder, name), script.text);
    const file = folder ? windows(folder, name) : windows(name);
    // The script's own pause is about two seconds; a retry loop gone wrong would take a minute.
    return run([wine!, join(root, "verbatim.exe")], 30_000, {
      ...script.paths,
      VUN_SCRIPT: file,
      VUN_TEST_CMDLINE: ["cmd.exe", ...DETACHED_SCRIPT_ARGS].join(" "),
    });
  };
  const there = (path: string) => Bun.file(path).exists();

  beforeAll(async () => {
    root = await mkdtemp(join(tmpdir(), "vun-wine-scripts-"));
    env = { ...(process.env as Record<string, string>), WINEPREFIX: join(root, "prefix"), WINEDEBUG: "-all", WINEDLLOVERRIDES: "mscoree,mshtml=" };
    const boot = await run([wine!, "wineboot", "-i"], 120_000);
    if (boot.code !== 0) throw new Error(`wineboot failed (${boot.code}): ${boot.err}`);
    // A stand-in release: it records the arguments it was started with.
    await Bun.write(
      join(root, "setup.c"),
      '#include <stdio.h>\nint main(int argc, char **argv) { FILE *f = fopen("C:\\\\t\\\\setup-args.txt", "w"); for (int i = 1; i < argc; i++) fprintf(f, "%s\\n", argv[i]); fclose(f); return 0; }\n',
    );
    const cc = await run([gcc!, "-o", join(root, "setup.exe"), join(root, "setup.c")], 60_000);
    if (cc.code !== 0) throw new Error(`compiling the stand-in failed: ${cc.err}`);
    // Starts the command line in VUN_TEST_CMDLINE as it stands, as CreateProcess gets it from the CLI.
    await Bun.write(
      join(root, "verbatim.c"),
      "#include <windows.h>\nint wmain(void) { static wchar_t line[32768]; if (!GetEnvironmentVariableW(L\"VUN_TEST_CMDLINE\", line, 32768)) return 90;\n" +
        "STARTUPINFOW si = {sizeof si}; PROCESS_INFORMATION pi; if (!CreateProcessW(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 91;\n" +
        "WaitForSingleObject(pi.hProcess, 60000); DWORD code = 92; GetExitCodeProcess(pi.hProcess, &code); return (int)code; }\n",
    );
    const vc = await run([gcc!, "-municode", "-o", join(root, "verbatim.exe"), join(root, "verbatim.c")], 60_000);
    if (vc.code !== 0) throw new Error(`compiling the starter failed: ${vc.err}`);
  }, 180_000);
  afterAll(async () => {
    if (!root) return;
    await run(["wineserver", "-k"], 10_000).catch(() => {});
    await rm(root, { recursive: true, force: true });
  });

  // A profile name with letters beyond ASCII, a "%" and a "&": none of them is script syntax.
  const profile = "J\u00fcrgen 100%real & co";

  // Script folders (TEMP) that cmd would read as syntax if the path reached it bare: "&", "^" and
  // "%" without a space to make anything quote it, and "!" under late expansion. Wine's cmd expands
  // a "%" in the script's own path once more when it forms %~f0 (Windows does not), so there the
  // script cannot find itself to delete.
  test.each([
    ["", true],
    ["tmp&x^y", true],
    ["tmp&x^y%z", false],
    ["bang!tmp", true],
    ["J\u00fcrgen 100%real & co tmp", false],
  ])(
    "the cleanup script takes the install folder away, whatever its path holds, and then itself (script folder %p)",
    async (temp, selfDeleted) => {
      const dir = host(profile, "Programs", "VUN");
      await Bun.write(join(dir, "vun.exe"), "MZ");
      await Bun.write(join(dir, "runtime", "version"), "1.3.12\n");
      await mkdir(host(temp), { recursive: true });
      const r = await runScript("vun-uninstall-1.cmd", uninstallScript(windows(profile, "Programs", "VUN")), temp);
      expect(r.code).toBe(0);
      expect(await readdir(host(profile))).toEqual(["Programs"]);
      expect(await readdir(host(profile, "Programs"))).toEqual([]);
      if (selfDeleted) expect(await there(host(temp, "vun-uninstall-1.cmd"))).toBe(false);
      await rm(host(temp, "vun-uninstall-1.cmd"), { force: true });
    },
    60_000,
  );

  test("the update script puts the old release back and keeps it when the staged one is gone before it could move", async () => {
    const dir = host("gone", "VUN");
    await mkdir(dir, { recursive: true });
    await Bun.write(join(dir, "vun.exe.old-1700000000000"), "old release");
    const win = (name: string) => windows("gone", "VUN", name);
    const paths = { staged: win("vun.exe.new"), exe: win("vun.exe"), backup: win("vun.exe.old-1700000000000"), dir: windows("gone", "VUN") };
    await rm(host("setup-args.txt"), { force: true });
    const r = await runScript("vun-update-2.cmd", updateScript(paths, true), "tmp&x^y");
    expect(r.code).toBe(0);
    expect(await readdir(dir)).toEqual(["vun.exe"]);
    expect(await readFile(join(dir, "vun.exe"), "utf8")).toBe("old release");
    expect(await there(host("setup-args.txt"))).toBe(false);
    expect(await there(host("tmp&x^y", "vun-update-2.cmd"))).toBe(false);
  }, 60_000);

  test.each([true, false])("the update script puts the staged release in place and runs its setup (moved aside: %p)", async (movedAside) => {
    const dir = host(`${profile}-${movedAside}`, "VUN");
    await mkdir(dir, { recursive: true });
    await Bun.write(join(dir, "vun.exe.new"), Bun.file(join(root, "setup.exe")));
    await Bun.write(join(dir, movedAside ? "vun.exe.old-1700000000000" : "vun.exe"), "old release");
    await Bun.write(join(dir, "vun.exe.old-1"), "an earlier backup");
    const win = (name: string) => windows(`${profile}-${movedAside}`, "VUN", name);
    const paths = { staged: win("vun.exe.new"), exe: win("vun.exe"), backup: win("vun.exe.old-1700000000000"), dir: windows(`${profile}-${movedAside}`, "VUN") };
    await rm(host("setup-args.txt"), { force: true });
    const r = await runScript("vun-update-1.cmd", updateScript(paths, movedAside), "bang!tmp");
    expect(r.code).toBe(0);
    expect(await readdir(dir)).toEqual(["vun.exe"]);
    expect(new Uint8Array(await readFile(join(dir, "vun.exe")))).toEqual(new Uint8Array(await readFile(join(root, "setup.exe"))));
    expect((await readFile(host("setup-args.txt"), "utf8")).split(/\r?\n/)).toEqual(["setup", "/S", ""]);
    expect(await there(host("bang!tmp", "vun-update-1.cmd"))).toBe(false);
  }, 60_000);
});
