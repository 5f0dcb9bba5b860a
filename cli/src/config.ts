// User configuration (~/.vunrc), the project lockfile (vun-lock.yaml) and package.json.
// node:fs/promises is loaded only to write: setting it up costs a start more than a command's reads.
import { homedir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { c } from "./colors";
import { SETTINGS } from "./settings";
import { yamlText } from "./yamlText";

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

/** ~/.vun, the folder of the CLI's own files (the update check's, the relay key, global packages), computed at each use. */
export function stateDir(): string {
  return join(homeDir(), ".vun");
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

/** A symbolic link's final target (also when it does not exist yet); any other path as it is. */
async function throughLinks(path: string): Promise<string> {
  const { lstat, readlink, realpath } = await import("node:fs/promises");
  const isLink = await lstat(path).then(
    (s) => s.isSymbolicLink(),
    () => false,
  );
  if (!isLink) return path;
  return realpath(path).catch(async () => resolve(dirname(path), await readlink(path)));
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
 * sibling first and is renamed over the target. A symbolic link is written through, so
 * the link stays and its target changes. `mode` is forced when given; otherwise an
 * existing file keeps its mode and a new one gets 0644. A file that already holds the
 * content, with the mode asked for, is left as it is. Failures name the user's file.
 */
export async function writeFileReplacing(path: string, data: string | Uint8Array, mode?: number): Promise<void> {
  // Stats through links from the runtime's own file API: the usual case, a file that
  // already holds the content, never loads node:fs.
  const current = await Bun.file(path)
    .stat()
    .catch(() => undefined);
  // Windows keeps no such mode: there the content alone decides.
  const modeHolds = mode === undefined || process.platform === "win32" || (current !== undefined && (current.mode & 0o7777) === mode);
  if (current?.isFile() && current.size === byteLength(data) && modeHolds && (await sameBytes(path, data))) return;
  const { chmod, rename, rm, writeFile } = await import("node:fs/promises");
  const target = await throughLinks(path);
  let finalMode = mode;
  if (finalMode === undefined) finalMode = current ? current.mode & 0o7777 : 0o644;
  const tmp = `${target}.${process.pid}.tmp`;
  try {
    await writeFile(tmp, data, { mode: finalMode });
    if (process.platform !== "win32") await chmod(tmp, finalMode);
    await rename(tmp, target);
  } catch (err) {
    await rm(tmp, { force: true }).catch(() => {});
    if (err instanceof Error) err.message = err.message.replaceAll(tmp, path);
    throw err;
  }
}

const byteLength = (data: string | Uint8Array) => (typeof data === "string" ? Buffer.byteLength(data) : data.byteLength);

async function sameBytes(path: string, data: string | Uint8Array): Promise<boolean> {
  const held = await Bun.file(path)
    .bytes()
    .catch(() => undefined);
  return held !== undefined && Buffer.from(held).equals(typeof data === "string" ? Buffer.from(data) : data);
}

const BOM = "\uFEFF";

/** A text's byte order mark (Windows editors write one) and the text after it. */
export function splitBom(text: string): { bom: string; body: string } {
  return text.startsWith(BOM) ? { bom: BOM, body: text.slice(1) } : { bom: "", body: text };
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

/** What the file held for the fields that the environment overrode in a loaded record. */
interface EnvOverride {
  field: "registry" | "token";
  value: string;
  stored: unknown;
}
const envOverrides = new WeakMap<CliConfig, EnvOverride[]>();
/** Records read from a .vunrc that began with a byte order mark: it is written back with it. */
const withBom = new WeakSet<CliConfig>();

/**
 * The user's BUN_CONFIG_VERBOSE_FETCH, for the runtime's children only: the runtime prints
 * every request's headers when it is set, and the CLI's own requests carry the token.
 */
export const USER_VERBOSE_FETCH: string | undefined = process.env.BUN_CONFIG_VERBOSE_FETCH;
if (USER_VERBOSE_FETCH !== undefined) process.env.BUN_CONFIG_VERBOSE_FETCH = "false";

/**
 * .vunrc's text as this process last read or wrote it: the update notice and the command
 * both load the configuration, and the file is read once.
 */
let configText: { path: string; text: Promise<string> } | undefined;

function readConfigText(path: string): Promise<string> {
  if (configText?.path !== path) configText = { path, text: readText(path) };
  return configText.text;
}

/** The token the CLI works with: VUN_TOKEN, else the one in .vunrc. Reads only; never writes. */
export async function configuredToken(): Promise<string | undefined> {
  if (process.env.VUN_TOKEN) return process.env.VUN_TOKEN;
  try {
    const parsed: unknown = JSON.parse(splitBom(await readConfigText(configPath())).body);
    return isRecord(parsed) && typeof parsed.token === "string" && parsed.token !== "" ? parsed.token : undefined;
  } catch {
    return undefined;
  }
}

export async function loadConfig(): Promise<CliConfig> {
  const path = configPath();
  let config: CliConfig;
  let dirty = false;
  let canSave = true;
  let text: string | undefined;
  try {
    text = await readConfigText(path);
    const parsed: unknown = JSON.parse(splitBom(text).body);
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

  // Environment overrides are used for this run only: saveConfig writes back what the
  // file held for them, so a token or address from the environment never lands on disk.
  const overrides: EnvOverride[] = [];
  const envRegistry = process.env.VUN_REGISTRY;
  if (envRegistry) {
    const value = envRegistry.trim();
    if (!namesPublicNpm(value)) {
      overrides.push({ field: "registry", value: normalizeRegistry(value), stored: config.registry });
      config.registry = normalizeRegistry(value);
    }
  }
  const envToken = process.env.VUN_TOKEN;
  if (envToken) {
    overrides.push({ field: "token", value: envToken, stored: config.token });
    config.token = envToken;
  }
  envOverrides.set(config, overrides);
  if (text !== undefined && splitBom(text).bom) withBom.add(config);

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
    configText = undefined;
    await rename(path, backup);
  } catch {
    return false;
  }
  process.stderr.write(
    `${c.yellow("warn")} ${path} could not be read as JSON; it was kept as ${backup} and a new configuration was written\n`,
  );
  return true;
}

/** Writes the record; a field still holding its environment override is written as the file had it. */
export async function saveConfig(config: CliConfig): Promise<void> {
  const record: Record<string, unknown> = { ...config };
  for (const { field, value, stored } of envOverrides.get(config) ?? []) {
    if (record[field] !== value) continue; // changed in this run (config, login): the new value is saved
    if (stored === undefined) delete record[field];
    else record[field] = stored;
  }
  const bom = withBom.has(config) ? BOM : "";
  const path = configPath();
  const text = bom + JSON.stringify(record, null, 2);
  configText = undefined;
  await writeFileReplacing(path, text, 0o600);
  configText = { path, text: Promise.resolve(text) };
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
  // The library only for what the quick writer leaves to it.
  return yamlText(lock) ?? (await import("yaml")).stringify(lock);
}

export async function saveLockfile(lock: Lockfile, cwd: string = process.cwd()): Promise<void> {
  await writeFileReplacing(join(cwd, LOCKFILE_NAME), await lockfileText(lock));
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type PackageJson = Record<string, any>;

export async function readPackageJson(cwd: string = process.cwd()): Promise<PackageJson> {
  const path = join(cwd, "package.json");
  const text = await readText(path);
  try {
    return JSON.parse(splitBom(text).body);
  } catch (err) {
    throw new Error(`${path} is not valid JSON: ${(err as Error).message}`, { cause: err });
  }
}

/**
 * Writes the manifest. An existing file is edited only where the value differs from it,
 * so everything the operation did not change keeps its spelling (big numbers, 1.50,
 * escapes), its key order, its layout and a byte order mark.
 */
export async function writePackageJson(pkg: unknown, cwd: string = process.cwd()): Promise<void> {
  const path = join(cwd, "package.json");
  const current = await readText(path).catch(() => undefined);
  await writeFileReplacing(path, await packageJsonText(pkg, current));
}

/** The manifest text for `pkg`, made from the file's `current` text when there is one. */
export async function packageJsonText(pkg: unknown, current?: string): Promise<string> {
  const fresh = `${JSON.stringify(pkg, null, 2)}\n`;
  if (current === undefined) return fresh;
  const { bom, body } = splitBom(current);
  // Loaded here only: most commands never write a manifest.
  const { editJsonText } = await import("./jsonEdit");
  return bom + (editJsonText(body, pkg) ?? fresh);
}
