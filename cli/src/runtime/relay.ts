// A registry relay on loopback for the runtime's package work: the runtime asks it, and it
// asks the registry with the user's token, bounding every wait. The runtime, its scripts and
// the project's files never hold the token; it goes only to what lies under the install
// registry address.
/** Bounds of each request to the registry: connecting, the first byte, silence between body chunks. */
export const CONNECT_MS = 30_000;
export const FIRST_BYTE_MS = 30_000;
export const SILENCE_MS = 30_000;

/** The bounds in force: VUN_TEST_NET_TIMEOUT_MS (milliseconds) replaces all three, for tests. */
export function netBounds(): { connect: number; firstByte: number; silence: number } {
  const test = Number(process.env.VUN_TEST_NET_TIMEOUT_MS);
  if (Number.isFinite(test) && test > 0) return { connect: test, firstByte: test, silence: test };
  return { connect: CONNECT_MS, firstByte: FIRST_BYTE_MS, silence: SILENCE_MS };
}

/** How the relay's base path begins; the rest of it is 128 random bits, the capability to use it. */
const RELAY_PREFIX = "vun-relay-";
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
export function startRelay(registry: string, token?: string): Relay {
  // As the address parser spells it (a host in capitals, say), so that comparisons hold.
  const upstream = new URL(registry).href;
  const base = `/${RELAY_PREFIX}${randomHex(16)}/`;
  let failure: string | undefined;
  const fail = (message: string) => {
    failure ??= message;
  };
  const server = Bun.serve({
    hostname: "127.0.0.1",
    port: 0,
    // Our own bounds decide when a request has waited too long, not the server's.
    idleTimeout: 0,
    fetch: (req): Promise<Response> => relayRequest(req, upstream, base, url, token, fail),
    // Never the runtime's own error page, which shows the failure's details.
    error: () => new Response("relay failure\n", { status: 502 }),
  });
  const url: string = `http://127.0.0.1:${server.port}${base}`;
  return {
    url,
    failure: () => failure,
    stop: () => void server.stop(true),
  };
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
  upstream: string,
  base: string,
  relayUrl: string,
  token: string | undefined,
  fail: (message: string) => void,
): Promise<Response> {
  const { pathname, search } = new URL(req.url);
  const target = upstreamFor(pathname, search, base, upstream);
  if (target === undefined) return new Response("not found\n", { status: 404 });
  if (req.method !== "GET" && req.method !== "HEAD") return new Response("only reads are relayed\n", { status: 405 });

  const headers = new Headers(req.headers);
  for (const name of DROPPED_REQUEST_HEADERS) headers.delete(name);
  if (token) headers.set("authorization", `Bearer ${token}`);
  const bounds = netBounds();
  const origin = new URL(upstream).origin;
  const abort = new AbortController();
  const waited = setTimeout(() => abort.abort(), bounds.connect + bounds.firstByte);
  let res: Response;
  try {
    res = await fetch(target, { method: req.method, headers, redirect: "manual", signal: abort.signal });
  } catch (err) {
    if (abort.signal.aborted) {
      const message = `the registry at ${origin} did not answer within ${Math.round((bounds.connect + bounds.firstByte) / 1000)} s`;
      fail(message);
      return new Response(`${message}\n`, { status: 504 });
    }
    const message = `the registry at ${origin} could not be reached (${(err as Error).message})`;
    fail(message);
    return new Response(`${message}\n`, { status: 502 });
  } finally {
    clearTimeout(waited);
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
  const reader = res.body.getReader() as ReadableStreamDefaultReader<Uint8Array>;
  const cut = (silent: boolean) => {
    abort.abort();
    const message = silent
      ? `the registry at ${origin} stopped sending for ${Math.round(bounds.silence / 1000)} s`
      : `the registry at ${origin} broke off an answer`;
    fail(message);
    return message;
  };
  if ((res.headers.get("content-type") ?? "").includes("json")) {
    // A packument is read whole (the runtime reads it whole too) and its addresses rewritten.
    const chunks: Uint8Array[] = [];
    const ended = await readAll(reader, bounds.silence, (chunk) => chunks.push(chunk));
    if (ended !== "done") return new Response(`${cut(ended === "silent")}\n`, { status: 504 });
    const text = new TextDecoder().decode(Buffer.concat(chunks));
    return new Response(text.replaceAll(`"${upstream}`, () => `"${relayUrl}`), { status: res.status, headers: out });
  }
  // Anything else streams through as it comes. Once the status is sent a cut can only end
  // the body early, which the runtime finds short (the tarball's integrity).
  const body = new ReadableStream({
    type: "direct",
    async pull(controller: ReadableStreamDirectController) {
      const ended = await readAll(reader, bounds.silence, (chunk) => controller.write(chunk)).catch(() => "gone" as const);
      if (ended === "silent" || ended === "failed") cut(ended === "silent");
      if (ended === "gone") abort.abort(); // the runtime went away
      controller.close();
    },
  });
  return new Response(body, { status: res.status, headers: out });
}

/**
 * Reads a body to its end, handing on each chunk: "done", or "silent" when the registry sent
 * nothing for `ms`, or "failed" when it broke off. A failure of `onChunk` passes to the caller.
 */
async function readAll(
  reader: ReadableStreamDefaultReader<Uint8Array>,
  ms: number,
  onChunk: (chunk: Uint8Array) => unknown,
): Promise<"done" | "silent" | "failed"> {
  let silent = false;
  // One timer, set back at every chunk: a timer and a race per chunk cost more than the copy.
  const timer = setTimeout(() => {
    silent = true;
    reader.cancel().catch(() => {});
  }, ms);
  try {
    for (;;) {
      let read: Awaited<ReturnType<typeof reader.read>>;
      try {
        read = await reader.read();
      } catch {
        return silent ? "silent" : "failed";
      }
      if (silent) return "silent";
      if (read.done) return "done";
      timer.refresh();
      await onChunk(read.value);
    }
  } finally {
    clearTimeout(timer);
  }
}

/** Lockfile text with the registry's addresses as the relay's, for a runtime that asks the relay. */
export function lockTextToRelay(text: string, upstream: string, relayUrl: string): string {
  return lockTextFromRelay(text, upstream).replaceAll(`"${upstream}`, () => `"${relayUrl}`);
}

/** Lockfile text with every relay address, of this run or an earlier one, as the registry's again. */
export function lockTextFromRelay(text: string, upstream: string): string {
  return text.replace(RELAY_ADDRESS, () => upstream);
}
