// Pointing the runtime's package installs at the VUN registry: the install address, the
// project's .npmrc and bunfig.toml, other tools' lockfiles, and the install environment.
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import {
  type CliConfig,
  DEFAULT_REGISTRY,
  LEGACY_HOST,
  PUBLIC_NPM_HOST,
  PUBLIC_NPM_REGISTRY,
  escapeRegExp,
  loadConfig,
  writeFileReplacing,
} from "../config";
import { spawnRuntime } from "./bridge";

export const LOCKFILE_NAMES = ["package-lock.json", "bun.lock", "yarn.lock", "pnpm-lock.yaml"];
const PRODUCT_HOST = new URL(DEFAULT_REGISTRY).host;

export async function isVunAppMonorepo(cwd: string = process.cwd()): Promise<boolean> {
  try {
    const pkg = JSON.parse(await readFile(join(cwd, "package.json"), "utf8"));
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
      text = await readFile(path, "utf8");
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

/** The CLI's two .npmrc lines for an install registry address. */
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
  const authKey = authLine.slice(0, -1); // up to and without "="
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

/** bunfig.toml with `registry` of `[install]` set; other keys and tables are kept. */
export function mergeBunfig(existing: string | undefined, installUrl: string): string {
  const entry = `registry = ${JSON.stringify(installUrl)}`;
  if (existing === undefined) return `[install]\n${entry}\n`;
  const lines = splitLines(existing);
  const header = lines.findIndex((line) => /^\s*\[install\]\s*(#.*)?$/.test(line));
  if (header === -1) {
    const out = [...lines];
    if (out.length > 0 && out[out.length - 1]!.trim() !== "") out.push("");
    out.push("[install]", entry);
    return out.join(eolOf(existing)) + eolOf(existing);
  }
  let end = lines.length;
  for (let i = header + 1; i < lines.length; i++) {
    if (/^\s*\[/.test(lines[i]!)) {
      end = i;
      break;
    }
  }
  const out = [...lines];
  const keyIndex = out.slice(header + 1, end).findIndex((line) => /^\s*registry\s*=/.test(line));
  if (keyIndex === -1) out.splice(header + 1, 0, entry);
  else out[header + 1 + keyIndex] = entry;
  return out.join(eolOf(existing)) + eolOf(existing);
}

async function readIfPresent(path: string): Promise<string | undefined> {
  try {
    return await readFile(path, "utf8");
  } catch (err) {
    if ((err as NodeJS.ErrnoException).code === "ENOENT") return undefined;
    throw err;
  }
}

export async function ensureInstallConfig(config: CliConfig, cwd: string = process.cwd()): Promise<void> {
  const installUrl = await resolveInstallRegistryUrl(config.registry, cwd);
  if (installUrl === PUBLIC_NPM_REGISTRY) await rewriteLegacyLockfileUrls(cwd);
  new URL(installUrl); // an address that does not parse fails before any file is written
  const npmrc = join(cwd, ".npmrc");
  await writeFileReplacing(npmrc, mergeNpmrc(await readIfPresent(npmrc), installUrl), 0o600);
  const bunfig = join(cwd, "bunfig.toml");
  await writeFileReplacing(bunfig, mergeBunfig(await readIfPresent(bunfig), installUrl));
}

export async function runtimeInstallEnv(config: CliConfig, cwd: string = process.cwd()): Promise<Record<string, string>> {
  const installUrl = await resolveInstallRegistryUrl(config.registry, cwd);
  const env: Record<string, string> = { npm_config_registry: installUrl };
  if (installUrl !== PUBLIC_NPM_REGISTRY && config.token) {
    env.npm_config__authToken = config.token;
    env.BUN_CONFIG_TOKEN = config.token;
  }
  return env;
}

export async function runtimePm(args: string[], outputAfter?: Promise<unknown>): Promise<number> {
  const config = await loadConfig();
  await ensureInstallConfig(config);
  return spawnRuntime({ args, env: await runtimeInstallEnv(config), brandOutput: true, outputAfter });
}
