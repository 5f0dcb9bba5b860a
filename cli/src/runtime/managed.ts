// The managed runtime: where it lives, its `bun` shim and search path, and installing,
// upgrading and finding it. Finding a runtime that is in place, the path of every command
// that starts one, asks the runtime's own file API: node:fs/promises, which costs a start
// more than that whole path, is loaded only to install or change files.
import { tmpdir } from "node:os";
import { delimiter, dirname, join, posix, resolve, win32 } from "node:path";
import { homeDir } from "../config";
import { request } from "../http";
import { SETTINGS } from "../settings";

export const RUNTIME_VERSION = "1.3.12";
export const RUNTIME_ASSET_SHA256: Record<string, string> = SETTINGS.runtimeAssetSHA256;
const isWindows = () => process.platform === "win32";
export const RUNTIME_NAME = process.platform === "win32" ? "vun-runtime.exe" : "vun-runtime";
export const BUN_SHIM_NAME = process.platform === "win32" ? "bun.exe" : "bun";

// ---------------------------------------------------------------- paths

/** The runtime root for a host: VUN_RUNTIME_DIR, else the install folder's runtime (Windows) or ~/.vun/runtime. */
export function runtimeRootFor(platform: string, env: Record<string, string | undefined>, home: string): string {
  if (env.VUN_RUNTIME_DIR) return env.VUN_RUNTIME_DIR;
  if (platform === "win32") {
    const base = env.LOCALAPPDATA || win32.join(home, "AppData", "Local");
    return win32.join(base, "Programs", "VUN", "runtime");
  }
  return posix.join(home, ".vun", "runtime");
}

export function runtimeRoot(): string {
  return runtimeRootFor(process.platform, process.env, homeDir());
}

export function managedRuntimePath(): string {
  return join(runtimeRoot(), RUNTIME_NAME);
}

export function shimFallbackDir(): string {
  return join(runtimeRoot(), "shims");
}

function versionMarkerPath(): string {
  return join(runtimeRoot(), "version");
}

const fs = () => import("node:fs/promises");

export async function exists(path: string): Promise<boolean> {
  const { stat } = await fs();
  return stat(path).then(
    () => true,
    () => false,
  );
}

async function readMarker(): Promise<string> {
  return Bun.file(versionMarkerPath())
    .text()
    .then(
      (text) => text.trim(),
      () => "",
    );
}

// ---------------------------------------------------------------- shim and search path

/** `#!/bin/sh` wrapper that runs the runtime under the name `bun`. */
export function wrapperScript(runtimeBin: string): string {
  return `#!/bin/sh\nexec '${runtimeBin.replaceAll("'", "'\\''")}' "$@"\n`;
}

export async function ensureBunShim(runtimeBin: string): Promise<string | null> {
  const ownFolders = [runtimeRoot(), shimFallbackDir()].map((dir) => resolve(dir));
  for (const dir of [dirname(runtimeBin), shimFallbackDir()]) {
    const shim = join(dir, BUN_SHIM_NAME);
    if (resolve(shim) === resolve(runtimeBin)) return dir;
    // Both regular files (links followed): sizes and times without a stat of node:fs.
    const bin = Bun.file(runtimeBin);
    const existing = Bun.file(shim);
    if ((await bin.exists()) && (await existing.exists())) {
      const sameFile = existing.size === bin.size && Math.abs(existing.lastModified - bin.lastModified) < 2000;
      const wrapper = !isWindows() && existing.size < 4096;
      if (sameFile || wrapper) return dir;
    }
    const { chmod, copyFile, link, lstat, mkdir, rm, writeFile } = await fs();
    // Beside a runtime that VUN_RUNTIME names, a `bun` that is not this runtime is the user's
    // own: it is never replaced, and the shim goes to our fallback folder instead.
    const taken = await lstat(shim).then(() => true, () => false);
    if (taken && !ownFolders.includes(resolve(dir))) continue;
    try {
      await mkdir(dir, { recursive: true });
      await rm(shim, { force: true });
      try {
        await link(runtimeBin, shim);
      } catch {
        if (isWindows()) {
          await copyFile(runtimeBin, shim);
        } else {
          await writeFile(shim, wrapperScript(runtimeBin), { mode: 0o755 });
          await chmod(shim, 0o755);
        }
      }
      return dir;
    } catch {
      // try the next folder
    }
  }
  return null;
}

