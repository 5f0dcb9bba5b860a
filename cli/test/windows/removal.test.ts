import { afterEach, beforeEach, describe, expect, test } from "bun:test";
import { mkdir, readdir, readFile, stat } from "node:fs/promises";
import { join } from "node:path";
import {
  REMOVE_UNINSTALL_KEY_COMMAND,
  removeFromUserPathScript,
  uninstallScript,
  uninstallWindowsExe,
} from "../../src/windows/removal";
import type { WindowsHost } from "../../src/windows/host";
import { makeSandbox, saveEnv, type Sandbox } from "../support";
import { fakeWindowsPrograms, recordingUi } from "./support";

/** The Path edit, spelled out, for a folder already quoted for PowerShell's single-quoted strings. */
const pathScript = (quotedDir: string) =>
  [
    "$ErrorActionPreference = 'Stop'",
    `$dir = [System.IO.Path]::GetFullPath('${quotedDir}')`,
    "$key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey('Environment', $true)",
    "if ($null -eq $key) { exit 0 }",
    "$path = $key.GetValue('Path', $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)",
    "if ([string]::IsNullOrEmpty($path)) { exit 0 }",
    "$kind = $key.GetValueKind('Path')",
    "$kept = New-Object System.Collections.Generic.List[string]",
    "foreach ($entry in $path.Split(';')) {",
    "  if ([string]::IsNullOrWhiteSpace($entry)) { continue }",
    "  $full = $null",
    "  try { $full = [System.IO.Path]::GetFullPath($entry.Trim()) } catch { }",
    "  if ($null -ne $full -and [string]::Equals($full, $dir, [System.StringComparison]::OrdinalIgnoreCase)) { continue }",
    "  $kept.Add($entry)",
    "}",
    "$key.SetValue('Path', [string]::Join(';', $kept), $kind)",
    "$key.Close()",
    "Add-Type -Namespace VunNative -Name Env -MemberDefinition '[DllImport(\"user32.dll\", CharSet = CharSet.Unicode)] public static extern IntPtr SendMessageTimeout(IntPtr hWnd, uint Msg, UIntPtr wParam, string lParam, uint fuFlags, uint uTimeout, out UIntPtr lpdwResult);'",
    "$result = [UIntPtr]::Zero",
    "[void][VunNative.Env]::SendMessageTimeout([IntPtr]0xFFFF, 0x1A, [UIntPtr]::Zero, 'Environment', 2, 5000, [ref]$result)",
  ].join("\n");

describe("script text", () => {
  test("the cleanup script: rmdir retried until the folder is gone, then itself deleted; the folder only in its environment", () => {
    const dir = "C:\\Users\\J\u00fcrgen 100%real & co\\AppData\\Local\\Programs\\VUN";
    const script = uninstallScript(dir);
    expect(script.paths).toEqual({ VUN_INSTALL_DIR: dir });
    expect(script.text.split("\r\n")).toEqual([
      "@echo off",
      "timeout /t 2 /nobreak >nul",
      "setlocal EnableDelayedExpansion",
      '"%SystemRoot%\\System32\\ping.exe" -n 3 127.0.0.1 >nul',
      'rmdir /s /q "!VUN_INSTALL_DIR!"',
      "set vun_tries=0",
      ":retry",
      'if not exist "!VUN_INSTALL_DIR!" goto done',
      "set /a vun_tries+=1",
      "if %vun_tries% geq 30 goto done",
      '"%SystemRoot%\\System32\\ping.exe" -n 3 127.0.0.1 >nul',
      'rmdir /s /q "!VUN_INSTALL_DIR!"',
      "goto retry",
      ":done",
      "setlocal DisableDelayedExpansion",
      'del /f /q "%~f0"',
      "",
    ]);
  });

  test("the Path script, as written out: the folder in a quoted string with quotes doubled; the value read unexpanded, entries kept as they were, written with its kind, then broadcast", () => {
    expect(removeFromUserPathScript("C:\\Users\\O'Brien\u2019s\\VUN")).toBe(pathScript("C:\\Users\\O''Brien\u2019\u2019s\\VUN"));
  });

  test("the key removal command", () => {
    expect(REMOVE_UNINSTALL_KEY_COMMAND).toBe(
      "Remove-Item -LiteralPath 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VUN' -Recurse -Force -ErrorAction SilentlyContinue",
    );
  });
});

