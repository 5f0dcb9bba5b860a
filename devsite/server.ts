// The local development site: the registry API the CLI talks to, device login with its
// approval page, the npm-compatible read API the runtime installs from, and the download area.
import { existsSync, statSync } from "node:fs";
import { isIP } from "node:net";
import { join } from "node:path";
import semver from "semver";
import { baseName, packageNameProblem } from "./names";
import { approvalPage, approvedPage, indexPage, VERIFY_PATH } from "./pages";
import { ConflictError, openStore, type PackageRow, type Store, type VersionRow } from "./store";
import { readPackageManifest, TarballError } from "./tarball";

export interface DevsiteOptions {
  /** 0 picks a free port. */
  port?: number;
  /** Only loopback addresses unless allowRemote: the site asks no password of anyone. */
  hostname?: string;
  allowRemote?: boolean;
  /** The address the site names in its answers (tarball links); by default http://<hostname>:<port>. */
  url?: string;
  dataDir: string;
  /** Folder served under /download/; without one the area answers 404. */
  downloadDir?: string;
  /** Lifetime of device codes in seconds. */
  deviceExpiresIn?: number;
  /** One line per request: method, path (never the query or headers), status. */
  log?: (line: string) => void;
  /** Sees every request before it is handled (tests read the headers here). */
  onRequest?: (req: Request) => void;
}

export interface Devsite {
  url: string;
  port: number;
  stop(): Promise<void>;
}

const JSON_LIMIT = 64 * 1024;
const PUBLISH_LIMIT = 64 * 1024 * 1024;
const UNPACKED_LIMIT = 256 * 1024 * 1024;
/** The stored manifest, readme included, and the readme alone, in UTF-8 bytes. */
export const MANIFEST_LIMIT = 512 * 1024;
export const README_LIMIT = 256 * 1024;
/** What the sent manifest and the tarball's package.json must agree on, beside name and version. */
const AGREED_FIELDS = ["dependencies", "optionalDependencies", "peerDependencies", "scripts", "bin"];
const ACCESS_VALUES = new Set(["public", "restricted", "private"]);
const ACCOUNT_PATTERN = /^[a-z0-9][a-z0-9._-]{0,39}$/;

class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json; charset=utf-8" },
  });
}

function html(body: string, status = 200): Response {
  return new Response(body, { status, headers: { "content-type": "text/html; charset=utf-8" } });
}

