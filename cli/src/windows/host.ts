// Where the launcher lays out the per-user Windows install, for the host the CLI runs on
// or for one a caller describes (tests give a folder and the platform).
import { access } from "node:fs/promises";
import { join } from "node:path";
import { homeDir } from "../config";

export interface WindowsHost {
  platform: string;
  env: Record<string, string | undefined>;
  home: string;
  arch: string;
}

export function currentHost(): WindowsHost {
  return { platform: process.platform, env: process.env, home: homeDir(), arch: process.arch };
}

/** %LOCALAPPDATA%, or <home>\AppData\Local when it is unset or empty (the launcher's rule). */
function localAppData(host: WindowsHost): string {
  return host.env.LOCALAPPDATA || join(host.home, "AppData", "Local");
}

export function windowsExeInstallDir(host: WindowsHost = currentHost()): string {
  return join(localAppData(host), "Programs", "VUN");
}

export function windowsExePath(host: WindowsHost = currentHost()): string {
  return join(windowsExeInstallDir(host), "vun.exe");
}

/** The launcher's per-version copies of the CLI bundle; the CLI clears only this folder. */
export function cliCacheRoot(host: WindowsHost = currentHost()): string {
  return join(localAppData(host), "vun", "cli");
}

export function startMenuShortcutPath(host: WindowsHost = currentHost()): string {
  const roaming = host.env.APPDATA || join(host.home, "AppData", "Roaming");
  return join(roaming, "Microsoft", "Windows", "Start Menu", "Programs", "VUN.lnk");
}

/** Folder for the detached scripts: %TEMP%, else the install folder. */
export function scriptFolder(host: WindowsHost = currentHost()): string {
  return host.env.TEMP || windowsExeInstallDir(host);
}

export async function hasWindowsExeInstall(host: WindowsHost = currentHost()): Promise<boolean> {
  if (host.platform !== "win32") return false;
  return access(windowsExePath(host)).then(
    () => true,
    () => false,
  );
}

export function windowsHostArch(host: WindowsHost = currentHost()): "x64" | "arm64" {
  return host.arch === "arm64" ? "arm64" : "x64";
}