describe("uninstallWindowsExe", () => {
  let sb: Sandbox;
  let restore: () => void;
  let programs: Awaited<ReturnType<typeof fakeWindowsPrograms>>;
  let host: WindowsHost;
  const local = () => join(sb.root, "Local");
  const installDir = () => join(local(), "Programs", "VUN");
  const shortcut = (roaming: string) => join(roaming, "Microsoft", "Windows", "Start Menu", "Programs", "VUN.lnk");
  const there = (path: string) =>
    stat(path).then(
      () => true,
      () => false,
    );

  beforeEach(async () => {
    sb = await makeSandbox();
    programs = await fakeWindowsPrograms(sb.root);
    restore = saveEnv("PATH");
    process.env.PATH = `${programs.path}:${process.env.PATH}`;
    host = {
      platform: "win32",
      home: sb.home,
      arch: "x64",
      env: { LOCALAPPDATA: local(), APPDATA: join(sb.root, "Roaming"), TEMP: join(sb.root, "Temp") },
    };
    await Bun.write(join(installDir(), "vun.exe"), "MZ installed");
    await Bun.write(join(installDir(), "runtime", "version"), "1.3.12\n");
    await Bun.write(shortcut(join(sb.root, "Roaming")), "lnk");
    await Bun.write(join(local(), "vun", "cli", "1.1.9", "vun.mjs"), "bundle");
    await Bun.write(join(local(), "vun", "other", "kept"), "not the CLI's");
    await mkdir(join(sb.root, "Temp"));
  });
  afterEach(async () => {
    restore();
    await sb.cleanup();
  });

  test("removes the registry entries, shortcut and cache, and hands the folder to a detached script", async () => {
    const events: string[] = [];
    await uninstallWindowsExe(recordingUi(events), host);
    expect(events).toEqual([
      "info Removing Windows VUN install…",
      "success Uninstalled VUN from PATH, Start Menu, and Add/Remove Programs. Install folder will be removed shortly — open a new terminal.",
    ]);
    const [scriptName, ...others] = await readdir(join(sb.root, "Temp"));
    expect(others).toEqual([]);
    expect(scriptName).toMatch(/^vun-uninstall-\d{13}\.cmd$/);
    const script = join(sb.root, "Temp", scriptName!);
    expect(await readFile(script, "utf8")).toBe(uninstallScript(installDir()).text);
    expect(await programs.waitForRuns(3)).toEqual([
      ["powershell", "-NoProfile", "-NonInteractive", "-Command", pathScript(installDir())],
      ["powershell", "-NoProfile", "-NonInteractive", "-Command", REMOVE_UNINSTALL_KEY_COMMAND],
      ["cmd.exe", "/d", "/s", "/c", '""%VUN_SCRIPT%""', `VUN_INSTALL_DIR=${installDir()}`, `VUN_SCRIPT=${script}`],
    ]);
    expect(await there(shortcut(join(sb.root, "Roaming")))).toBe(false);
    expect(await there(join(local(), "vun", "cli"))).toBe(false);
    expect(await there(join(local(), "vun", "other", "kept"))).toBe(true);
    // The folder itself is the script's work.
    expect(await there(join(installDir(), "vun.exe"))).toBe(true);
  });

  test("no vun.exe: only the warning, nothing touched", async () => {
    await Bun.file(join(installDir(), "vun.exe")).delete();
    const events: string[] = [];
    await uninstallWindowsExe(recordingUi(events), host);
    expect(events).toEqual(["warn No Windows vun.exe install found under Local\\Programs\\VUN"]);
    expect(await programs.runs()).toEqual([]);
    expect(await there(shortcut(join(sb.root, "Roaming")))).toBe(true);
    expect(await there(join(local(), "vun", "cli", "1.1.9", "vun.mjs"))).toBe(true);
    expect(await readdir(join(sb.root, "Temp"))).toEqual([]);
  });

  test("APPDATA and TEMP unset: the shortcut under the home folder, the script in the install folder; gone shortcut and cache are no error", async () => {
    host.env = { LOCALAPPDATA: local() };
    const homeShortcut = shortcut(join(sb.home, "AppData", "Roaming"));
    await Bun.write(homeShortcut, "lnk");
    await Bun.file(join(local(), "vun", "cli", "1.1.9", "vun.mjs")).delete();
    await uninstallWindowsExe(recordingUi([]), host);
    expect(await there(homeShortcut)).toBe(false);
    const scripts = (await readdir(installDir())).filter((name) => name.startsWith("vun-uninstall-"));
    expect(scripts).toHaveLength(1);
    await uninstallWindowsExe(recordingUi([]), host);
  });

  test("a shortcut that cannot be deleted ends the removal after the registry work, before any script", async () => {
    await Bun.file(shortcut(join(sb.root, "Roaming"))).delete();
    await Bun.write(join(shortcut(join(sb.root, "Roaming")), "inside"), "a folder in the way");
    await expect(uninstallWindowsExe(recordingUi([]), host)).rejects.toThrow();
    expect((await programs.runs()).map((run) => run[0])).toEqual(["powershell", "powershell"]);
    expect(await readdir(join(sb.root, "Temp"))).toEqual([]);
    expect(await there(join(local(), "vun", "cli", "1.1.9", "vun.mjs"))).toBe(true);
  });
});