async function readBody(req: Request, limit: number): Promise<Uint8Array> {
  const declared = req.headers.get("content-length");
  if (declared !== null && Number(declared) > limit) throw new HttpError(413, `request body over ${limit} bytes`);
  if (!req.body) return new Uint8Array();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for await (const chunk of req.body as unknown as AsyncIterable<Uint8Array>) {
    size += chunk.length;
    if (size > limit) throw new HttpError(413, `request body over ${limit} bytes`);
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

async function readJsonObject(req: Request, limit: number): Promise<Record<string, unknown>> {
  const raw = await readBody(req, limit);
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder().decode(raw));
  } catch {
    throw new HttpError(400, "request body is not valid JSON");
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new HttpError(400, "request body must be a JSON object");
  return value as Record<string, unknown>;
}

/** The bearer token of the request: undefined without one, an error when the header is malformed. */
function bearer(req: Request): string | undefined {
  const header = req.headers.get("authorization");
  if (header === null) return undefined;
  const m = /^Bearer +(\S+) *$/i.exec(header);
  if (!m) throw new HttpError(400, "malformed authorization header");
  return m[1];
}

function requireAccount(store: Store, req: Request): string {
  const token = bearer(req);
  if (token === undefined) throw new HttpError(401, "login required");
  const account = store.accountForToken(token);
  if (!account) throw new HttpError(401, "invalid or revoked token");
  return account;
}

/** The account behind the request for reads: anonymous when there is no usable token. */
function optionalAccount(store: Store, req: Request): string | undefined {
  try {
    const token = bearer(req);
    return token ? store.accountForToken(token) : undefined;
  } catch {
    return undefined;
  }
}

/** Whether `host` names this machine only: localhost, 127.0.0.0/8 or ::1. */
export function isLoopbackHost(host: string): boolean {
  if (host === "localhost") return true;
  const bare = host.replace(/^\[(.*)\]$/, "$1");
  if (isIP(bare) === 4) return bare.startsWith("127.");
  if (isIP(bare) !== 6) return false;
  const normal = new URL(`http://[${bare}]/`).hostname;
  return normal === "[::1]" || /^\[::ffff:7f[0-9a-f]{2}:[0-9a-f]{1,4}\]$/.test(normal);
}

function packageFor(store: Store, req: Request, name: string): PackageRow {
  const pkg = store.getPackage(name, optionalAccount(store, req));
  if (!pkg) throw new HttpError(404, `${name} is not in this registry`);
  return pkg;
}

/** Splits what follows a prefix into a package name and the rest of the path. */
function splitPackagePath(rest: string): { name: string; tail: string[] } {
  let decoded: string;
  try {
    decoded = decodeURIComponent(rest);
  } catch {
    throw new HttpError(400, "malformed percent-encoding in the path");
  }
  const parts = decoded.split("/");
  const nameParts = parts[0].startsWith("@") ? 2 : 1;
  const name = parts.slice(0, nameParts).join("/");
  const problem = packageNameProblem(name);
  if (problem) throw new HttpError(400, `invalid package name: ${problem}`);
  return { name, tail: parts.slice(nameParts) };
}

function tarballFileName(name: string, version: string): string {
  return `${baseName(name)}-${version}.tgz`;
}

function packageRecord(store: Store, pkg: PackageRow) {
  return {
    name: pkg.name,
    description: pkg.description,
    latest: pkg.distTags.latest,
    "dist-tags": pkg.distTags,
    access: pkg.access,
    owner: pkg.owner,
    source: "vun",
    versions: pkg.versions.map((v) => ({
      version: v.version,
      description: v.description || undefined,
      dependencies: store.manifest(pkg.name, v.version).dependencies,
      publishedAt: v.publishedAt,
    })),
    created: pkg.createdAt,
  };
}

function versionDocument(store: Store, pkg: PackageRow, v: VersionRow, origin: string) {
  return {
    ...store.manifest(pkg.name, v.version),
    name: pkg.name,
    version: v.version,
    _id: `${pkg.name}@${v.version}`,
    dist: {
      tarball: `${origin}/npm/${pkg.name}/-/${tarballFileName(pkg.name, v.version)}`,
      integrity: v.integrity,
      shasum: v.shasum,
    },
  };
}

function packument(store: Store, pkg: PackageRow, origin: string) {
  const versions: Record<string, unknown> = {};
  const time: Record<string, string> = { created: pkg.createdAt };
  for (const v of pkg.versions) {
    versions[v.version] = versionDocument(store, pkg, v, origin);
    time[v.version] = v.publishedAt;
  }
  const last = pkg.versions.map((v) => v.publishedAt).sort().at(-1);
  if (last) time.modified = last;
  return { _id: pkg.name, name: pkg.name, description: pkg.description, "dist-tags": pkg.distTags, versions, time };
}

function decodeBase64(text: string): Uint8Array {
  if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) {
    throw new HttpError(400, "tarballBase64 is not standard base64");
  }
  return Buffer.from(text, "base64");
}

function byteLength(text: string): number {
  return Buffer.byteLength(text, "utf8");
}

