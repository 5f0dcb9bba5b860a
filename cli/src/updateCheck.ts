// The CLI's own version, and a one-line notice when the registry knows a newer one.
import { dirname, join } from "node:path";
import { c } from "./colors";
import { loadConfig, readText, stateDir, writeFileReplacing } from "./config";
import { inert } from "./ui";

declare const __VUN_CLI_VERSION__: string | undefined;

export const PRODUCT_VERSION = "1.1.9";
/** A registry that does not answer within this delays a command by no more than it. */
export const FETCH_TIMEOUT_MS = 1000;
/** Redirects followed before the check gives up (a loop ends here too). */
export const MAX_REDIRECTS = 5;
const REDIRECT_STATUSES = new Set([301, 302, 303, 307, 308]);
const MAX_SESSIONS = 20;

function versionOfManifest(path: string): string | undefined {
  try {
    // loaded here: with the build's version defined this never runs
    const { readFileSync } = require("node:fs") as typeof import("node:fs");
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

export function statePath(): string {
  return join(stateDir(), "update-check.json");
}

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
    const raw = JSON.parse(await readText(statePath()));
    const state: UpdateCheckState = { sessions: Array.isArray(raw?.sessions) ? raw.sessions : [] };
    if (raw?.latest !== undefined) state.latest = raw.latest;
    return state;
  } catch {
    return { sessions: [] };
  }
}

export async function saveState(state: UpdateCheckState): Promise<void> {
  const { mkdir } = await import("node:fs/promises");
  await mkdir(stateDir(), { recursive: true });
  await writeFileReplacing(statePath(), JSON.stringify(state), 0o600);
}

interface SmallResponse {
  status: number;
  body: string;
  /** The Location header, when the answer has one. */
  location?: string;
}

/**
 * GET over a bare socket, for plain-HTTP registries such as the local development site:
 * the runtime's fetch spends ~35 ms starting its client on first use (node:http more),
 * which every command would pay for the notice. HTTPS goes through fetch and its
 * certificate checks.
 */
export function plainHttpGet(url: URL, headers: Record<string, string>, timeoutMs: number): Promise<SmallResponse> {
  return new Promise((done, fail) => {
    const chunks: Buffer[] = [];
    let finished = false;
    let socket: { end(): void } | undefined;
    const finish = (err?: Error) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      socket?.end();
      if (err) return fail(err);
      try {
        done(parseHttpResponse(Buffer.concat(chunks)));
      } catch (parseError) {
        fail(parseError as Error);
      }
    };
    const timer = setTimeout(() => finish(new Error(`no answer from ${url.host} within ${timeoutMs} ms`)), timeoutMs);
    const lines = [`GET ${url.pathname}${url.search} HTTP/1.1`, `host: ${url.host}`, "connection: close"];
    for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
    Bun.connect({
      hostname: url.hostname.replace(/^\[|\]$/g, ""),
      port: Number(url.port || 80),
      socket: {
        open(s) {
          socket = s;
          s.write(`${lines.join("\r\n")}\r\n\r\n`);
        },
        data(_s, data) {
          chunks.push(Buffer.from(data));
          // A server may keep the connection open despite "connection: close".
          if (isCompleteFramedResponse(Buffer.concat(chunks))) finish();
        },
        close() {
          finish();
        },
        error(_s, err) {
          finish(err);
        },
        connectError(_s, err) {
          finish(err);
        },
      },
    }).catch((err: Error) => finish(err));
  });
}

/** True once a response with a length or chunked body has all of it; one without either ends at close. */
export function isCompleteFramedResponse(raw: Buffer): boolean {
  const end = raw.indexOf("\r\n\r\n");
  if (end === -1) return false;
  if (!/^(content-length|transfer-encoding)[ \t]*:/im.test(raw.subarray(0, end).toString("latin1"))) return false;
  try {
    parseHttpResponse(raw);
    return true;
  } catch {
    return false;
  }
}

/** Status and body of a complete HTTP/1.1 response (fixed length, chunked, or up to close). */
export function parseHttpResponse(raw: Buffer): SmallResponse {
  const end = raw.indexOf("\r\n\r\n");
  if (end === -1) throw new Error("incomplete HTTP response");
  const head = raw.subarray(0, end).toString("latin1").split("\r\n");
  const status = /^HTTP\/1\.[01] (\d{3})/.exec(head[0] ?? "");
  if (!status) throw new Error("not an HTTP response");
  const header = (name: string) =>
    head.slice(1).find((line) => line.slice(0, line.indexOf(":")).trim().toLowerCase() === name)?.replace(/^[^:]*:\s*/, "");
  let body = raw.subarray(end + 4);
  if (/chunked/i.test(header("transfer-encoding") ?? "")) {
    const parts: Buffer[] = [];
    let at = 0;
    for (;;) {
      const lineEnd = body.indexOf("\r\n", at);
      if (lineEnd === -1) throw new Error("truncated chunked body");
      const size = Number.parseInt(body.subarray(at, lineEnd).toString("latin1"), 16);
      if (Number.isNaN(size)) throw new Error("bad chunk size");
      if (size === 0) break;
      if (lineEnd + 2 + size > body.length) throw new Error("truncated chunked body");
      parts.push(body.subarray(lineEnd + 2, lineEnd + 2 + size));
      at = lineEnd + 2 + size + 2;
    }
    body = Buffer.concat(parts);
  } else {
    const length = header("content-length");
    if (length !== undefined) {
      const n = Number(length);
      if (body.length < n) throw new Error("truncated body");
      body = body.subarray(0, n);
    }
  }
  const response: SmallResponse = { status: Number(status[1]), body: body.toString("utf8") };
  const location = header("location");
  if (location !== undefined) response.location = location.trim();
  return response;
}

