// A registry relay on loopback for the runtime's package work: the runtime asks it, and it
// asks the registry with the user's token, bounding every wait. The runtime, its scripts and
// the project's files never hold the token; it goes only to what lies under the install
// registry address.
import type { Server } from "bun";
import { join } from "node:path";
import { stateDir, writeFileReplacing } from "../config";
import { answerHeaders, NetTimeoutError, netTimeoutMs, silenceMessage, withSilenceBound } from "../http";

/**
 * How the relay's base path begins; the rest of it is 128 bits, the capability to use it:
 * made from the user's key (relayKey) and the registry, or random for one run.
 */
const RELAY_PREFIX = "vun-relay-";
const KEY = /^[0-9a-f]{32}$/;
/** A relay key is replaced after this long. */
export const RELAY_KEY_LIFETIME_MS = 24 * 60 * 60 * 1000;
/** The ports a key picks from: below the systems' ephemeral ranges (Linux from 32768, Windows from 49152). */
const KEPT_PORTS = { from: 20_000, count: 12_768 };
/** A relay address as it can stand in a lockfile: ours by its prefix, from any earlier run. */
const RELAY_ADDRESS = new RegExp(`http://127\\.0\\.0\\.1:\\d+/${RELAY_PREFIX}[0-9a-f]{32}/`, "g");

export interface Relay {
  /** The registry address the runtime is given, ending in "/". */
  url: string;
  /** What went wrong with the registry first in this run, in the user's words; undefined when nothing did. */
  failure(): string | undefined;
  stop(): void;
}

const DROPPED_REQUEST_HEADERS = ["host", "authorization", "cookie", "connection", "keep-alive", "proxy-authorization"];
// The body is passed on decoded (and packuments rewritten): its length and encoding change.
const DROPPED_RESPONSE_HEADERS = ["content-encoding", "content-length", "transfer-encoding", "connection", "keep-alive", "set-cookie"];

/**
 * Starts a relay for the install registry address `registry` (ending in "/") that adds
 * `token` when there is one, and bounds every wait on the registry. Only reads are relayed
 * (GET, HEAD): what a script could do through the relay is what the install does.
 * Packuments and redirects have addresses under the registry's turned into relay
 * addresses; any other address is left as it is, so the runtime goes there itself, without
 * a token.
 */
export function startRelay(registry: string, token?: string, key?: string): Relay {
  if (key !== undefined && !KEY.test(key)) throw new Error("a relay key is 32 hexadecimal digits");
  // As the address parser spells it (a host in capitals, say), so that comparisons hold.
  const upstream = new URL(registry).href;
  // One address per registry: the runtime's cache must not take one registry's answers for another's.
  const capability = key === undefined ? randomHex(16) : new Bun.CryptoHasher("sha256").update(`${key}\n${upstream}`).digest("hex").slice(0, 32);
  const base = `/${RELAY_PREFIX}${capability}/`;
  let failure: string | undefined;
  let silent = false;
  const fail = (message: string, timedOut = false) => {
    failure ??= message;
    silent ||= timedOut;
  };
  const serve = (port: number) =>
    Bun.serve({
      hostname: "127.0.0.1",
      port,
      // None while the relay waits on the registry (its own bound answers first); a body
      // piped through sets one for its request.
      idleTimeout: 0,
      fetch: (req, server): Promise<Response> => relayRequest(req, server, upstream, base, url, token, fail, () => silent),
      // Never the runtime's own error page, which shows the failure's details.
      error: () => new Response("relay failure\n", { status: 502 }),
    });
  let server: Server<undefined>;
  try {
    server = serve(KEPT_PORTS.from + (Number.parseInt(capability.slice(0, 8), 16) % KEPT_PORTS.count));
  } catch {
    // Taken (another install of the user's, another program): any free port, for this run only.
    server = serve(0);
  }
  const url: string = `http://127.0.0.1:${server.port}${base}`;
  return {
    url,
    failure: () => failure,
    stop: () => void server.stop(true),
  };
}

/**
 * The key of the user's relays, kept in ~/.vun/relay-key (0600) and replaced after a day.
 * With the same key a relay for a registry has the same address from run to run, and the
 * runtime keeps its cache of registry answers by that address: with a new address each
 * run, every install asked the registry again and left one more copy of each answer in
 * the cache. A key that another learns is of use only while one of the user's installs
 * runs its relay, and only until it is replaced. Without a file that can be kept, a key
 * for this run alone.
 */
export async function relayKey(now: number = Date.now()): Promise<string> {
  const path = join(stateDir(), "relay-key");
  try {
    const file = Bun.file(path);
    const kept = (await file.text()).trim();
    const { mode, mtimeMs } = await file.stat();
    // Windows keeps no such mode; the profile folder is the user's own there.
    const usersAlone = process.platform === "win32" || (mode & 0o077) === 0;
    if (KEY.test(kept) && usersAlone && Math.abs(now - mtimeMs) < RELAY_KEY_LIFETIME_MS) return kept;
  } catch {
    // none yet, or unreadable: a new one
  }
  const key = randomHex(16);
  try {
    const { mkdir } = await import("node:fs/promises");
    await mkdir(stateDir(), { recursive: true });
    await writeFileReplacing(path, key, 0o600);
  } catch {
    // a home folder that cannot be written: the key serves this run
  }
  return key;
}

