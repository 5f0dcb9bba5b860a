// Reading and writing the gzip tar archives that packages travel in.
import { gunzipSync, gzipSync } from "node:zlib";

const BLOCK = 512;

export class TarballError extends Error {}

function readString(block: Uint8Array, start: number, length: number): string {
  const bytes = block.subarray(start, start + length);
  const end = bytes.indexOf(0);
  return new TextDecoder().decode(end < 0 ? bytes : bytes.subarray(0, end));
}

function readOctal(block: Uint8Array, start: number, length: number): number {
  const text = readString(block, start, length).trim();
  if (text === "") return 0;
  if (!/^[0-7]+$/.test(text)) throw new TarballError("tarball has a corrupt header");
  return parseInt(text, 8);
}

function paxPath(data: Uint8Array): string | undefined {
  // Records are "<len> key=value\n".
  const text = new TextDecoder().decode(data);
  for (const line of text.split("\n")) {
    const m = /^\d+ path=(.*)$/.exec(line);
    if (m) return m[1];
  }
  return undefined;
}

/** Whether an entry name stays inside the folder it is unpacked in: not absolute, no ".." part. */
function staysInside(name: string): boolean {
  if (name.startsWith("/") || name.startsWith("\\") || /^[A-Za-z]:/.test(name)) return false;
  return !name.split(/[\\/]/).includes("..");
}

/** The regular files of an uncompressed tar archive, by path. Every entry's name must stay inside. */
export function readTar(tar: Uint8Array): Map<string, Uint8Array> {
  const files = new Map<string, Uint8Array>();
  let offset = 0;
  let nextName: string | undefined;
  while (offset + BLOCK <= tar.length) {
    const header = tar.subarray(offset, offset + BLOCK);
    if (header.every((b) => b === 0)) break;
    const size = readOctal(header, 124, 12);
    const type = String.fromCharCode(header[156] || 48);
    const dataStart = offset + BLOCK;
    if (dataStart + size > tar.length) throw new TarballError("tarball is truncated");
    const data = tar.subarray(dataStart, dataStart + size);
    offset = dataStart + Math.ceil(size / BLOCK) * BLOCK;

    if (type === "x") {
      nextName = paxPath(data) ?? nextName;
      continue;
    }
    if (type === "L") {
      nextName = readString(data, 0, data.length);
      continue;
    }
    if (type === "g") continue;
    let name = nextName;
    nextName = undefined;
    if (name === undefined) {
      const prefix = readString(header, 345, 155);
      const base = readString(header, 0, 100);
      name = prefix ? `${prefix}/${base}` : base;
    }
    if (!staysInside(name)) throw new TarballError(`tarball entry ${JSON.stringify(name)} is absolute or leaves the package folder`);
    if (type === "0" || type === "\0" || type === "7") files.set(name.replace(/^\.\//, ""), data);
  }
  return files;
}

/** The package manifest inside a gzip tar package archive. */
export function readPackageManifest(tgz: Uint8Array, maxUnpacked: number): Record<string, unknown> {
  if (tgz.length < 2 || tgz[0] !== 0x1f || tgz[1] !== 0x8b) {
    throw new TarballError("tarball is not gzip data");
  }
  let tar: Uint8Array;
  try {
    tar = gunzipSync(tgz, { maxOutputLength: maxUnpacked });
  } catch {
    throw new TarballError("tarball cannot be decompressed (corrupt or too large)");
  }
  const raw = readTar(tar).get("package/package.json");
  if (!raw) throw new TarballError("tarball has no package/package.json");
  let manifest: unknown;
  try {
    manifest = JSON.parse(new TextDecoder().decode(raw));
  } catch {
    throw new TarballError("package/package.json in the tarball is not valid JSON");
  }
  if (!manifest || typeof manifest !== "object" || Array.isArray(manifest)) {
    throw new TarballError("package/package.json in the tarball is not an object");
  }
  return manifest as Record<string, unknown>;
}

function tarHeader(name: string, size: number): Uint8Array {
  const header = new Uint8Array(BLOCK);
  const enc = new TextEncoder();
  const put = (text: string, start: number, length: number) => {
    header.set(enc.encode(text).subarray(0, length), start);
  };
  const octal = (n: number, length: number) => n.toString(8).padStart(length - 1, "0");
  if (enc.encode(name).length > 100) throw new Error(`path too long for a fixture: ${name}`);
  put(name, 0, 100);
  put(octal(0o644, 8), 100, 8);
  put(octal(0, 8), 108, 8);
  put(octal(0, 8), 116, 8);
  put(octal(size, 12), 124, 12);
  put(octal(0, 12), 136, 12);
  put("        ", 148, 8);
  header[156] = 48; // "0": regular file
  put("ustar\u000000", 257, 8);
  let sum = 0;
  for (const b of header) sum += b;
  put(`${octal(sum, 7)}\0`, 148, 8);
  return header;
}

/**
 * A gzip tar archive holding the given files under "package/", then `named` under exactly
 * the names given (archives made to fool a reader).
 */
export function packTarball(files: Record<string, string | Uint8Array>, named: Record<string, string> = {}): Uint8Array {
  const parts: Uint8Array[] = [];
  const entries = [...Object.entries(files).map(([path, content]) => [`package/${path}`, content] as const), ...Object.entries(named)];
  for (const [name, content] of entries) {
    const data = typeof content === "string" ? new TextEncoder().encode(content) : content;
    parts.push(tarHeader(name, data.length), data);
    const pad = (BLOCK - (data.length % BLOCK)) % BLOCK;
    if (pad) parts.push(new Uint8Array(pad));
  }
  parts.push(new Uint8Array(BLOCK * 2));
  return gzipSync(Buffer.concat(parts));
}
