// The lockfile rebuilt from what the runtime installed in node_modules.
import { readdirSync, readFileSync, statSync, type Dirent } from "node:fs";
import { access } from "node:fs/promises";
import { join } from "node:path";
import { emptyLockfile, isRecord, saveLockfile, type LockEntry, type Lockfile } from "../config";

/**
 * Starts loading the YAML writer that the lockfile rebuild needs, so that it loads while
 * the runtime works in its own process instead of after it.
 */
export function warmLockfileWriter(): void {
  import("yaml").catch(() => {});
}

function lockEntry(name: string, manifest: Record<string, unknown>): LockEntry {
  const version = typeof manifest.version === "string" && manifest.version !== "" ? manifest.version : "0.0.0";
  const entry: LockEntry = { version, resolved: name, integrity: "", source: "vun" };
  if (manifest.dependencies !== undefined) entry.dependencies = manifest.dependencies as Record<string, string>;
  return entry;
}

// The walk uses the file system's synchronous calls: it reads thousands of small files
// one after another, and each awaited read costs far more than the read itself.
function visitPackages(folder: string, scope: string | undefined, packages: Record<string, LockEntry>): void {
  let entries: Dirent[];
  try {
    entries = readdirSync(folder, { withFileTypes: true });
  } catch {
    return;
  }
  for (const dirent of entries) {
    const entryName = dirent.name;
    if (entryName.startsWith(".")) continue;
    const path = join(folder, entryName);
    // Real folders are known from the listing; links (a linked local package) are followed.
    let isFolder = dirent.isDirectory();
    if (!isFolder && !dirent.isFile()) {
      try {
        isFolder = statSync(path).isDirectory();
      } catch {
        isFolder = false;
      }
    }
    if (!isFolder) continue;
    if (scope === undefined && entryName.startsWith("@")) {
      visitPackages(path, entryName, packages);
      continue;
    }
    const name = scope === undefined ? entryName : `${scope}/${entryName}`;
    let manifest: unknown;
    try {
      manifest = JSON.parse(readFileSync(join(path, "package.json"), "utf8"));
    } catch {
      continue;
    }
    if (!isRecord(manifest)) continue;
    // defineProperty: a folder named "__proto__" must stay an ordinary key.
    Object.defineProperty(packages, name, {
      value: lockEntry(name, manifest),
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
}

/** Rebuilds vun-lock.yaml from what is installed in node_modules (top level and scopes). */
export async function syncLockFromNodeModules(cwd: string = process.cwd()): Promise<Lockfile> {
  const lock = emptyLockfile();
  const root = join(cwd, "node_modules");
  const reachable = await access(root).then(
    () => true,
    () => false,
  );
  if (reachable) visitPackages(root, undefined, lock.packages);
  await saveLockfile(lock, cwd);
  return lock;
}
