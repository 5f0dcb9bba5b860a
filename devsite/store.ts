// The devsite's records in SQLite; tarballs live beside it on disk, named by digest.
import { Database } from "bun:sqlite";
import { mkdirSync, renameSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import semver from "semver";

export interface VersionRow {
  version: string;
  manifest: Record<string, unknown>;
  integrity: string;
  shasum: string;
  file: string;
  publishedAt: string;
}

export interface PackageRow {
  name: string;
  owner: string;
  access: string;
  description: string;
  createdAt: string;
  versions: VersionRow[];
  distTags: Record<string, string>;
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
  description TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS versions (
  package TEXT NOT NULL REFERENCES packages(name),
  version TEXT NOT NULL,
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

export function openStore(dataDir: string) {
  mkdirSync(join(dataDir, "tarballs"), { recursive: true });
  const db = new Database(join(dataDir, "devsite.sqlite"), { create: true, strict: true });
  db.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  db.exec(SCHEMA);
  const now = () => new Date().toISOString();

  function ensureAccount(name: string): void {
    db.query("INSERT OR IGNORE INTO accounts (name, created_at) VALUES (?, ?)").run(name, now());
  }

  function readPackage(name: string): PackageRow | undefined {
    const pkg = db
      .query("SELECT name, owner, access, description, created_at FROM packages WHERE name = ?")
      .get(name) as { name: string; owner: string; access: string; description: string; created_at: string } | null;
    if (!pkg) return undefined;
    const versions = (
      db
        .query(
          "SELECT version, manifest, integrity, shasum, file, published_at FROM versions WHERE package = ? ORDER BY published_at, rowid",
        )
        .all(name) as { version: string; manifest: string; integrity: string; shasum: string; file: string; published_at: string }[]
    ).map((v) => ({
      version: v.version,
      manifest: JSON.parse(v.manifest),
      integrity: v.integrity,
      shasum: v.shasum,
      file: v.file,
      publishedAt: v.published_at,
    }));
    versions.sort((a, b) => semver.compare(a.version, b.version));
    const distTags: Record<string, string> = {};
    for (const t of db.query("SELECT tag, version FROM dist_tags WHERE package = ? ORDER BY tag").all(name) as {
      tag: string;
      version: string;
    }[]) {
      distTags[t.tag] = t.version;
    }
    return { name: pkg.name, owner: pkg.owner, access: pkg.access, description: pkg.description, createdAt: pkg.created_at, versions, distTags };
  }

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

    search(query: string, limit = 20): PackageRow[] {
      const like = `%${query.toLowerCase().replace(/[\\%_]/g, (c) => `\\${c}`)}%`;
      const names = db
        .query(
          `SELECT name FROM packages
           WHERE access = 'public' AND (lower(name) LIKE ? ESCAPE '\\' OR lower(description) LIKE ? ESCAPE '\\')
           ORDER BY (lower(name) = ?) DESC, (lower(name) LIKE ? ESCAPE '\\') DESC, name
           LIMIT ?`,
        )
        .all(like, like, query.toLowerCase(), like, limit) as { name: string }[];
      return names.map((n) => readPackage(n.name)!).filter(Boolean);
    },

    /**
     * Records a published version. The tarball reaches its final file before the
     * rows are written, and the rows go in one transaction, so a failure leaves
     * no half-published version behind.
     */
    publish(input: {
      account: string;
      name: string;
      version: string;
      access: string;
      manifest: Record<string, unknown>;
      tarball: Uint8Array;
      tag?: string;
    }): void {
      const shasum = new Bun.CryptoHasher("sha1").update(input.tarball).digest("hex");
      const sha512 = new Bun.CryptoHasher("sha512").update(input.tarball).digest("base64");
      const file = `${new Bun.CryptoHasher("sha256").update(input.tarball).digest("hex")}.tgz`;
      const path = join(dataDir, "tarballs", file);
      if (!existsSync(path)) {
        const tmp = `${path}.${process.pid}.${Date.now()}.tmp`;
        writeFileSync(tmp, input.tarball);
        renameSync(tmp, path);
      }
      db.transaction(() => {
        const pkg = db.query("SELECT owner FROM packages WHERE name = ?").get(input.name) as { owner: string } | null;
        if (pkg && pkg.owner !== input.account) throw new ConflictError("forbidden");
        const description = typeof input.manifest.description === "string" ? input.manifest.description : "";
        if (!pkg) {
          db.query("INSERT INTO packages (name, owner, access, description, created_at) VALUES (?, ?, ?, ?, ?)").run(
            input.name,
            input.account,
            input.access,
            description,
            now(),
          );
        } else {
          db.query("UPDATE packages SET access = ?, description = ? WHERE name = ?").run(input.access, description, input.name);
        }
        const exists = db.query("SELECT 1 FROM versions WHERE package = ? AND version = ?").get(input.name, input.version);
        if (exists) throw new ConflictError("exists");
        db.query(
          "INSERT INTO versions (package, version, manifest, integrity, shasum, file, published_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        ).run(input.name, input.version, JSON.stringify(input.manifest), `sha512-${sha512}`, shasum, file, now());

        const hasLatest = db.query("SELECT 1 FROM dist_tags WHERE package = ? AND tag = 'latest'").get(input.name);
        if (input.tag) {
          db.query("INSERT OR REPLACE INTO dist_tags (package, tag, version) VALUES (?, ?, ?)").run(input.name, input.tag, input.version);
        }
        if (!input.tag || (input.tag !== "latest" && !hasLatest)) {
          // latest: the highest release, or the highest pre-release while there is no release.
          const all = (db.query("SELECT version FROM versions WHERE package = ?").all(input.name) as { version: string }[]).map(
            (v) => v.version,
          );
          const releases = all.filter((v) => !semver.prerelease(v));
          const latest = (releases.length ? releases : all).sort(semver.rcompare)[0];
          db.query("INSERT OR REPLACE INTO dist_tags (package, tag, version) VALUES (?, 'latest', ?)").run(input.name, latest);
        }
      })();
    },

    tarballPath(file: string): string {
      return join(dataDir, "tarballs", file);
    },
  };
}

export type Store = ReturnType<typeof openStore>;
