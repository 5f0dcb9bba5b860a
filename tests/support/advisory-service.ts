// A stand-in for the public registry's bulk advisory endpoint on 127.0.0.1. Like the real
// one, it answers only for the requested versions that an advisory covers, and its
// advisories carry more fields than the CLI reads.
import semver from "semver";

export interface Advisory {
  title?: string;
  severity?: string;
  vulnerable_versions?: string;
  [field: string]: unknown;
}

export interface AdvisoryService {
  url: string;
  port: number;
  /** Bodies of the bulk requests received, parsed, in order. */
  requests: { headers: Record<string, string>; body: unknown }[];
  /** Replaces the advisory database. */
  set(db: Record<string, Advisory[]>): void;
  stop(): Promise<void>;
}

export const BULK_PATH = "/-/npm/v1/security/advisories/bulk";

let nextId = 1000;

/** An advisory as the service publishes it, with the fields the CLI ignores filled in. */
export function advisory(fields: Advisory): Advisory {
  const id = nextId++;
  return {
    id,
    url: `https://example.invalid/advisories/GHSA-${id}`,
    cwe: ["CWE-400"],
    cvss: { score: 7.5, vectorString: null },
    ...fields,
  };
}

export async function startAdvisoryService(db: Record<string, Advisory[]> = {}): Promise<AdvisoryService> {
  let advisories = db;
  const requests: AdvisoryService["requests"] = [];
  const server = Bun.serve({
    port: 0,
    hostname: "127.0.0.1",
    async fetch(req) {
      const path = new URL(req.url).pathname;
      if (req.method !== "POST" || path !== BULK_PATH) return new Response("unexpected request", { status: 418 });
      let body: unknown;
      try {
        body = await req.json();
      } catch {
        return new Response("bad json", { status: 400 });
      }
      requests.push({ headers: Object.fromEntries(req.headers), body });
      const answer: Record<string, Advisory[]> = {};
      for (const [name, versions] of Object.entries(body as Record<string, string[]>)) {
        const matching = (advisories[name] ?? []).filter((a) =>
          (Array.isArray(versions) ? versions : []).some(
            (v) => !a.vulnerable_versions || semver.satisfies(v, a.vulnerable_versions, { includePrerelease: true }),
          ),
        );
        if (matching.length > 0) answer[name] = matching;
      }
      return Response.json(answer);
    },
  });
  const url = `http://127.0.0.1:${server.port}/`;
  return {
    url,
    port: server.port!,
    requests,
    set(next) {
      advisories = next;
    },
    stop: async () => {
      server.stop(true);
    },
  };
}
