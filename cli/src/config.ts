// User configuration (~/.vunrc), the project lockfile (vun-lock.yaml) and package.json.
// node:fs/promises is loaded only to write: setting it up costs a start more than a command's reads.
import { homedir } from "node:os";
import { join } from "node:path";
import { c } from "./colors";
import { SETTINGS } from "./settings";

export interface CliConfig {
  registry: string;
  token?: string;
  [key: string]: unknown;
}

export interface LockEntry {
  version: string;
  resolved: string;
  integrity: string;
  source: string;
  dependencies?: Record<string, string>;
}

export interface Lockfile {
  lockfileVersion: number;
  packages: Record<string, LockEntry>;
}

export const DEFAULT_REGISTRY: string = SETTINGS.productSite.replace(/\/+$/, "");
export const PUBLIC_NPM_REGISTRY: string = SETTINGS.publicNpmRegistry;
export const PUBLIC_NPM_HOST: string = new URL(SETTINGS.publicNpmRegistry).host;
export const PUBLIC_NPM_WEB_HOST: string = SETTINGS.publicNpmWebHost;
export const LEGACY_HOST: string = SETTINGS.legacyRegistryHost;
export const LEGACY_REGISTRY_HOST = new RegExp(`^https?://(www\\.)?${escapeRegExp(LEGACY_HOST)}/?`, "i");
export const LOCKFILE_NAME = "vun-lock.yaml";

/**
 * The user's home folder, read from the environment at each call the way the OS
 * reports it (HOME, or USERPROFILE on Windows); the runtime's homedir() caches it.
 */
export function homeDir(): string {
  const fromEnv = process.platform === "win32" ? process.env.USERPROFILE : process.env.HOME;
  return fromEnv || homedir();
}

/** ~/.vunrc, computed at each use. */
export function configPath(): string {
  return join(homeDir(), ".vunrc");
}

/** The path at start-up; code reads configPath(). */
export const CONFIG_PATH: string = configPath();

export function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** A file's text exactly as readFile(path, "utf8") gives it (a BOM kept), through the runtime's own file API. */
export async function readText(path: string): Promise<string> {
  try {
    return new TextDecoder("utf-8", { ignoreBOM: true }).decode(await Bun.file(path).bytes());
  } catch (err) {
    // A missing file reads the same either way; any other failure in node:fs's own words.
    if ((err as NodeJS.ErrnoException).code === "ENOENT") throw err;
    const { readFile } = await import("node:fs/promises");
    return readFile(path, "utf8");
  }
}

/**
 * Replaces a user's file without ever leaving it half written: the content goes to a
 * sibling first and is renamed over the target. `mode` is forced when given; otherwise
 * an existing file keeps its mode and a new one gets 0644.
 */
export async function writeFileReplacing(path: string, data: string | Uint8Array, mode?: number): Promise<void> {
  const { chmod, rename, rm, stat, writeFile } = await import("node:fs/promises");
  let finalMode = mode;
  if (finalMode === undefined) {
    finalMode = await stat(path).then(
      (s) => s.mode & 0o7777,
      () => 0o644,
    );
  }
  const tmp = `${path}.${process.pid}.tmp`;
  try {
    await writeFile(tmp, data, { mode: finalMode });
    if (process.platform !== "win32") await chmod(tmp, finalMode);
    await rename(tmp, path);
  } catch (err) {
    await rm(tmp, { force: true }).catch(() => {});
    throw err;
  }
}

export function normalizeRegistry(raw?: string): string {
  const value = (raw ?? DEFAULT_REGISTRY).trim().replace(/\/$/, "");
  if (value === "" || LEGACY_REGISTRY_HOST.test(value)) return DEFAULT_REGISTRY;
  return value;
}

/** True when a VUN_REGISTRY value names the public npm registry (which is not a VUN registry). */
export function namesPublicNpm(value: string): boolean {
  if (value === "npmjs") return true;
  if (value.toLowerCase().includes(PUBLIC_NPM_HOST.toLowerCase())) return true;
  return new RegExp(`^https?://${escapeRegExp(PUBLIC_NPM_WEB_HOST)}/?$`, "i").test(value);
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export async function loadConfig(): Promise<CliConfig> {
  const path = configPath();
  let config: CliConfig;
  let dirty = false;
  let canSave = true;
  let text: string | undefined;
  try {
    text = await readText(path);
    const parsed: unknown = JSON.parse(text);
    if (!isRecord(parsed)) throw new Error("not a JSON object");
    config = parsed as CliConfig;
  } catch (err) {
    config = { registry: DEFAULT_REGISTRY };
    dirty = true;
    if ((err as NodeJS.ErrnoException).code !== "ENOENT") canSave = await keepBrokenConfig(path);
  }
  const stored = typeof config.registry === "string" ? config.registry : undefined;
  const normalized = normalizeRegistry(stored);
  if (normalized !== config.registry) {
    config.registry = normalized;
    dirty = true;
  }

  const envRegistry = process.env.VUN_REGISTRY;
  if (envRegistry) {
    const value = envRegistry.trim();
    if (!namesPublicNpm(value)) config.registry = normalizeRegistry(value);
  }
  const envToken = process.env.VUN_TOKEN;
  if (envToken) config.token = envToken;

  if (dirty && canSave) await saveConfig(config).catch(() => {});
  return config;
}

/**
 * A .vunrc that cannot be used is moved aside before a fresh one is written, so the
 * user's token and registry can still be recovered from it. Returns whether the old
 * content is safe (moved away), i.e. whether writing the default record is allowed.
 */
async function keepBrokenConfig(path: string): Promise<boolean> {
  const backup = `${path}.broken-${Date.now()}`;
  try {
    const { rename } = await import("node:fs/promises");
    await rename(path, backup);
  } catch {
    return false;
  }
  process.stderr.write(
    `${c.yellow("warn")} ${path} could not be read as JSON; it was kept as ${backup} and a new configuration was written\n`,
  );
  return true;
}

export async function saveConfig(config: CliConfig): Promise<void> {
  await writeFileReplacing(configPath(), JSON.stringify(config, null, 2), 0o600);
}

export function emptyLockfile(): Lockfile {
  return { lockfileVersion: 1, packages: {} };
}

export async function loadLockfile(cwd: string = process.cwd()): Promise<Lockfile> {
  try {
    const text = await readText(join(cwd, LOCKFILE_NAME));
    const { parse } = await import("yaml");
    const parsed: unknown = parse(text);
    // Anything that is not a lockfile (an empty file, a list) is read like a missing one.
    if (!isRecord(parsed) || !isRecord(parsed.packages)) return emptyLockfile();
    return parsed as unknown as Lockfile;
  } catch {
    return emptyLockfile();
  }
}

/** The lockfile's text as it is saved. */
export async function lockfileText(lock: Lockfile): Promise<string> {
  const { stringify } = await import("yaml");
  return stringify(lock);
}

export async function saveLockfile(lock: Lockfile, cwd: string = process.cwd()): Promise<void> {
  await writeFileReplacing(join(cwd, LOCKFILE_NAME), await lockfileText(lock));
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type PackageJson = Record<string, any>;

export async function readPackageJson(cwd: string = process.cwd()): Promise<PackageJson> {
  return JSON.parse(await readText(join(cwd, "package.json")));
}

export async function writePackageJson(pkg: unknown, cwd: string = process.cwd()): Promise<void> {
  await writeFileReplacing(join(cwd, "package.json"), `${JSON.stringify(pkg, null, 2)}\n`);
}