function randomHex(bytes: number): string {
  return Buffer.from(crypto.getRandomValues(new Uint8Array(bytes))).toString("hex");
}

/** The registry address for a relay path, or undefined when the path is not one of ours. */
export function upstreamFor(pathname: string, search: string, base: string, upstream: string): string | undefined {
  if (!pathname.startsWith(base)) return undefined;
  let target: URL;
  try {
    target = new URL(`${upstream}${pathname.slice(base.length)}${search}`);
  } catch {
    return undefined;
  }
  // Dot segments or an odd spelling must not lead out from under the registry's address.
  return target.href.startsWith(upstream) ? target.href : undefined;
}

/** An address under `upstream` as the relay's; any other address unchanged. */
function toRelay(address: string, upstream: string, relayUrl: string): string {
  return address.startsWith(upstream) ? relayUrl + address.slice(upstream.length) : address;
}

async function relayRequest(
  req: Request,
  server: Server<undefined>,
  upstream: string,
  base: string,
  relayUrl: string,
  token: string | undefined,
  fail: (message: string, timedOut?: boolean) => void,
  wentSilent: () => boolean,
): Promise<Response> {
  const { pathname, search } = new URL(req.url);
  const target = upstreamFor(pathname, search, base, upstream);
  if (target === undefined) return new Response("not found\n", { status: 404 });
  if (req.method !== "GET" && req.method !== "HEAD") return new Response("only reads are relayed\n", { status: 405 });
  // The runtime asks again after a 504, several times: once the registry has let a bound
  // pass in this run, each of those is answered at once rather than waited out again.
  if (wentSilent()) return new Response("the registry did not answer earlier in this run\n", { status: 504 });

  const headers = new Headers(req.headers);
  for (const name of DROPPED_REQUEST_HEADERS) headers.delete(name);
  if (token) headers.set("authorization", `Bearer ${token}`);
  const peer = { service: "the registry", address: new URL(upstream).origin };
  const failed = (err: unknown) => {
    const timeout = err instanceof NetTimeoutError;
    const message = timeout ? err.message : `${peer.service} at ${peer.address} could not be reached (${(err as Error).message})`;
    // The runtime that went away is no failure of the registry's.
    if (!req.signal.aborted) fail(message, timeout);
    return new Response(`${message}\n`, { status: timeout ? 504 : 502 });
  };
  let res: Response;
  try {
    res = await answerHeaders(target, { method: req.method, headers, redirect: "manual", signal: req.signal }, peer);
  } catch (err) {
    return failed(err);
  }

  const out = new Headers(res.headers);
  for (const name of DROPPED_RESPONSE_HEADERS) out.delete(name);
  const location = res.headers.get("location");
  if (location !== null) {
    // A relative redirect is resolved against the address asked; one that leaves the
    // registry's address is passed on as it is, and the runtime follows it without a token.
    let absolute = location;
    try {
      absolute = new URL(location, target).href;
    } catch {
      // not an address: passed on unchanged
    }
    out.set("location", toRelay(absolute, upstream, relayUrl));
  }
  if (res.body === null || req.method === "HEAD") return new Response(null, { status: res.status, headers: out });
  if ((res.headers.get("content-type") ?? "").includes("json")) {
    // A packument is read whole (the runtime reads it whole too) and its addresses rewritten.
    let text: string;
    try {
      text = await withSilenceBound(res, peer).text();
    } catch (err) {
      return failed(err);
    }
    return new Response(text.replaceAll(`"${upstream}`, () => `"${relayUrl}`), { status: res.status, headers: out });
  }
  // Anything else is piped through by the server itself, no script per piece: silence on the
  // registry's side is silence on the runtime's connection, which the server closes after
  // the bound (in its own whole seconds); that ends the request to the registry too. The
  // runtime finds the body short (the tarball's integrity) rather than waiting on.
  const bound = netTimeoutMs();
  server.timeout(req, Math.ceil(bound / 1000));
  const started = performance.now();
  // A runtime that gives up sooner than the bound is not told apart from a silent registry.
  req.signal.addEventListener("abort", () => {
    if (performance.now() - started >= bound) fail(silenceMessage(peer, bound), true);
  });
  return new Response(res.body, { status: res.status, headers: out });
}

/** Lockfile text with the registry's addresses as the relay's, for a runtime that asks the relay. */
export function lockTextToRelay(text: string, upstream: string, relayUrl: string): string {
  return lockTextFromRelay(text, upstream).replaceAll(`"${upstream}`, () => `"${relayUrl}`);
}

/** Lockfile text with every relay address, of this run or an earlier one, as the registry's again. */
export function lockTextFromRelay(text: string, upstream: string): string {
  return text.replace(RELAY_ADDRESS, () => upstream);
}