export function withRuntimeOnPath(
  runtimeBin: string,
  env: Record<string, string | undefined>,
  shimDir: string | null,
): Record<string, string> {
  const sep = isWindows() ? ";" : delimiter;
  const leading = [...(shimDir ? [shimDir] : []), dirname(runtimeBin)];
  const current = (env.PATH ?? env.Path ?? process.env.PATH ?? "").split(sep).filter((part) => part !== "");
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const entry of [...leading, ...current]) {
    const key = resolve(entry);
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(entry);
  }
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(env)) if (value !== undefined) out[name] = value;
  out.PATH = kept.join(sep);
  out.Path = out.PATH;
  return out;
}

// ---------------------------------------------------------------- download and install

export function assetForPlatform(platform: string = process.platform, arch: string = process.arch): string {
  const cpu = arch === "arm64" ? "aarch64" : "x64";
  if (platform === "win32") return `bun-windows-${cpu}.zip`;
  if (platform === "darwin") return `bun-darwin-${cpu}.zip`;
  return `bun-linux-${cpu}.zip`;
}

export function releaseUrl(asset: string): string {
  return `${SETTINGS.runtimeReleaseBase}/bun-v${RUNTIME_VERSION}/${asset}`;
}

export async function downloadFile(url: string, dest: string): Promise<void> {
  const { mkdir, writeFile } = await fs();
  const peer = { service: "The VUN runtime download", address: url };
  const res = await request(url, { headers: { "user-agent": "vun-runtime-installer" }, redirect: "follow" }, peer);
  if (res.status < 200 || res.status > 299) throw new Error(`VUN runtime download failed (${res.status}).`);
  // The whole body first: a download cut off by silence leaves no file behind.
  const bytes = new Uint8Array(await res.arrayBuffer());
  await mkdir(dirname(dest), { recursive: true });
  await writeFile(dest, bytes);
}

/**
 * Text inside a single-quoted PowerShell string. PowerShell also ends such a string at
 * the typographic single quotes U+2018..U+201B, so those are doubled as well.
 */
export function psQuote(text: string): string {
  return `'${text.replace(/['\u2018\u2019\u201A\u201B]/g, (q) => q + q)}'`;
}

export function expandArchiveScript(zipPath: string, destDir: string): string {
  return [
    "",
    "$ErrorActionPreference = 'Stop'",
    `Expand-Archive -LiteralPath ${psQuote(zipPath)} -DestinationPath ${psQuote(destDir)} -Force`,
  ].join("\n");
}

/** Runs a tool hidden with its output discarded; fails when it cannot start or exits non-zero. */
async function runQuiet(command: string, args: string[]): Promise<void> {
  const { spawn } = await import("node:child_process");
  return new Promise((done, fail) => {
    const child = spawn(command, args, { stdio: "ignore", windowsHide: true });
    child.on("error", fail);
    child.on("close", (code, signal) => {
      if (code === 0) done();
      else fail(new Error(`${command} failed (${signal ?? `exit ${code}`})`));
    });
  });
}

async function findBinary(dir: string): Promise<string | undefined> {
  const { readdir } = await fs();
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = await findBinary(path);
      if (found) return found;
    } else if (/^bun(\.exe)?$/i.test(entry.name)) {
      return path;
    }
  }
  return undefined;
}

export async function extractZip(zipPath: string, destDir: string): Promise<string> {
  const { mkdir } = await fs();
  await mkdir(destDir, { recursive: true });
  if (isWindows()) {
    await runQuiet("powershell", ["-NoProfile", "-NonInteractive", "-Command", expandArchiveScript(zipPath, destDir)]);
  } else {
    await runQuiet("unzip", ["-o", zipPath, "-d", destDir]);
  }
  const binary = await findBinary(destDir);
  if (!binary) throw new Error("VUN runtime archive did not contain a binary.");
  return binary;
}

/** VUN_RUNTIME when it names a file. A folder is an error: it is no runtime, and the `bun` beside it is the user's. */
async function runtimeFromEnv(): Promise<string | undefined> {
  const named = process.env.VUN_RUNTIME;
  if (!named) return undefined;
  // The usual answer, a regular file, without node:fs; anything else is looked at closely.
  if (await Bun.file(named).exists()) return named;
  const { stat } = await fs();
  const found = await stat(named).catch(() => null);
  if (found?.isDirectory()) throw new Error(`VUN_RUNTIME names a folder, not the runtime binary: ${named}`);
  return found ? named : undefined;
}