async function handlePublish(store: Store, req: Request): Promise<Response> {
  const account = requireAccount(store, req);
  const body = await readJsonObject(req, PUBLISH_LIMIT);
  const manifest = body.manifest;
  if (!manifest || typeof manifest !== "object" || Array.isArray(manifest)) throw new HttpError(400, "manifest must be an object");
  const m = manifest as Record<string, unknown>;
  const problem = packageNameProblem(m.name);
  if (problem) throw new HttpError(400, `invalid package name: ${problem}`);
  const name = m.name as string;
  if (typeof m.version !== "string" || semver.valid(m.version) !== m.version) {
    throw new HttpError(400, "manifest version must be a valid semantic version");
  }
  const version = m.version;
  const access = body.access;
  if (access !== undefined && (typeof access !== "string" || !ACCESS_VALUES.has(access))) {
    throw new HttpError(400, 'access must be "public", "restricted" or "private"');
  }
  const tag = body.tag;
  if (tag !== undefined && (typeof tag !== "string" || !/^[A-Za-z][A-Za-z0-9._-]{0,63}$/.test(tag) || semver.validRange(tag))) {
    throw new HttpError(400, "tag must be a name that is not a version range");
  }
  if (typeof body.tarballBase64 !== "string" || body.tarballBase64 === "") throw new HttpError(400, "tarballBase64 is missing");
  const tarball = decodeBase64(body.tarballBase64);
  let inner: Record<string, unknown>;
  try {
    inner = readPackageManifest(tarball, UNPACKED_LIMIT);
  } catch (e) {
    if (e instanceof TarballError) throw new HttpError(400, e.message);
    throw e;
  }
  // The CLI publishes its own package, "@quarn-it/vun" on disk, under the name "vun".
  const sameName = inner.name === name || (name === "vun" && inner.name === "@quarn-it/vun");
  if (!sameName || inner.version !== version) {
    throw new HttpError(
      400,
      `tarball holds ${String(inner.name)}@${String(inner.version)}, but the manifest is ${name}@${version}`,
    );
  }
  // What installs read (the packument) must be what the tarball holds: the tarball's
  // package.json is stored, and a sent manifest that says otherwise is refused.
  const differing = AGREED_FIELDS.filter((field) => !Bun.deepEquals(m[field], inner[field]));
  if (differing.length) {
    throw new HttpError(400, `the manifest and the tarball's package.json disagree on ${differing.join(", ")}`);
  }
  // The CLI fills the readme from the project's readme file, which package.json does not hold.
  const readme = typeof m.readme === "string" ? m.readme : inner.readme;
  const stored = readme === undefined ? inner : { ...inner, readme };
  if (typeof readme === "string" && byteLength(readme) > README_LIMIT) {
    throw new HttpError(413, `readme is ${byteLength(readme)} bytes, over the limit of ${README_LIMIT}`);
  }
  const storedSize = byteLength(JSON.stringify(stored));
  if (storedSize > MANIFEST_LIMIT) {
    throw new HttpError(413, `manifest is ${storedSize} bytes with its readme, over the limit of ${MANIFEST_LIMIT}`);
  }
  try {
    const granted = store.publish({
      account,
      name,
      version,
      access: access as string | undefined,
      manifest: stored,
      tarball,
      tag: tag as string | undefined,
    });
    return json({ name, version, access: granted });
  } catch (e) {
    if (e instanceof ConflictError && e.message === "forbidden") {
      throw new HttpError(403, `${name} belongs to another account`);
    }
    if (e instanceof ConflictError && e.message === "forbidden scope") {
      throw new HttpError(403, `the scope ${name.slice(0, name.indexOf("/"))} belongs to another account`);
    }
    if (e instanceof ConflictError) throw new HttpError(409, `${name}@${version} is already published`);
    throw e;
  }
}

async function handleApproval(store: Store, req: Request): Promise<Response> {
  const raw = await readBody(req, JSON_LIMIT);
  const form = new URLSearchParams(new TextDecoder().decode(raw));
  const code = (form.get("code") ?? "").trim().toUpperCase();
  const account = (form.get("account") ?? "").trim();
  const device = code ? store.deviceByUserCode(code) : undefined;
  if (!device) return html(approvalPage("", "That code is unknown. Check the code shown by vun login."), 404);
  if (device.state !== "pending" || device.expiresAt <= Date.now()) {
    return html(approvalPage("", "That code has expired or was used already. Run vun login again."), 410);
  }
  if (!ACCOUNT_PATTERN.test(account)) {
    return html(
      approvalPage(code, "Account names are 1 to 40 lower-case letters, digits, dots, dashes or underscores."),
      400,
    );
  }
  if (!store.approveDevice(code, account)) {
    return html(approvalPage("", "That code has expired or was used already. Run vun login again."), 410);
  }
  return html(approvedPage(account));
}

function handleApprovalPage(store: Store, url: URL): Response {
  const code = (url.searchParams.get("code") ?? "").trim().toUpperCase();
  if (!code) return html(approvalPage(""));
  const device = store.deviceByUserCode(code);
  if (!device) return html(approvalPage("", "That code is unknown. Check the code shown by vun login."), 404);
  if (device.state !== "pending" || device.expiresAt <= Date.now()) {
    return html(approvalPage("", "That code has expired or was used already. Run vun login again."), 410);
  }
  return html(approvalPage(code));
}

function handleNpm(store: Store, req: Request, url: URL, origin: string): Response {
  const rest = url.pathname.slice("/npm/".length);
  const { name, tail } = splitPackagePath(rest);
  const pkg = packageFor(store, req, name);
  if (tail.length === 0 || (tail.length === 1 && tail[0] === "")) return json(packument(store, pkg, origin));
  if (tail.length === 2 && tail[0] === "-") {
    const version = pkg.versions.find((v) => tarballFileName(name, v.version) === tail[1]);
    if (!version) throw new HttpError(404, `no tarball ${tail[1]} for ${name}`);
    return new Response(Bun.file(store.tarballPath(version.file)), {
      headers: { "content-type": "application/octet-stream" },
    });
  }
  if (tail.length === 1) {
    const wanted = pkg.distTags[tail[0]] ?? tail[0];
    const version = pkg.versions.find((v) => v.version === wanted);
    if (!version) throw new HttpError(404, `${name}@${tail[0]} is not in this registry`);
    return json(versionDocument(store, pkg, version, origin));
  }
  throw new HttpError(404, "not found");
}

