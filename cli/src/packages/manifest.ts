// The project's package.json as the dependency commands use it: its dependency fields and
// overrides, creating and editing it, and guarding it while the runtime works on it.
import { basename, join } from "node:path";
import { isRecord, packageJsonText, readPackageJson, readText, splitBom, writeFileReplacing, writePackageJson, type PackageJson } from "../config";
import type { Ui } from "../ui";
import { asUi } from "./shared";

export const DEPENDENCY_FIELDS = ["dependencies", "devDependencies", "optionalDependencies", "peerDependencies"] as const;

export function topLevelDeps(pkg: PackageJson): Record<string, string> {
  return {
    ...(isRecord(pkg.dependencies) ? pkg.dependencies : {}),
    ...(isRecord(pkg.devDependencies) ? pkg.devDependencies : {}),
  } as Record<string, string>;
}

export function readOverrides(pkg: PackageJson): Record<string, string> {
  const overrides: Record<string, string> = {};
  if (!isRecord(pkg.overrides)) return overrides;
  for (const [name, value] of Object.entries(pkg.overrides)) if (typeof value === "string") overrides[name] = value;
  return overrides;
}

/**
 * The manifest's `overrides` with `changes` laid over it. Entries that are not text
 * (nested overrides) are only read by the runtime, never by us, so they are kept as
 * they are; one that a change replaces is reported rather than dropped silently.
 */
export function mergeOverrides(existing: unknown, changes: Record<string, string>, ui?: Partial<Ui>): Record<string, unknown> {
  const merged: Record<string, unknown> = isRecord(existing) ? { ...existing } : {};
  for (const [name, version] of Object.entries(changes)) {
    if (merged[name] !== undefined && typeof merged[name] !== "string") {
      ui?.warn?.(`overrides entry for ${name} held nested overrides; it is now the exact version ${version}`);
    }
    merged[name] = version;
  }
  return merged;
}

export function nodeModulesPath(cwd: string, name: string): string {
  if (name.startsWith("@")) {
    const [scope, pkg] = name.split("/");
    return join(cwd, "node_modules", scope!, pkg ?? "");
  }
  return join(cwd, "node_modules", name);
}

/** What of package.json the runtime's package commands may change; the rest is the user's. */
const RUNTIME_MANIFEST_FIELDS: readonly string[] = [...DEPENDENCY_FIELDS, "trustedDependencies"];

/**
 * Snapshots package.json before the runtime works on the project. The returned function,
 * called once the runtime has ended, puts the file back as it was with only the runtime's
 * changes to the dependency fields: the runtime rewrites the whole file, and number
 * spellings, escapes, a byte order mark, line ends, indentation and key order are the user's.
 */
export async function guardPackageJson(cwd: string): Promise<() => Promise<void>> {
  const path = join(cwd, "package.json");
  const before = await readText(path).catch(() => undefined);
  return async () => {
    if (before === undefined) return;
    const after = await readText(path).catch((err: Error) => err);
    if (after === before) return;
    let original: unknown;
    try {
      original = JSON.parse(splitBom(before).body);
    } catch {
      return; // not JSON to begin with: the runtime's reading of it stands
    }
    if (!isRecord(original)) return;
    let edited: unknown;
    try {
      if (after instanceof Error) throw after;
      edited = JSON.parse(splitBom(after).body);
      if (!isRecord(edited)) throw new Error("not a JSON object");
    } catch (err) {
      await writeFileReplacing(path, before);
      throw new Error(`the runtime left ${path} unreadable (${(err as Error).message}); it was put back as it was`);
    }
    const kept: PackageJson = { ...original };
    for (const field of RUNTIME_MANIFEST_FIELDS) {
      if (edited[field] !== undefined) kept[field] = edited[field];
      // The runtime drops a dependency field it emptied; the field keeps its place.
      else if (isRecord(original[field])) kept[field] = {};
      else delete kept[field];
    }
    const text = await packageJsonText(kept, before);
    if (text !== after) await writeFileReplacing(path, text);
  };
}

export async function ensurePackageJson(cwd: string, log?: Partial<Ui>): Promise<PackageJson> {
  try {
    return await readPackageJson(cwd);
  } catch (err) {
    // Anything but "not there" (unreadable, not JSON) is the user's file: report it, never replace it.
    if ((err as NodeJS.ErrnoException).code !== "ENOENT") throw err;
  }
  asUi(log).warn("no package.json found — creating one");
  const manifest = { name: basename(cwd) || "my-package", version: "1.0.0", private: true, dependencies: {} };
  await writePackageJson(manifest, cwd);
  return manifest;
}

export async function stripFromPackageJson(name: string, cwd: string = process.cwd()): Promise<boolean> {
  const pkg = await readPackageJson(cwd);
  let removed = false;
  for (const field of DEPENDENCY_FIELDS) {
    const deps = pkg[field];
    if (isRecord(deps) && Object.hasOwn(deps, name)) {
      delete deps[name];
      removed = true;
    }
  }
  if (removed) await writePackageJson(pkg, cwd);
  return removed;
}
