// Pointing the runtime's package installs at the VUN registry: the install address, the
// project's .npmrc and bunfig.toml, other tools' lockfiles, and the install environment.
import { dirname, join, resolve } from "node:path";
import { c } from "../colors";
import {
  type CliConfig,
  DEFAULT_REGISTRY,
  LEGACY_HOST,
  PUBLIC_NPM_HOST,
  PUBLIC_NPM_REGISTRY,
  escapeRegExp,
  homeDir,
  loadConfig,
  readPackageJson,
  readText,
  writeFileReplacing,
} from "../config";
import { shownAddress } from "../http";
import { endRuntimeLine, spawnRuntime, type SpawnRuntimeOptions } from "./bridge";
import { lockTextFromRelay, lockTextToRelay, relayKey, startRelay } from "./relay";

export const LOCKFILE_NAMES = ["package-lock.json", "bun.lock", "yarn.lock", "pnpm-lock.yaml"];
const RUNTIME_LOCKFILE = "bun.lock";
const PRODUCT_HOST = new URL(DEFAULT_REGISTRY).host;

export async function isVunAppMonorepo(cwd: string = process.cwd()): Promise<boolean> {
  try {
    const pkg = await readPackageJson(cwd);
    return pkg?.name === "vun" && pkg?.private === true;
  } catch {
    return false;
  }
}

export async function resolveInstallRegistryUrl(registry: string, cwd: string = process.cwd()): Promise<string> {
  if (await isVunAppMonorepo(cwd)) return PUBLIC_NPM_REGISTRY;
  const base = registry.replace(/\/$/, "").replace(/\/npm$/i, "");
  if (
    process.env.VUN_BOOTSTRAP === "1" ||
    process.env.VUN_USE_NPM_UPSTREAM === "1" ||
    base.toLowerCase().includes(PUBLIC_NPM_HOST.toLowerCase())
  ) {
    return PUBLIC_NPM_REGISTRY;
  }
  return `${base}/npm/`;
}

const LEGACY_ADDRESS = new RegExp(
  `https://(?:www\\.)?(?:${escapeRegExp(LEGACY_HOST)}|${escapeRegExp(PRODUCT_HOST)})/npm/([^\\s"'\\\\]+)`,
  "g",
);

/** Moves tarball addresses of the VUN registry in a lockfile's text to the public npm registry. */
export function rewriteLegacyUrlsInText(text: string): string {
  const base = PUBLIC_NPM_REGISTRY.replace(/\/$/, "");
  return text.replace(LEGACY_ADDRESS, (_match, path: string) => {
    let decoded = path;
    try {
      decoded = decodeURIComponent(path);
    } catch {
      // a malformed percent sequence: keep the path as it is
    }
    return `${base}/${decoded.replace(/^\//, "")}`;
  });
}

export async function rewriteLegacyLockfileUrls(cwd: string = process.cwd()): Promise<number> {
  let count = 0;
  for (const name of LOCKFILE_NAMES) {
    const path = join(cwd, name);
    let text: string;
    try {
      text = await readText(path);
    } catch {
      continue;
    }
    const next = rewriteLegacyUrlsInText(text);
    if (next !== text) {
      await writeFileReplacing(path, next);
      count += 1;
    }
  }
  return count;
}

/** The CLI's two .npmrc lines for an install registry address; the token is never one of them. */
export function npmrcEntries(installUrl: string): { registryLine: string; authLine: string } {
  const { host } = new URL(installUrl);
  const prefix = installUrl.includes("/npm") ? "/npm" : "";
  return { registryLine: `registry=${installUrl}`, authLine: `//${host}${prefix}/:_authToken=` };
}

/** The line ending a file already uses, so a rewrite does not change it. */
function eolOf(text: string): string {
  return text.includes("\r\n") ? "\r\n" : "\n";
}

function splitLines(text: string): string[] {
  const lines = text.split(/\r?\n/);
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return lines;
}