async function getOnce(url: URL, headers: Record<string, string>, timeoutMs: number): Promise<SmallResponse> {
  if (url.protocol === "http:") return plainHttpGet(url, headers, timeoutMs);
  if (url.protocol !== "https:") throw new Error(`not a web address: ${url.href}`);
  const res = await fetch(url, { headers, redirect: "manual", signal: AbortSignal.timeout(timeoutMs) });
  const location = res.headers.get("location");
  return { status: res.status, body: await res.text(), ...(location === null ? {} : { location }) };
}

/**
 * GET that follows redirects as the registry client's requests do (a relative Location
 * against the current address, http and https only), at most MAX_REDIRECTS of them, all
 * within one FETCH_TIMEOUT_MS.
 */
async function getText(url: string, headers: Record<string, string>): Promise<SmallResponse> {
  const deadline = Date.now() + FETCH_TIMEOUT_MS;
  let current = new URL(url);
  for (let hops = 0; ; hops++) {
    const res = await getOnce(current, headers, Math.max(1, deadline - Date.now()));
    if (!REDIRECT_STATUSES.has(res.status) || res.location === undefined) return res;
    if (hops === MAX_REDIRECTS) throw new Error(`more than ${MAX_REDIRECTS} redirects from ${url}`);
    current = new URL(res.location, current);
  }
}

export async function fetchLatestFromVun(registry: string): Promise<string | undefined> {
  const res = await getText(`${registry.replace(/\/$/, "")}/vun/v1/packages/vun`, {
    accept: "application/json",
    "user-agent": `vun-cli/${CLI_VERSION}`,
  });
  if (res.status < 200 || res.status > 299) return undefined;
  const body = JSON.parse(res.body);
  const latest = body?.latest ?? body?.["dist-tags"]?.latest;
  return typeof latest === "string" ? latest : undefined;
}

/** The notice line, or undefined when `latest` is not a newer valid version. */
export async function updateNotice(current: string, latest: string | undefined): Promise<string | undefined> {
  // the same version, the usual answer, needs no comparison and so no semver
  if (latest === undefined || latest === current) return undefined;
  // only the two functions, not the whole library: this runs before every command
  const [{ default: valid }, { default: gt }] = await Promise.all([
    import("semver/functions/valid"),
    import("semver/functions/gt"),
  ]);
  if (!valid(latest) || !valid(current) || !gt(latest, current)) return undefined;
  return `${c.yellow("▲")} ${c.bold("vun")} update available: ${c.dim(current)} ${c.cyan("→")} ${c.green(inert(latest))}`;
}

/** A check under way: the session's key, the state it was read with, and the newest version found. */
export interface StartedCheck {
  key: string;
  state: UpdateCheckState;
  latest: string | undefined;
}

/**
 * The part of the check that waits on the disk and the registry, started before anything
 * else so that it runs beside the command. Nothing is saved or printed yet; it yields
 * nothing when the session has been checked or the registry could not be asked.
 */
export async function startUpdateCheck(): Promise<StartedCheck | undefined> {
  try {
    const key = sessionKey();
    const state = await loadState();
    if (state.sessions.includes(key)) return undefined;
    const config = await loadConfig();
    return { key, state, latest: await fetchLatestFromVun(config.registry) };
  } catch {
    return undefined;
  }
}

/** Records the session and gives the notice line, if there is a newer version. Never fails. */
export async function finishUpdateCheck(started: Promise<StartedCheck | undefined>): Promise<string | undefined> {
  try {
    const check = await started;
    if (!check) return undefined;
    const { key, state, latest } = check;
    state.sessions = [...state.sessions, key].slice(-MAX_SESSIONS);
    if (latest !== undefined) state.latest = latest;
    await saveState(state);
    return await updateNotice(CLI_VERSION, latest);
  } catch {
    // the notice is a convenience: it never holds up or fails the command
    return undefined;
  }
}

export function printNotice(line: string | undefined): void {
  if (line) process.stderr.write(`${line}\n`);
}

export async function maybeNotifyUpdate(): Promise<void> {
  printNotice(await finishUpdateCheck(startUpdateCheck()));
}
