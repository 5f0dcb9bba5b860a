// Every request the CLI sends goes through `request`: a peer that accepts the connection
// and then says nothing, or stops in the middle of its answer, ends the request with a
// message that names it, instead of holding the terminal.

/** The longest silence sat through: before the answer begins, and between two pieces of its body. */
export const NET_TIMEOUT_MS = 30_000;

/**
 * The slowest upload still taken for a working network, in bytes per second. The runtime's
 * client does not tell how far an upload has got, so the wait for the answer grows by the
 * time the body needs at this rate.
 */
export const UPLOAD_FLOOR_BYTES_PER_S = 32 * 1024;

/** The bound in force; tests replace it with VUN_TEST_NET_TIMEOUT_MS (milliseconds). */
export function netTimeoutMs(): number {
  const ms = Number(process.env.VUN_TEST_NET_TIMEOUT_MS);
  return Number.isFinite(ms) && ms > 0 ? ms : NET_TIMEOUT_MS;
}

/** Who is asked, as the message names it: "The registry" and its address. */
export interface Peer {
  service: string;
  address: string;
}

/** The address as shown: without user name, password, query or fragment. */
export function shownAddress(address: string): string {
  try {
    const url = new URL(address);
    url.username = "";
    url.password = "";
    url.search = "";
    url.hash = "";
    return url.href.replace(/\/$/, "");
  } catch {
    return address;
  }
}

export function silenceMessage(peer: Peer, ms: number): string {
  const seconds = Number((ms / 1000).toFixed(ms < 10_000 ? 1 : 0));
  return `${peer.service} at ${shownAddress(peer.address)} did not answer within ${seconds} s`;
}

export class NetTimeoutError extends Error {
  override name = "NetTimeoutError";
}

/** Statuses whose answers have no body by definition. */
const NULL_BODY = new Set([101, 103, 204, 205, 304]);

export type RequestOptions = Omit<RequestInit, "signal" | "body"> & {
  body?: string | Uint8Array;
  /** The caller's own reason to give up, besides the bounds. */
  signal?: AbortSignal;
};

/**
 * fetch with bounds: the answer's headers must come within the bound (plus the sending
 * time of the body at the upload floor), and reading the body fails once nothing has
 * arrived for the bound; every piece that arrives starts the wait afresh, so a long
 * transfer that keeps moving is never cut.
 */
export async function request(url: string, options: RequestOptions, peer: Peer): Promise<Response> {
  return withSilenceBound(await answerHeaders(url, options, peer), peer);
}

/** fetch bounded only until the answer's headers have come; its body is the caller's to bound. */
export async function answerHeaders(url: string, options: RequestOptions, peer: Peer): Promise<Response> {
  const body = options.body;
  const bodyBytes = body === undefined ? 0 : typeof body === "string" ? Buffer.byteLength(body) : body.byteLength;
  const waited = netTimeoutMs() + Math.ceil((bodyBytes * 1000) / UPLOAD_FLOOR_BYTES_PER_S);
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), waited);
  try {
    const signal = options.signal ? AbortSignal.any([abort.signal, options.signal]) : abort.signal;
    return await fetch(url, { ...options, signal });
  } catch (err) {
    throw abort.signal.aborted ? new NetTimeoutError(silenceMessage(peer, waited), { cause: err }) : err;
  } finally {
    clearTimeout(timer);
  }
}

/** The answer with reads of its body failing once nothing has arrived for the bound. */
export function withSilenceBound(res: Response, peer: Peer): Response {
  if (!res.body || NULL_BODY.has(res.status)) return res;
  const bound = netTimeoutMs();
  const reader = res.body.getReader();
  const timed = new ReadableStream<Uint8Array>({
    async pull(controller) {
      let silent = false;
      const timer = setTimeout(() => {
        silent = true;
        reader.cancel().catch(() => {});
      }, bound);
      try {
        const { done, value } = await reader.read();
        if (silent) throw new NetTimeoutError(silenceMessage(peer, bound));
        if (done) controller.close();
        else controller.enqueue(value);
      } catch (err) {
        throw silent && !(err instanceof NetTimeoutError) ? new NetTimeoutError(silenceMessage(peer, bound), { cause: err }) : err;
      } finally {
        clearTimeout(timer);
      }
    },
    cancel(reason) {
      return reader.cancel(reason);
    },
  });
  return new Response(timed, { status: res.status, statusText: res.statusText, headers: res.headers });
}
