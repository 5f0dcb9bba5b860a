// Removing the Windows install on the CLI's request: the user Path entry and the
// Add/Remove Programs key through PowerShell, the shortcut and the bundle cache here,
// and the install folder by a detached script once the running programs have ended.
import { rm } from "node:fs/promises";
import { join } from "node:path";
import { exists, psQuote } from "../runtime/managed";
import type { Ui } from "../ui";
import { type CmdScript, cmdPath, cmdScript, retryUntil, runHiddenAndWait, startDetachedScript } from "./cmdScript";
import {
  cliCacheRoot,
  currentHost,
  scriptFolder,
  startMenuShortcutPath,
  windowsExeInstallDir,
  windowsExePath,
  type WindowsHost,
} from "./host";

export const UNINSTALL_KEY = "HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VUN";

/**
 * Drops the install folder from the user Path as stored (references such as %USERPROFILE%
 * stay unexpanded, the value keeps its kind), then tells running programs, as the
 * launcher does. A missing or empty Path is left alone and nothing is broadcast.
 */
export function removeFromUserPathScript(installDir: string): string {
  return [
    "$ErrorActionPreference = 'Stop'",
    `$dir = [System.IO.Path]::GetFullPath(${psQuote(installDir)})`,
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
}

export const REMOVE_UNINSTALL_KEY_COMMAND = `Remove-Item -LiteralPath '${UNINSTALL_KEY}' -Recurse -Force -ErrorAction SilentlyContinue`;

/** The install folder goes once nothing runs from it any more; rmdir is retried until then. */
export function uninstallScript(installDir: string): CmdScript {
  const dir = cmdPath("VUN_INSTALL_DIR");
  return cmdScript(retryUntil(`not exist ${dir}`, `rmdir /s /q ${dir}`), { VUN_INSTALL_DIR: installDir });
}

function runPowerShell(script: string): Promise<void> {
  return runHiddenAndWait("powershell", ["-NoProfile", "-NonInteractive", "-Command", script]);
}

export function removeFromUserPath(installDir: string): Promise<void> {
  return runPowerShell(removeFromUserPathScript(installDir));
}

export function removeAddRemoveProgramsEntry(): Promise<void> {
  return runPowerShell(REMOVE_UNINSTALL_KEY_COMMAND);
}

export async function uninstallWindowsExe(ui: Ui, host: WindowsHost = currentHost()): Promise<void> {
  const dir = windowsExeInstallDir(host);
  if (!(await exists(windowsExePath(host)))) {
    ui.warn("No Windows vun.exe install found under Local\\Programs\\VUN");
    return;
  }
  ui.info("Removing Windows VUN install…");
  await removeFromUserPath(dir);
  await removeAddRemoveProgramsEntry();
  await rm(startMenuShortcutPath(host), { force: true });
  await rm(cliCacheRoot(host), { recursive: true, force: true });
  await startDetachedScript(join(scriptFolder(host), `vun-uninstall-${Date.now()}.cmd`), uninstallScript(dir));
  ui.success(
    "Uninstalled VUN from PATH, Start Menu, and Add/Remove Programs. Install folder will be removed shortly — open a new terminal.",
  );
}
