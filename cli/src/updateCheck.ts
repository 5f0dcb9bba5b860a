// The CLI's own version, and a one-line notice when the registry knows a newer one.
import { readFileSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { c } from "./colors";
import { homeDir, loadConfig, writeFileReplacing } from "./config";

declare const __VUN_CLI_VERSION__: string | undefined;

export const PRODUCT_VERSION = "1.1.9";
/** A registry that does not answer within this delays a command by no more than it. */
export const FETCH_TIMEOUT_MS = 1000;
const MAX_SESSIONS = 20;

function versionOfManifest(path: string): string | undefined {
  try {
    const version = JSON.parse(readFileSync(path, "utf8")).version;
    return typeof version === "string" && version !== "" ? version : undefined;
  } catch {
    return undefined;
  }
}

export function resolveCliVersion(): string {
  if (typeof __VUN_CLI_VERSION__ === "string" && __VUN_CLI_VERSION__ !== "") return __VUN_CLI_VERSION__;
  const bundleDir = dirname(process.argv[1] ?? ".");
  return (
    versionOfManifest(join(dirname(bundleDir), "package.json")) ??
    versionOfManifest(join(bundleDir, "package.json")) ??
    PRODUCT_VERSION
  );
}

export const CLI_VERSION: string = resolveCliVersion();

export function stateDir(): string {
  return join(homeDir(), ".vun");
}

export function statePath(): string {
  return join(stateDir(), "update-check.json");
}

export const STATE_DIR: string = stateDir();
export const STATE_PATH: string = statePath();

export interface UpdateCheckState {
  sessions: string[];
  latest?: string;
}

export function sessionKey(): string {
  const parts = [`ppid:${process.ppid}`];
  if (process.env.WT_SESSION) parts.push(`wt:${process.env.WT_SESSION}`);
  if (process.env.TERM_SESSION_ID) parts.push(`term:${process.env.TERM_SESSION_ID}`);
  return parts.join("|");
}

export async function loadState(): Promise<UpdateCheckState> {
  try {
    const raw = JSON.parse(await readFile(statePath(), "utf8"));
    const state: UpdateCheckState = { sessions: Array.isArray(raw?.sessions) ? raw.sessions : [] };
    if (raw?.latest !== undefined) state.latest = raw.latest;
    return state;
  } catch {
    return { sessions: [] };
  }
}

export async function saveState(state: UpdateCheckState): Promise<void> {
  await mkdir(stateDir(), { recursive: true });
  await writeFileReplacing(statePath(), JSON.stringify(state), 0o600);
}

export async function fetchLatestFromVun(registry: string): Promise<string | undefined> {
  const signal = AbortSignal.timeout(FETCH_TIMEOUT_MS);
  const res = await fetch(`${registry.replace(/\/$/, "")}/vun/v1/packages/vun`, {
    headers: { accept: "application/json", "user-agent": `vun-cli/${CLI_VERSION}` },
    signal,
  });
  if (res.status < 200 || res.status > 299) {
    await res.body?.cancel().catch(() => {});
    return undefined;
  }
  const body = JSON.parse(await res.text());
  const latest = body?.latest ?? body?.["dist-tags"]?.latest;
  return typeof latest === "string" ? latest : undefined;
}

/** The notice line, or undefined when `latest` is not a newer valid version. */
export async function updateNotice(current: string, latest: string | undefined): Promise<string | undefined> {
  if (latest === undefined) return undefined;
  const semver = await import("semver");
  if (!semver.valid(latest) || !semver.valid(current) || !semver.gt(latest, current)) return undefined;
  return `${c.yellow("▲")} ${c.bold("vun")} update available: ${c.dim(current)} ${c.cyan("→")} ${c.green(latest)}`;
}

export async function maybeNotifyUpdate(): Promise<void> {
  try {
    const key = sessionKey();
    const state = await loadState();
    if (state.sessions.includes(key)) return;
    const config = await loadConfig();
    const latest = await fetchLatestFromVun(config.registry);
    state.sessions = [...state.sessions, key].slice(-MAX_SESSIONS);
    if (latest !== undefined) state.latest = latest;
    await saveState(state);
    const line = await updateNotice(CLI_VERSION, latest);
    if (line) process.stderr.write(`${line}\n`);
  } catch {
    // the notice is a convenience: it never holds up or fails the command
  }
}
