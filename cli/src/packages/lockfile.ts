// The lockfile rebuilt from what the runtime installed in node_modules.
import type { Dirent } from "node:fs";
import { join } from "node:path";
import { emptyLockfile, isRecord, LOCKFILE_NAME, lockfileText, readText, writeFileReplacing, type LockEntry, type Lockfile } from "../config";
import { lazyModule } from "../lazyModule";
import { nextRuntimeStart } from "../runtime/bridge";

// Loaded at the first walk or stamp, which come once the runtime child runs: not on the
// command's way to starting it.
const fs = lazyModule(() => require("node:fs") as typeof import("node:fs"));

/** The lockfile of node_modules as it was while the runtime worked, and its text. */
let prepared: { cwd: string; packages: string; text: string } | undefined;

/**
 * What the lockfile was last written from, kept in node_modules (which the walk skips, as
 * every name with a leading dot): the installed packages and the lockfile's size and time
 * as written. While both are the same, the lockfile is current and the YAML library is not
 * even loaded; a lockfile changed by hand, or a tree changed by the runtime, is rebuilt.
 */
const STAMP_NAME = ".vun-lock-stamp";

interface Stamp {
  packages: string;
  lockfile: string;
}

const stampPath = (cwd: string) => join(cwd, "node_modules", STAMP_NAME);

/** The lockfile's size and modification time, or nothing when it is not a file. */
async function lockfileIdentity(cwd: string): Promise<string | undefined> {
  const file = Bun.file(join(cwd, LOCKFILE_NAME));
  return (await file.exists()) ? `${file.size}:${file.lastModified}` : undefined;
}

/** The stamp, when the lockfile on disk is still the one it records. */
async function currentStamp(cwd: string): Promise<Stamp | undefined> {
  try {
    const stamp = JSON.parse(await Bun.file(stampPath(cwd)).text()) as Stamp;
    return stamp.lockfile === (await lockfileIdentity(cwd)) ? stamp : undefined;
  } catch {
    return undefined;
  }
}

async function stampMatches(cwd: string, packages: string): Promise<boolean> {
  return (await currentStamp(cwd))?.packages === packages;
}

/** Records what the lockfile now on disk was made from; without node_modules there is nothing to record. */
async function writeStamp(cwd: string, packages: string): Promise<void> {
  const lockfile = await lockfileIdentity(cwd);
  if (lockfile === undefined || !fs.statSync(join(cwd, "node_modules"), { throwIfNoEntry: false })?.isDirectory()) return;
  const stamp: Stamp = { packages, lockfile };
  await Bun.write(stampPath(cwd), JSON.stringify(stamp)).catch(() => {});
}

/**
 * Once the next runtime child is running, writes the lockfile text of node_modules as it
 * is then: the YAML writer is the slow part of the rebuild, and a run that leaves the
 * tree as it was (the usual install) then needs only the walk after it. A lockfile that
 * the stamp shows current needs no text, nor a walk before the run: the walk after it
 * finds whether the tree is still the stamp's.
 */
export function warmLockfileWriter(cwd: string = process.cwd()): void {
  nextRuntimeStart()
    .then(async () => {
      if (await currentStamp(cwd)) return;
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
    entries = fs.readdirSync(folder, { withFileTypes: true });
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
        isFolder = fs.statSync(path).isDirectory();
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
      manifest = JSON.parse(fs.readFileSync(join(path, "package.json"), "utf8"));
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
  const packages = JSON.stringify(lock.packages);
  const ready = prepared?.cwd === cwd && prepared.packages === packages ? prepared : undefined;
  prepared = undefined;
  if (!ready && (await stampMatches(cwd, packages))) return lock;
  const text = ready?.text ?? (await lockfileText(lock));
  const path = join(cwd, LOCKFILE_NAME);
  // The same text already there (mode and all) is left as it is.
  if ((await readText(path).catch(() => undefined)) !== text) await writeFileReplacing(path, text);
  await writeStamp(cwd, packages);
  return lock;
}