export async function ensureRuntime(): Promise<string> {
  return (await runtimeFromEnv()) ?? (await ensureManagedRuntime());
}

async function ensureManagedRuntime(): Promise<string> {
  const managed = managedRuntimePath();
  if ((await Bun.file(managed).exists()) && (await readMarker()) === RUNTIME_VERSION) return managed;

  const { chmod, mkdir, readFile, rename, rm, writeFile } = await fs();
  const asset = assetForPlatform();
  const url = releaseUrl(asset);
  const work = join(tmpdir(), `vun-runtime-${Date.now()}`);
  try {
    await mkdir(work, { recursive: true });
    process.stderr.write("Installing VUN runtime…\n");
    const archive = join(work, asset);
    await downloadFile(url, archive);
    const { createHash } = await import("node:crypto");
    const digest = createHash("sha256")
      .update(await readFile(archive))
      .digest("hex");
    const expected = RUNTIME_ASSET_SHA256[asset];
    if (digest !== expected) {
      throw new Error(
        `VUN runtime download for ${asset} failed its integrity check (sha256 ${digest}, expected ${expected ?? "none known"}).`,
      );
    }
    const binary = await extractZip(archive, join(work, "out"));
    await mkdir(runtimeRoot(), { recursive: true });
    const tmp = `${managed}.tmp`;
    await rm(tmp, { force: true });
    const bytes = await readFile(binary);
    await writeFile(tmp, bytes);
    if (!isWindows()) await chmod(tmp, 0o755);
    await rm(managed, { force: true });
    await rename(tmp, managed);
    // The launcher's record of the binary's size, before the marker as the launcher writes it:
    // without it the launcher takes a stale record's mismatch for a damaged runtime.
    if (isWindows()) await writeFile(join(runtimeRoot(), "vun-runtime.size"), `${bytes.length}\n`);
    await writeFile(versionMarkerPath(), `${RUNTIME_VERSION}\n`);
    await ensureBunShim(managed).catch(() => null);
    return managed;
  } finally {
    await rm(work, { recursive: true, force: true }).catch(() => {});
  }
}

export async function upgradeManagedRuntime(): Promise<string> {
  const managed = managedRuntimePath();
  const named = process.env.VUN_RUNTIME;
  const fromEnv = await runtimeFromEnv();
  if (fromEnv && resolve(fromEnv) !== resolve(managed)) {
    await ensureBunShim(fromEnv);
    return fromEnv;
  }
  if ((await readMarker()) === RUNTIME_VERSION && (await exists(managed))) {
    await ensureBunShim(managed);
    return fromEnv ?? managed;
  }
  const { rm } = await fs();
  await rm(versionMarkerPath(), { force: true }).catch(() => {});
  await rm(join(runtimeRoot(), BUN_SHIM_NAME), { force: true }).catch(() => {});
  delete process.env.VUN_RUNTIME;
  try {
    return await ensureRuntime();
  } finally {
    if (named !== undefined) process.env.VUN_RUNTIME = named;
  }
}

/** First line of `which bun` / `where bun`, or undefined. */
async function lookUpOnPath(): Promise<string | undefined> {
  const { spawn } = await import("node:child_process");
  return new Promise((done) => {
    const child = spawn(isWindows() ? "where" : "which", ["bun"], {
      stdio: ["ignore", "pipe", "ignore"],
      windowsHide: true,
    });
    const chunks: Buffer[] = [];
    child.stdout.on("data", (chunk: Buffer) => chunks.push(chunk));
    child.on("error", () => done(undefined));
    child.on("close", (code) => {
      const text = Buffer.concat(chunks).toString("utf8").trim();
      done(code === 0 && text !== "" ? text.split(/\r?\n/)[0] : undefined);
    });
  });
}

/** The runtime a child is started with, and the folder of its `bun` shim (null when none could be made). */
export async function resolveRuntime(): Promise<{ bin: string; shimDir: string | null }> {
  const fromEnv = await runtimeFromEnv();
  try {
    const bin = fromEnv ?? (await ensureManagedRuntime());
    return { bin, shimDir: await ensureBunShim(bin) };
  } catch (err) {
    const found = await lookUpOnPath();
    if (found) return { bin: found, shimDir: await ensureBunShim(found) };
    const message = err instanceof Error ? err.message : String(err);
    throw new Error(`VUN runtime is not available (${message}). Re-run the VUN installer or set VUN_RUNTIME.`, {
      cause: err,
    });
  }
}