function handleDownload(downloadDir: string | undefined, url: URL): Response {
  const file = url.pathname.slice("/download/".length);
  if (!downloadDir) throw new HttpError(404, "this site has no download area");
  if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(file)) throw new HttpError(404, "not found");
  const path = join(downloadDir, file);
  if (!existsSync(path) || !statSync(path).isFile()) throw new HttpError(404, `${file} is not in the download area`);
  const type = file.endsWith(".json") ? "application/json; charset=utf-8" : "application/octet-stream";
  return new Response(Bun.file(path), { headers: { "content-type": type } });
}

async function route(store: Store, options: DevsiteOptions, origin: string, req: Request): Promise<Response> {
  const url = new URL(req.url);
  const path = url.pathname;
  const method = req.method;
  const expiresIn = options.deviceExpiresIn ?? 600;

  if (path === "/" && method === "GET") return html(indexPage());
  if (path === "/vun/v1/whoami" && method === "GET") return json({ username: requireAccount(store, req) });
  if (path === "/vun/v1/search" && method === "GET") {
    const query = (url.searchParams.get("q") ?? "").trim();
    if (query.length > 200) throw new HttpError(400, "query too long");
    const hits = query ? store.search(query) : [];
    return json({ packages: hits.map((p) => ({ name: p.name, version: p.latest, description: p.description, source: "vun" })) });
  }
  if (path.startsWith("/vun/v1/packages/") && method === "GET") {
    const { name, tail } = splitPackagePath(path.slice("/vun/v1/packages/".length));
    if (tail.length) throw new HttpError(404, "not found");
    return json(packageRecord(store, packageFor(store, req, name)));
  }
  if (path === "/vun/v1/publish" && method === "PUT") return handlePublish(store, req);
  if (path === "/api/v1/auth/cli/device" && method === "POST") {
    const { deviceCode, userCode } = store.createDeviceCode(expiresIn);
    return json({ deviceCode, userCode, verificationUrl: VERIFY_PATH, expiresIn });
  }
  if (path === "/api/v1/auth/cli/poll" && method === "POST") {
    const body = await readJsonObject(req, JSON_LIMIT);
    if (typeof body.deviceCode !== "string" || body.deviceCode === "") throw new HttpError(400, "deviceCode is missing");
    const result = store.pollDevice(body.deviceCode);
    if (result.status === "unknown") throw new HttpError(404, "unknown device code");
    if (result.status === "consumed") throw new HttpError(410, "device code was used already");
    return json(result);
  }
  if (path === VERIFY_PATH && method === "GET") return handleApprovalPage(store, url);
  if (path === VERIFY_PATH && method === "POST") return handleApproval(store, req);
  if (path.startsWith("/npm/") && method === "GET") return handleNpm(store, req, url, origin);
  if (path.startsWith("/download/") && method === "GET") return handleDownload(options.downloadDir, url);
  throw new HttpError(404, "not found");
}

export async function startDevsite(options: DevsiteOptions): Promise<Devsite> {
  const hostname = options.hostname ?? "127.0.0.1";
  if (!isLoopbackHost(hostname) && !options.allowRemote) {
    throw new Error(`${hostname} is not a loopback address, and this site lets any caller claim any account`);
  }
  const store = openStore(options.dataDir);
  let origin = "";
  const server = Bun.serve({
    hostname,
    port: options.port ?? 0,
    // Above our own limits, so that an oversized body gets our JSON answer rather than a bare 413.
    maxRequestBodySize: 4 * PUBLISH_LIMIT,
    async fetch(req) {
      options.onRequest?.(req);
      let res: Response;
      try {
        res = await route(store, options, origin, req);
      } catch (e) {
        if (e instanceof HttpError) {
          res = json({ error: e.message }, e.status);
        } else {
          console.error("devsite: internal error:", e instanceof Error ? e.message : e);
          res = json({ error: "internal error" }, 500);
        }
      }
      // A refused request may leave its body unread; close rather than read on into it.
      if (req.body && !req.bodyUsed && res.status >= 400) res.headers.set("connection", "close");
      options.log?.(`${req.method} ${new URL(req.url).pathname} ${res.status}`);
      return res;
    },
  });
  const host = isIP(server.hostname ?? "") === 6 ? `[${server.hostname}]` : server.hostname;
  // Links name this address, never the request's Host header, which any caller sets.
  origin = (options.url ?? `http://${host}:${server.port}`).replace(/\/+$/, "");
  return {
    url: origin,
    port: server.port as number,
    async stop() {
      await server.stop(true);
      store.close();
    },
  };
}
