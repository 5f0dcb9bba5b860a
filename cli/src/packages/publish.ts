// Packing a project for publishing: which files go in, the README, and the tarball.
import { access, readFile, realpath, rm } from "node:fs/promises";
import { dirname, isAbsolute, join, relative, sep } from "node:path";
import { isRecord, readPackageJson, type PackageJson } from "../config";

export const README_CANDIDATES = ["README.md", "readme.md", "README", "readme.txt", "README.txt"];
export const EXTRA_PACK_FILES = ["README.md", "README", "readme.md", "LICENSE", "LICENSE.md"];
const TOP_LEVEL_EXCLUDED = new Set(["vun-lock.yaml", "bun.lock", "bun.lockb", "bunfig.toml"]);

export interface PackResult {
  manifest: PackageJson;
  tarballBase64: string;
}

export async function pathExists(path: string): Promise<boolean> {
  return access(path).then(
    () => true,
    () => false,
  );
}

/** Whether `path`, resolved through its links, lies in the folder `root` (itself resolved). */
async function staysInProject(root: string, path: string): Promise<boolean> {
  const rel = relative(root, await realpath(path));
  return rel !== ".." && !rel.startsWith(`..${sep}`) && !isAbsolute(rel);
}

export async function readLocalReadme(cwd: string): Promise<string> {
  const decoder = new TextDecoder("utf-8", { fatal: true });
  const root = await realpath(cwd);
  for (const candidate of README_CANDIDATES) {
    try {
      // A link out of the project would publish whatever it points at.
      if (!(await staysInProject(root, join(cwd, candidate)))) continue;
      const text = decoder.decode(await readFile(join(cwd, candidate)));
      if (text.trim() !== "") return text;
    } catch {
      // unreadable or not UTF-8: try the next name
    }
  }
  return "";
}

export async function packEntries(cwd: string, manifest: PackageJson): Promise<string[]> {
  const files = manifest.files;
  if (!Array.isArray(files) || files.length === 0) return ["."];
  const collected: string[] = [];
  const add = (path: string) => {
    if (!collected.includes(path)) collected.push(path);
  };
  add("package.json");
  for (const file of files) if (typeof file === "string" && file.trim() !== "") add(file.trim());
  for (const path of collected) {
    if (/^([\\/]|[A-Za-z]:)/.test(path) || path.split(/[\\/]/).includes("..")) {
      throw new Error(`package.json "files" entry ${JSON.stringify(path)} is outside the project: only paths inside it are published`);
    }
  }
  for (const extra of EXTRA_PACK_FILES) if (await pathExists(join(cwd, extra))) add(extra);
  const root = await realpath(cwd);
  const kept: string[] = [];
  for (const path of collected) {
    if (!(await pathExists(join(cwd, path)))) continue;
    // The archive writer reads through the folders on the way; an entry itself is packed as what it is (a link stays a link).
    if (!(await staysInProject(root, join(cwd, dirname(path))))) {
      throw new Error(`package.json "files" entry ${JSON.stringify(path)} goes through a symbolic link out of the project`);
    }
    kept.push(path);
  }
  return kept.length > 0 ? kept : ["package.json"];
}

function packPath(path: string): string {
  const p = path.replaceAll("\\", "/");
  return p.startsWith("./") ? p.slice(2) : p;
}

/**
 * Whether a path met while packing goes into the archive. `named` are the entries the
 * manifest's `files` lists: an environment file (.env, .env.*) goes in only when named
 * itself; .npmrc (registry tokens) never does.
 */
export function shouldPackPath(path: string, named: readonly string[] = []): boolean {
  const p = packPath(path);
  if (p === "" || p === ".") return true;
  if (p.includes("node_modules")) return false;
  if (p.startsWith(".git")) return false;
  if (p.endsWith(".tgz")) return false;
  const base = p.slice(p.lastIndexOf("/") + 1);
  if (base === ".npmrc") return false;
  if ((base === ".env" || base.startsWith(".env.")) && !named.some((entry) => packPath(entry) === p)) return false;
  return !TOP_LEVEL_EXCLUDED.has(p);
}

export async function packTarball(cwd: string = process.cwd()): Promise<PackResult> {
  const manifest: unknown = await readPackageJson(cwd);
  if (!isRecord(manifest)) throw new Error(`${join(cwd, "package.json")} must hold a JSON object (a package manifest)`);
  const readme = await readLocalReadme(cwd);
  const current = typeof manifest.readme === "string" ? manifest.readme : manifest.readme == null ? "" : String(manifest.readme);
  if (readme !== "" && current.trim() === "") manifest.readme = readme;

  const entries = await packEntries(cwd, manifest);
  const archive = join(cwd, `.vun-pack-${Date.now()}.tgz`);
  // The core build of tar, given the file system: the server build's zlib bridge needs
  // stream-controller abort signals that this runtime does not provide.
  const [{ create }, fs] = await Promise.all([import("tar/core"), import("node:fs/promises")]);
  await create(
    {
      file: archive,
      fs,
      gzip: true,
      portable: true,
      prefix: "package/",
      cwd,
      // The core build does not look at the host: on Windows a backslash must count as a separator.
      platform: process.platform === "win32" ? "win32" : "posix",
      filter: (path: string) => shouldPackPath(path, entries),
    },
    entries,
  );
  const bytes = await readFile(archive);
  await rm(archive, { force: true });
  return { manifest, tarballBase64: Buffer.from(bytes).toString("base64") };
}
