// Replacing the installed vun.exe with the newest release: the site's release document,
// the download beside the installed file, the signer check, the rename swap, and a
// detached script when the swap has to wait for the running programs to end.
import { mkdir, readFile, rename, rm, stat, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { loadConfig } from "../config";
import { NetTimeoutError, request } from "../http";
import { exists } from "../runtime/managed";
import type { Ui } from "../ui";
import { CLI_VERSION } from "../updateCheck";
import { type CmdScript, cmdPath, cmdScript, retryUntil, runHiddenAndWait, startDetachedScript } from "./cmdScript";
import {
  cliCacheRoot,
  currentHost,
  scriptFolder,
  windowsExeInstallDir,
  windowsExePath,
  windowsHostArch,
  type WindowsHost,
} from "./host";

const USER_AGENT = `vun-cli/${CLI_VERSION}`;

export interface ReleaseMeta {
  version?: unknown;
  exeByArch?: unknown;
  exeDownloadPath?: unknown;
  downloadPath?: unknown;
}

/** Text from the site as it may be shown: control characters never reach the terminal. */
function shown(text: string): string {
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, "?");
}

export function siteBaseFromRegistry(registry: string): string {
  return registry.replace(/\/$/, "").replace(/\/npm$/i, "");
}

/** The site as failure messages name it. */
const siteAt = (address: string) => ({ service: "The download site", address });

