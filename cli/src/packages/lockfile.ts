// The lockfile rebuilt from what the runtime installed in node_modules.
import { readdirSync, readFileSync, statSync, type Dirent } from "node:fs";
import { join } from "node:path";
import { emptyLockfile, isRecord, LOCKFILE_NAME, lockfileText, readText, writeFileReplacing, type LockEntry, type Lockfile } from "../config";
import { nextRuntimeStart } from "../runtime/bridge";

/** The lockfile of node_modules as it was while the runtime worked, and its text. */
let prepared: { cwd: string; packages: string; text: string } | undefined;

/**
 * Once the next runtime child is running, writes the lockfile text of node_modules as it
 * is then: the YAML writer is the slow part of the rebuild, and a run that leaves the
 * tree as it was (the usual install) then needs only the walk after it.
 */
export function warmLockfileWriter(cwd: string = process.cwd()): void {
  nextRuntimeStart()
    .then(async () => {
      const lock = walkNodeModules(cwd);
      prepared = { cwd, packages: JSON.stringify(lock.packages), text: await lockfileText(lock) };
    })
    .catch(() => {});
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

function walkNodeModules(cwd: string): Lockfile {
  const lock = emptyLockfile();
  visitPackages(join(cwd, "node_modules"), undefined, lock.packages);
  return lock;
}

/** Rebuilds vun-lock.yaml from what is installed in node_modules (top level and scopes). */
export async function syncLockFromNodeModules(cwd: string = process.cwd()): Promise<Lockfile> {
  const lock = walkNodeModules(cwd);
  const ready = prepared?.cwd === cwd && prepared.packages === JSON.stringify(lock.packages) ? prepared : undefined;
  prepared = undefined;
  const text = ready?.text ?? (await lockfileText(lock));
  const path = join(cwd, LOCKFILE_NAME);
  // The same text already there (mode and all) is left as it is.
  if ((await readText(path).catch(() => undefined)) !== text) await writeFileReplacing(path, text);
  return lock;
}
