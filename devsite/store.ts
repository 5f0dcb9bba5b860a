// The devsite's records in SQLite; tarballs live beside it on disk, named by digest.
import { Database } from "bun:sqlite";
import { existsSync, mkdirSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import semver from "semver";

export interface VersionRow {
  version: string;
  access: string;
  description: string;
  integrity: string;
  shasum: string;
  file: string;
  publishedAt: string;
}

/** A package as one account sees it: only the versions it may read, and the dist-tags among them. */
export interface PackageRow {
  name: string;
  owner: string;
  /** The access a publish that names none takes. */
  access: string;
  /** The description of the latest version. */
  description: string;
  createdAt: string;
  versions: VersionRow[];
  distTags: Record<string, string>;
}

export interface SearchRow {
  name: string;
  description: string;
  latest: string;
}

export interface DeviceRow {
  userCode: string;
  expiresAt: number;
  state: "pending" | "approved" | "consumed";
  account: string | null;
}

const SCHEMA = `
CREATE TABLE IF NOT EXISTS accounts (
  name TEXT PRIMARY KEY,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(name),
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS packages (
  name TEXT PRIMARY KEY,
  owner TEXT NOT NULL REFERENCES accounts(name),
  access TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS versions (
  package TEXT NOT NULL REFERENCES packages(name),
  version TEXT NOT NULL,
  access TEXT NOT NULL,
  description TEXT NOT NULL,
  manifest TEXT NOT NULL,
  integrity TEXT NOT NULL,
  shasum TEXT NOT NULL,
  file TEXT NOT NULL,
  published_at TEXT NOT NULL,
  PRIMARY KEY (package, version)
);
CREATE TABLE IF NOT EXISTS dist_tags (
  package TEXT NOT NULL REFERENCES packages(name),
  tag TEXT NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY (package, tag)
);
-- What search reads: one row per package with a public version, as anonymous callers see it.
CREATE TABLE IF NOT EXISTS search_index (
  name TEXT PRIMARY KEY REFERENCES packages(name),
  description TEXT NOT NULL,
  latest TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS device_codes (
  device_hash TEXT PRIMARY KEY,
  user_code TEXT NOT NULL UNIQUE,
  expires_at INTEGER NOT NULL,
  state TEXT NOT NULL,
  account TEXT REFERENCES accounts(name)
);
`;

export function sha256Hex(text: string): string {
  return new Bun.CryptoHasher("sha256").update(text).digest("hex");
}

export function newSecret(prefix: string): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return prefix + Buffer.from(bytes).toString("base64url");
}

export class ConflictError extends Error {}

/** The version "latest" falls to: the highest release, or the highest pre-release while there is none. */
function defaultLatest(versions: string[]): string | undefined {
  const releases = versions.filter((v) => !semver.prerelease(v));
  return [...(releases.length ? releases : versions)].sort(semver.rcompare)[0];
}

/** The dist-tags that point at visible versions; latest falls back to the default among them. */
function visibleTags(tags: Record<string, string>, visible: string[]): Record<string, string> {
  const shown = Object.fromEntries(Object.entries(tags).filter(([, version]) => visible.includes(version)));
  const latest = shown.latest ?? defaultLatest(visible);
  return latest ? { ...shown, latest } : shown;
}

/** Data folders from before per-version access and the search index gain both. */
function migrate(db: Database): boolean {
  const columns = (db.query("SELECT name FROM pragma_table_info('versions')").all() as { name: string }[]).map((c) => c.name);
  if (columns.includes("access")) return false;
  db.exec(`
    ALTER TABLE versions ADD COLUMN access TEXT NOT NULL DEFAULT 'public';
    UPDATE versions SET access = (SELECT access FROM packages WHERE packages.name = versions.package);
    ALTER TABLE versions ADD COLUMN description TEXT NOT NULL DEFAULT '';
    UPDATE versions SET description = json_extract(manifest, '$.description') WHERE json_type(manifest, '$.description') = 'text';
    ALTER TABLE packages DROP COLUMN description;
  `);
  return true;
}