/**
 * .npmrc with the CLI's registry and auth lines in place of earlier ones; every other
 * line (scope registries, tokens for other hosts, comments) stays where it was.
 */
export function mergeNpmrc(existing: string | undefined, installUrl: string): string {
  const { registryLine, authLine } = npmrcEntries(installUrl);
  if (existing === undefined) return `${registryLine}\n${authLine}\n`;
  const authKey = authLine.slice(0, authLine.indexOf("=")); // up to and without "="
  const out: string[] = [];
  let placedRegistry = false;
  let placedAuth = false;
  for (const line of splitLines(existing)) {
    const trimmed = line.trim();
    if (/^registry\s*=/.test(trimmed)) {
      if (!placedRegistry) out.push(registryLine);
      placedRegistry = true;
    } else if (trimmed.split("=")[0]?.trim() === authKey) {
      if (!placedAuth) out.push(authLine);
      placedAuth = true;
    } else {
      out.push(line);
    }
  }
  if (!placedRegistry) out.push(registryLine);
  if (!placedAuth) out.push(authLine);
  const eol = eolOf(existing);
  return out.join(eol) + eol;
}

const TABLE_HEADER = /^\s*\[/;
const tableIs = (line: string, name: string) => new RegExp(`^\\s*\\[\\s*${name}\\s*\\]\\s*(#.*)?$`).test(line);
/** `key = …` and `key.url = …`, where key is a dotted path such as "install . registry". */
const assigns = (line: string, key: string) => new RegExp(`^\\s*${key}\\s*(\\.\\s*url\\s*)?=`).test(line);

/** The line index range [start, end) of a table's own keys; start -1 when there is no such table. */
function tableRange(lines: string[], name: string): [number, number] {
  const header = lines.findIndex((line) => tableIs(line, name));
  if (header === -1) return [-1, -1];
  let end = header + 1;
  while (end < lines.length && !TABLE_HEADER.test(lines[end]!)) end += 1;
  return [header + 1, end];
}

/** `registry = "<url>"`, or `registry.url = "<url>"` when the line set the url of a registry table. */
function registryAssignment(line: string, installUrl: string): string {
  const key = line.slice(0, line.indexOf("=")).trim();
  return `${key} = ${JSON.stringify(installUrl)}`;
}

/**
 * bunfig.toml with the install registry set; other keys and tables are kept. The registry
 * may already be set in any of the forms the runtime reads: `registry` (or `registry.url`)
 * under [install], `install.registry` (or `install.registry.url`) before any table, or
 * `url` under [install.registry]; that setting is replaced where it stands. The result is
 * parsed before it is used: a text that would not parse, or would not name the registry,
 * is refused and the file stays as it was.
 */
export function mergeBunfig(existing: string | undefined, installUrl: string): string {
  const entry = `registry = ${JSON.stringify(installUrl)}`;
  if (existing === undefined) return `[install]\n${entry}\n`;
  const eol = eolOf(existing);
  const out = splitLines(existing);
  const firstTable = out.findIndex((line) => TABLE_HEADER.test(line));
  const topEnd = firstTable === -1 ? out.length : firstTable;
  const [installStart, installEnd] = tableRange(out, "install");
  const [registryStart, registryEnd] = tableRange(out, "install\\s*\\.\\s*registry");

  const replaceIn = (start: number, end: number, key: string) => {
    const at = out.slice(start, end).findIndex((line) => assigns(line, key));
    if (at === -1) return false;
    out[start + at] = registryAssignment(out[start + at]!, installUrl);
    return true;
  };
  const placed =
    replaceIn(0, topEnd, "install\\s*\\.\\s*registry") ||
    (installStart !== -1 && replaceIn(installStart, installEnd, "registry")) ||
    (registryStart !== -1 && replaceIn(registryStart, registryEnd, "url"));
  const value = JSON.stringify(installUrl);
  const dotted = (start: number, end: number, key: string) =>
    out.slice(start, end).some((line) => new RegExp(`^\\s*${key}\\s*\\.`).test(line));
  if (!placed) {
    // A new setting takes the form its neighbours use, or the runtime sees the key twice.
    if (installStart !== -1) out.splice(installStart, 0, dotted(installStart, installEnd, "registry") ? `registry.url = ${value}` : entry);
    else if (registryStart !== -1) out.splice(registryStart, 0, `url = ${value}`);
    else if (dotted(0, topEnd, "install")) {
      let at = topEnd;
      while (at > 0 && out[at - 1]!.trim() === "") at -= 1;
      out.splice(at, 0, `install.registry = ${value}`);
    }
    else {
      if (out.length > 0 && out[out.length - 1]!.trim() !== "") out.push("");
      out.push("[install]", entry);
    }
  }
  const merged = out.join(eol) + eol;
  checkBunfig(merged, installUrl);
  return merged;
}

/** The runtime refuses a bunfig.toml that does not parse, for every command: never write one. */
function checkBunfig(text: string, installUrl: string): void {
  let parsed: { install?: { registry?: string | { url?: string } } };
  try {
    parsed = Bun.TOML.parse(text) as typeof parsed;
  } catch (err) {
    throw new Error(`bunfig.toml: the registry cannot be set (${(err as Error).message}); the file was left as it was`, {
      cause: err,
    });
  }
  const registry = parsed.install?.registry;
  const url = typeof registry === "string" ? registry : registry?.url;
  if (url !== installUrl) throw new Error("bunfig.toml: the registry cannot be set in the form the file uses; the file was left as it was");
}

async function readIfPresent(path: string): Promise<string | undefined> {
  try {
    return await readText(path);
  } catch (err) {
    if ((err as NodeJS.ErrnoException).code === "ENOENT") return undefined;
    throw err;
  }
}

export async function ensureInstallConfig(config: CliConfig, cwd: string = process.cwd()): Promise<void> {
  await writeInstallConfig(await resolveInstallRegistryUrl(config.registry, cwd), cwd);
}

async function writeInstallConfig(installUrl: string, cwd: string): Promise<void> {
  new URL(installUrl); // an address that does not parse fails before any file is written
  // The home folder's .npmrc and bunfig.toml are every tool's own settings, not a
  // project's: there the runtime's command line alone carries the registry.
  if (resolve(cwd) === resolve(homeDir())) return;
  if (installUrl === PUBLIC_NPM_REGISTRY) await rewriteLegacyLockfileUrls(cwd);
  const npmrc = join(cwd, ".npmrc");
  const npmrcText = mergeNpmrc(await readIfPresent(npmrc), installUrl);
  // Both texts are made before either file is written, so a refusal leaves both alone.
  const bunfig = join(cwd, "bunfig.toml");
  const bunfigText = mergeBunfig(await readIfPresent(bunfig), installUrl);
  await writeFileReplacing(npmrc, npmrcText, 0o600);
  await writeFileReplacing(bunfig, bunfigText);
}

/**
 * The variables that point the runtime, and npm-compatible tools its scripts start, at
 * `registryUrl`. The relay is reached directly, never through a proxy that the user's
 * environment or a project's .env names (the process's own NO_PROXY wins over a .env's).
 */
export function runtimeInstallEnv(registryUrl: string, env: Record<string, string | undefined> = process.env): Record<string, string> {
  const { hostname } = new URL(registryUrl);
  const noProxy = [env.NO_PROXY ?? env.no_proxy, hostname].filter(Boolean).join(",");
  return { npm_config_registry: registryUrl, NO_PROXY: noProxy, no_proxy: noProxy };
}

/**
 * The runtime's arguments with the registry given on its command line, the one form that
 * wins over a project's .env, .npmrc and bunfig.toml. `create` hands its arguments to the
 * template it runs, so it takes the registry from the environment only.
 */
export function withRegistryArgs(args: readonly string[], registryUrl: string): string[] {
  const [command, ...rest] = args;
  if (command === undefined || command === "create") return [...args];
  return [command, "--registry", registryUrl, ...rest];
}

/** The registry side of one package command: how the runtime is run for package work. */
export interface InstallRegistry {
  /** Runs the runtime for package work against the registry; returns its exit code. */
  spawn(opts: SpawnRuntimeOptions): Promise<number>;
}

/**
 * The install registry for a configuration and project folder; `writeFiles` writes the
 * project's .npmrc and bunfig.toml first. Each runtime run goes through a relay of its own
 * (./relay): it holds the token, which the runtime never does, and bounds the waits on the
 * registry, which the runtime does not.
 */
export async function installRegistry(
  config: CliConfig,
  cwd: string = process.cwd(),
  { writeFiles = true }: { writeFiles?: boolean } = {},
): Promise<InstallRegistry> {
  const url = await resolveInstallRegistryUrl(config.registry, cwd);
  if (writeFiles) await writeInstallConfig(url, cwd);
  const token = url !== PUBLIC_NPM_REGISTRY && config.token ? config.token : undefined;
  return { spawn: (opts) => spawnThroughRegistry(url, token, opts) };
}

async function spawnThroughRegistry(installUrl: string, token: string | undefined, opts: SpawnRuntimeOptions): Promise<number> {
  const relay = startRelay(installUrl, token, await relayKey());
  const cwd = opts.cwd ?? process.cwd();
  const before = await runtimeLock(opts.args, cwd);
  try {
    if (before) await replaceLock(before, lockTextToRelay(before.text, installUrl, relay.url));
    const code = await spawnRuntime({
      ...opts,
      args: withRegistryArgs(opts.args, relay.url),
      env: { ...opts.env, ...runtimeInstallEnv(relay.url) },
      // The user sees the registry's address, never the relay's and its capability.
      addressShown: { from: relay.url.replace(/\/$/, ""), to: shownAddress(installUrl) },
    });
    const failure = relay.failure();
    if (code !== 0 && failure) {
      endRuntimeLine();
      process.stderr.write(`${c.yellow("warn")} ${failure}\n`);
    }
    return code;
  } finally {
    relay.stop();
    // The runtime wrote the relay's addresses: every lockfile it used or made goes back
    // to the registry's (the one found before, and a new one nearer the project).
    const after = await runtimeLock(opts.args, cwd);
    const paths = new Set([before?.path, after?.path].filter((path) => path !== undefined));
    for (const path of paths) {
      const text = path === after?.path ? after.text : await readText(path).catch(() => undefined);
      if (text !== undefined) await replaceLock({ path, text }, lockTextFromRelay(text, installUrl));
    }
  }
}

/**
 * The runtime's bun.lock for a command, with its text: the global folder's for -g; else
 * the nearest one from the project up (a workspace member uses the root's).
 */
async function runtimeLock(args: readonly string[], cwd: string): Promise<{ path: string; text: string } | undefined> {
  const global = args.includes("-g") || args.includes("--global");
  const env = process.env;
  let at = global ? env.BUN_INSTALL_GLOBAL_DIR || join(env.BUN_INSTALL || join(homeDir(), ".bun"), "install", "global") : resolve(cwd);
  for (;;) {
    const path = join(at, RUNTIME_LOCKFILE);
    const text = await readText(path).catch(() => undefined);
    if (text !== undefined) return { path, text };
    const parent = dirname(at);
    if (global || parent === at) return undefined;
    at = parent;
  }
}

/** Writes a lockfile's new text; the same text writes nothing. */
async function replaceLock(lock: { path: string; text: string }, next: string): Promise<void> {
  if (next !== lock.text) await writeFileReplacing(lock.path, next);
}

export async function runtimePm(args: string[], outputAfter?: Promise<unknown>): Promise<number> {
  const registry = await installRegistry(await loadConfig());
  return registry.spawn({ args, brandOutput: true, outputAfter });
}