export async function fetchLatestMeta(site: string): Promise<ReleaseMeta> {
  const url = `${site}/download/latest.json`;
  const res = await request(url, { headers: { accept: "application/json", "user-agent": USER_AGENT }, redirect: "follow" }, siteAt(url)).catch(
    (err: unknown) => {
      if (err instanceof NetTimeoutError) throw err;
      throw new Error(`Could not fetch ${url} (${err instanceof Error ? err.message : String(err)})`, { cause: err });
    },
  );
  if (res.status < 200 || res.status > 299) throw new Error(`Could not fetch ${url} (${res.status})`);
  const meta: unknown = JSON.parse(await res.text());
  return meta !== null && typeof meta === "object" && !Array.isArray(meta) ? (meta as ReleaseMeta) : {};
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

export function exeDownloadPathFromMeta(meta: ReleaseMeta, arch: string = windowsHostArch()): string {
  const byArch = meta.exeByArch !== null && typeof meta.exeByArch === "object" ? (meta.exeByArch as Record<string, unknown>) : {};
  return text(byArch[arch]) || text(meta.exeDownloadPath) || text(meta.downloadPath) || "/download/vun.exe";
}

export function downloadAddress(site: string, path: string): string {
  return path.startsWith("/") ? `${site}${path}` : `${site}/${path}`;
}

/** Whether `remote` asks for a download: anything but the same or an older semantic version does. */
export async function updateIsDue(remote: string, current: string = CLI_VERSION): Promise<boolean> {
  if (remote === current) return false;
  const semver = await import("semver");
  if (semver.valid(remote) && semver.valid(current)) return semver.gt(remote, current);
  return true;
}

export type Progress = (percent: number | undefined, received: number, total: number | undefined) => void;

/** Passes on a report in steps of five points (and each at 100 %), or every one when the total is unknown. */
export function progressReporter(onProgress: Progress): (received: number, total: number | undefined) => void {
  let lastPercent = -1;
  return (received, total) => {
    const percent = total === undefined ? undefined : Math.min(100, Math.floor((received * 100) / total));
    if (percent !== undefined && percent < lastPercent + 5 && percent !== 100) return;
    if (percent !== undefined) lastPercent = percent;
    onProgress(percent, received, total);
  };
}

/** The executable's bytes, held in memory in full; nothing is written. */
export async function downloadBytes(url: string, onProgress?: Progress): Promise<Uint8Array> {
  const failed = (err: unknown) => (err instanceof NetTimeoutError ? err : new Error(`Download failed: ${url}`, { cause: err }));
  const res = await request(url, { headers: { "user-agent": USER_AGENT }, redirect: "follow" }, siteAt(url)).catch((err: unknown) => {
    throw failed(err);
  });
  if (res.status < 200 || res.status > 299 || !res.body) throw new Error(`Download failed (${res.status}): ${url}`);
  const length = Number(res.headers.get("content-length"));
  const total = Number.isFinite(length) && length > 0 ? length : undefined;
  const chunks: Uint8Array[] = [];
  let received = 0;
  const report = onProgress ? progressReporter(onProgress) : undefined;
  const reader = res.body.getReader();
  for (;;) {
    const { done, value } = await reader.read().catch((err: unknown) => {
      throw failed(err);
    });
    if (done) break;
    chunks.push(value);
    received += value.byteLength;
    report?.(received, total);
  }
  // The runtime's reader does not always fail a body that ends early; such a download is
  // broken, never a release to stage. An encoded body's length counts the encoded bytes,
  // which the reader never sees, so only a plain body can be measured.
  const encoding = res.headers.get("content-encoding")?.trim().toLowerCase();
  const plain = !encoding || encoding === "identity";
  if (plain && total !== undefined && received < total) throw new Error(`Download incomplete (${received} of ${total} bytes): ${url}`);
  return new Uint8Array(Buffer.concat(chunks));
}

/** Writes `bytes` to "<dest>.download" and renames it to `dest`; on failure nothing is left behind. */
export async function writeStaged(dest: string, bytes: Uint8Array): Promise<void> {
  const partial = `${dest}.download`;
  if ((await stat(dest).catch(() => undefined))?.isDirectory()) {
    throw new Error(`Cannot stage the update: ${dest} is a folder. Remove it and run the update again.`);
  }
  try {
    await writeFile(partial, bytes);
    await rename(partial, dest);
  } catch (err) {
    await rm(partial, { force: true, recursive: true }).catch(() => {});
    const reason = err instanceof Error && "code" in err ? String(err.code) : String(err);
    throw new Error(`Cannot stage the update at ${dest} (${reason}).`, { cause: err });
  }
}

export async function downloadToFile(
  url: string,
  dest: string,
  onProgress?: Progress,
): Promise<void> {
  const bytes = await downloadBytes(url, onProgress);
  await mkdir(dirname(dest), { recursive: true });
  await writeStaged(dest, bytes);
}

export function progressLine(remote: string, percent: number | undefined, received: number, total: number | undefined): string {
  const mb = (bytes: number) => Math.round(bytes / 1_000_000);
  if (percent !== undefined && total !== undefined) {
    return `Downloading VUN ${remote}… ${percent}% (${mb(received)}/${mb(total)} MB)`;
  }
  return `Downloading VUN ${remote}… ${mb(received)} MB`;
}

export interface SwapPaths {
  staged: string;
  exe: string;
  backup: string;
  dir: string;
}

/**
 * Finishes a swap the CLI could not do: the move is retried until the running programs let go.
 * Backups go only once the new release is in place; when it never got there, the old one is put back.
 */
export function updateScript(paths: SwapPaths, movedAside: boolean): CmdScript {
  const [staged, exe, backup] = [cmdPath("VUN_STAGED"), cmdPath("VUN_EXE"), cmdPath("VUN_BACKUP")];
  return cmdScript(
    [
      ...retryUntil(`not exist ${staged}`, `move /y ${staged} ${exe}`),
      `if exist ${staged} goto kept`,
      `if not exist ${exe} goto kept`,
      movedAside ? `del /f /q ${backup} 2>nul` : "",
      'del /f /q "!VUN_INSTALL_DIR!\\vun.exe.old*" 2>nul',
      `${exe} setup /S`,
      "goto end",
      ":kept",
      movedAside ? `if not exist ${exe} move /y ${backup} ${exe}` : "",
      ":end",
    ],
    { VUN_INSTALL_DIR: paths.dir, VUN_STAGED: paths.staged, VUN_EXE: paths.exe, VUN_BACKUP: paths.backup },
  );
}

/** Runs the installed executable's silent setup, which refreshes the cache, runtime and Add/Remove Programs entry. */
export function refreshWindowsInstallMetadata(exe: string): Promise<void> {
  return runHiddenAndWait(exe, ["setup", "/S"]);
}

const attempt = (work: Promise<unknown>) =>
  work.then(
    () => true,
    () => false,
  );

export interface UpdateOptions {
  host?: WindowsHost;
  /** The swap's renames; tests put something in the way between them. */
  rename?: (from: string, to: string) => Promise<void>;
}

export async function updateWindowsExe(ui: Partial<Ui>, options: UpdateOptions = {}): Promise<void> {
  const host = options.host ?? currentHost();
  const move = options.rename ?? rename;
  const dir = windowsExeInstallDir(host);
  const exe = windowsExePath(host);
  if (!(await exists(exe))) throw new Error("No Windows vun.exe install found. Run the downloaded vun.exe installer first.");

  const site = siteBaseFromRegistry((await loadConfig()).registry);
  ui.info?.(`Checking ${site}/download/latest.json…`);
  const meta = await fetchLatestMeta(site);
  const remote = shown(text(meta.version) || "unknown");
  if (!(await updateIsDue(remote))) {
    ui.success?.(`Already up to date (${CLI_VERSION})`);
    return;
  }

  const arch = windowsHostArch(host);
  // Parsed once so that what the site wrote in the path reaches messages percent-encoded.
  const url = new URL(downloadAddress(site, exeDownloadPathFromMeta(meta, arch))).href;
  ui.info?.(`Downloading VUN ${remote} (${arch})…`);
  const staged = join(dir, "vun.exe.new");
  const bytes = await downloadBytes(url, (percent, received, total) => ui.status?.(progressLine(remote, percent, received, total)));
  ui.clearStatus?.();

  // The bytes checked are the bytes written: the check never reads the staged file back.
  const { checkSignedBy, installedSigner } = await import("./signature");
  const installed = await readFile(exe).catch((err: unknown) => {
    throw new Error(`Cannot read the installed ${exe} to check the update against it.`, { cause: err });
  });
  await checkSignedBy(bytes, await installedSigner(new Uint8Array(installed)));
  await writeStaged(staged, bytes);

  const backup = join(dir, `vun.exe.old-${Date.now()}`);
  const movedAside = await attempt(move(exe, backup));
  const swapped = await attempt(move(staged, exe));
  if (!swapped) {
    const script = join(scriptFolder(host), `vun-update-${Date.now()}.cmd`);
    try {
      await startDetachedScript(script, updateScript({ staged, exe, backup, dir }, movedAside));
    } catch (err) {
      // Without the script nothing would finish the swap: keep the old executable working.
      if (movedAside) await move(backup, exe).catch(() => {});
      throw err;
    }
    ui.success?.(`VUN ${remote} downloaded — close this terminal and open a new one, then run vun -v.`);
    return;
  }
  // The staged file sat on disk for a moment; what now stands at vun.exe runs next, so it must be what was checked.
  const placed = await readFile(exe).catch(() => undefined);
  if (!placed || !Buffer.from(bytes).equals(placed)) {
    await rm(exe, { force: true }).catch(() => {});
    if (movedAside) await move(backup, exe).catch(() => {});
    throw new Error("The update was undone: the staged vun.exe changed on disk after its signature check.");
  }
  if (movedAside) await rm(backup, { force: true }).catch(() => {});
  await rm(cliCacheRoot(host), { recursive: true, force: true }).catch(() => {});
  await refreshWindowsInstallMetadata(exe).catch(() => {});
  ui.success?.(`Updated Windows VUN ${CLI_VERSION} → ${remote}. Close this terminal and open a new one, then run vun -v.`);
}