export function openStore(dataDir: string) {
  const tarballDir = join(dataDir, "tarballs");
  mkdirSync(tarballDir, { recursive: true });
  const db = new Database(join(dataDir, "devsite.sqlite"), { create: true, strict: true });
  db.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  db.exec(SCHEMA);
  const now = () => new Date().toISOString();

  function ensureAccount(name: string): void {
    db.query("INSERT OR IGNORE INTO accounts (name, created_at) VALUES (?, ?)").run(name, now());
  }

  /** The package as `viewer` sees it (its owner sees every version, others the public ones); undefined when nothing is visible. */
  function readPackage(name: string, viewer?: string): PackageRow | undefined {
    const pkg = db.query("SELECT name, owner, access, created_at FROM packages WHERE name = ?").get(name) as {
      name: string;
      owner: string;
      access: string;
      created_at: string;
    } | null;
    if (!pkg) return undefined;
    const versions = (
      db
        .query(
          `SELECT version, access, description, integrity, shasum, file, published_at FROM versions
           WHERE package = ? AND (? OR access = 'public')`,
        )
        .all(name, pkg.owner === viewer) as (Omit<VersionRow, "publishedAt"> & { published_at: string })[]
    ).map(({ published_at, ...v }) => ({ ...v, publishedAt: published_at }));
    if (versions.length === 0) return undefined;
    versions.sort((a, b) => semver.compare(a.version, b.version));
    const tags = db.query("SELECT tag, version FROM dist_tags WHERE package = ? ORDER BY tag").all(name) as { tag: string; version: string }[];
    const distTags = visibleTags(Object.fromEntries(tags.map((t) => [t.tag, t.version])), versions.map((v) => v.version));
    const description = versions.find((v) => v.version === distTags.latest)?.description ?? "";
    return { name: pkg.name, owner: pkg.owner, access: pkg.access, description, createdAt: pkg.created_at, versions, distTags };
  }

  function refreshSearchIndex(name: string): void {
    const pkg = readPackage(name);
    if (!pkg) {
      db.query("DELETE FROM search_index WHERE name = ?").run(name);
      return;
    }
    db.query("INSERT OR REPLACE INTO search_index (name, description, latest) VALUES (?, ?, ?)").run(
      name,
      pkg.description,
      pkg.distTags.latest,
    );
  }

  /** Leftovers of interrupted or refused publishes: temporary files, and tarballs that no version names. */
  function sweepTarballs(): void {
    const named = new Set((db.query("SELECT DISTINCT file FROM versions").all() as { file: string }[]).map((r) => r.file));
    for (const file of readdirSync(tarballDir)) if (!named.has(file)) rmSync(join(tarballDir, file), { force: true });
  }

  db.transaction(() => {
    if (migrate(db)) for (const { name } of db.query("SELECT name FROM packages").all() as { name: string }[]) refreshSearchIndex(name);
  })();
  sweepTarballs();

  return {
    close: () => db.close(),

    /** A new token for the account; only its digest is kept. */
    issueToken(account: string): string {
      const token = newSecret("vun_");
      ensureAccount(account);
      db.query("INSERT INTO tokens (hash, account, created_at) VALUES (?, ?, ?)").run(sha256Hex(token), account, now());
      return token;
    },

    accountForToken(token: string): string | undefined {
      const row = db.query("SELECT account FROM tokens WHERE hash = ?").get(sha256Hex(token)) as { account: string } | null;
      return row?.account;
    },

    createDeviceCode(expiresInSeconds: number): { deviceCode: string; userCode: string } {
      const deviceCode = newSecret("dc_");
      const alphabet = "BCDFGHJKLMNPQRSTVWXZ";
      for (;;) {
        const bytes = crypto.getRandomValues(new Uint8Array(8));
        const chars = Array.from(bytes, (b) => alphabet[b % alphabet.length]).join("");
        const userCode = `${chars.slice(0, 4)}-${chars.slice(4)}`;
        try {
          db.query("INSERT INTO device_codes (device_hash, user_code, expires_at, state) VALUES (?, ?, ?, 'pending')").run(
            sha256Hex(deviceCode),
            userCode,
            Date.now() + expiresInSeconds * 1000,
          );
          return { deviceCode, userCode };
        } catch (e) {
          if (!String(e).includes("UNIQUE")) throw e;
        }
      }
    },

    deviceByUserCode(userCode: string): DeviceRow | undefined {
      const row = db
        .query("SELECT user_code, expires_at, state, account FROM device_codes WHERE user_code = ?")
        .get(userCode) as { user_code: string; expires_at: number; state: DeviceRow["state"]; account: string | null } | null;
      return row ? { userCode: row.user_code, expiresAt: row.expires_at, state: row.state, account: row.account } : undefined;
    },

    /** Marks a pending, unexpired code approved for the account; false when it is not. */
    approveDevice(userCode: string, account: string): boolean {
      return db.transaction(() => {
        ensureAccount(account);
        const result = db
          .query("UPDATE device_codes SET state = 'approved', account = ? WHERE user_code = ? AND state = 'pending' AND expires_at > ?")
          .run(account, userCode, Date.now());
        return result.changes === 1;
      })();
    },

    /** The poll's answer; an approved code yields its token once and is used up. */
    pollDevice(deviceCode: string): { status: "pending" | "expired" | "consumed" | "unknown" } | { status: "approved"; token: string } {
      return db.transaction(() => {
        const hash = sha256Hex(deviceCode);
        const row = db.query("SELECT expires_at, state, account FROM device_codes WHERE device_hash = ?").get(hash) as {
          expires_at: number;
          state: DeviceRow["state"];
          account: string | null;
        } | null;
        if (!row) return { status: "unknown" as const };
        if (row.state === "consumed") return { status: "consumed" as const };
        if (row.state === "approved" && row.account) {
          db.query("UPDATE device_codes SET state = 'consumed' WHERE device_hash = ?").run(hash);
          const token = newSecret("vun_");
          db.query("INSERT INTO tokens (hash, account, created_at) VALUES (?, ?, ?)").run(sha256Hex(token), row.account, now());
          return { status: "approved" as const, token };
        }
        if (row.expires_at <= Date.now()) return { status: "expired" as const };
        return { status: "pending" as const };
      })();
    },

    getPackage: readPackage,

    /** The stored manifest of one version. */
    manifest(name: string, version: string): Record<string, unknown> {
      const row = db.query("SELECT manifest FROM versions WHERE package = ? AND version = ?").get(name, version) as { manifest: string };
      return JSON.parse(row.manifest);
    },

    /** Public packages whose name or description holds the query, exact and leading name matches first. */
    search(query: string, limit = 20): SearchRow[] {
      const like = `%${query.toLowerCase().replace(/[\\%_]/g, (c) => `\\${c}`)}%`;
      return db
        .query(
          `SELECT name, description, latest FROM search_index
           WHERE lower(name) LIKE ? ESCAPE '\\' OR lower(description) LIKE ? ESCAPE '\\'
           ORDER BY (lower(name) = ?) DESC, (lower(name) LIKE ? ESCAPE '\\') DESC, name
           LIMIT ?`,
        )
        .all(like, like, query.toLowerCase(), like, limit) as SearchRow[];
    },

    /**
     * Records a published version and answers the access it got: the one asked for, else the
     * package's, else public. Refusals come before the tarball is written; the rows go in one
     * transaction with the tarball already in its final file, so a failure leaves no
     * half-published version behind (and a tarball only this publish wrote is removed again).
     */
    publish(input: {
      account: string;
      name: string;
      version: string;
      access?: string;
      manifest: Record<string, unknown>;
      tarball: Uint8Array;
      tag?: string;
    }): string {
      return db.transaction(() => {
        const pkg = db.query("SELECT owner, access FROM packages WHERE name = ?").get(input.name) as { owner: string; access: string } | null;
        if (pkg && pkg.owner !== input.account) throw new ConflictError("forbidden");
        // A scope is the account's that first published in it.
        const scope = /^(@[^/]+)\//.exec(input.name)?.[1];
        if (!pkg && scope) {
          const first = db
            .query("SELECT owner FROM packages WHERE substr(name, 1, ?) = ? ORDER BY created_at, rowid LIMIT 1")
            .get(scope.length + 1, `${scope}/`) as { owner: string } | null;
          if (first && first.owner !== input.account) throw new ConflictError("forbidden scope");
        }
        if (db.query("SELECT 1 FROM versions WHERE package = ? AND version = ?").get(input.name, input.version)) {
          throw new ConflictError("exists");
        }
        const access = input.access ?? pkg?.access ?? "public";
        const shasum = new Bun.CryptoHasher("sha1").update(input.tarball).digest("hex");
        const sha512 = new Bun.CryptoHasher("sha512").update(input.tarball).digest("base64");
        const file = `${new Bun.CryptoHasher("sha256").update(input.tarball).digest("hex")}.tgz`;
        const path = join(tarballDir, file);
        const written = !existsSync(path);
        if (written) {
          const tmp = `${path}.${process.pid}.${Date.now()}.tmp`;
          writeFileSync(tmp, input.tarball);
          renameSync(tmp, path);
        }
        try {
          if (!pkg) {
            db.query("INSERT INTO packages (name, owner, access, created_at) VALUES (?, ?, ?, ?)").run(input.name, input.account, access, now());
          } else if (input.access) {
            db.query("UPDATE packages SET access = ? WHERE name = ?").run(input.access, input.name);
          }
          const description = typeof input.manifest.description === "string" ? input.manifest.description : "";
          db.query(
            `INSERT INTO versions (package, version, access, description, manifest, integrity, shasum, file, published_at)
             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
          ).run(input.name, input.version, access, description, JSON.stringify(input.manifest), `sha512-${sha512}`, shasum, file, now());

          const hasLatest = db.query("SELECT 1 FROM dist_tags WHERE package = ? AND tag = 'latest'").get(input.name);
          if (input.tag) {
            db.query("INSERT OR REPLACE INTO dist_tags (package, tag, version) VALUES (?, ?, ?)").run(input.name, input.tag, input.version);
          }
          if (!input.tag || (input.tag !== "latest" && !hasLatest)) {
            const all = db.query("SELECT version FROM versions WHERE package = ?").all(input.name) as { version: string }[];
            db.query("INSERT OR REPLACE INTO dist_tags (package, tag, version) VALUES (?, 'latest', ?)").run(
              input.name,
              defaultLatest(all.map((v) => v.version))!,
            );
          }
          refreshSearchIndex(input.name);
        } catch (e) {
          if (written) rmSync(path, { force: true });
          throw e;
        }
        return access;
      })();
    },

    tarballPath(file: string): string {
      return join(tarballDir, file);
    },
  };
}

export type Store = ReturnType<typeof openStore>;
