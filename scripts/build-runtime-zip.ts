// Builds bun-windows-x64.zip from the npm package @oven/bun-windows-x64, byte for byte the same
// on every run: two entries (the folder "bun-windows-x64/" and "bun-windows-x64/bun.exe"),
// fixed order, fixed timestamps and attributes, deflate at a fixed level.
// Usage: bun scripts/build-runtime-zip.ts [--wine] [--out FILE]
//   default out: build/bun-windows-x64.zip, or build/bun-windows-x64-wine.zip with --wine
//   --wine  a test-only archive whose binary runs under wine 8 (never shipped; scripts/wine-runtime.ts)
// The packed npm tarball is cached under build/runtime-pack and checked against its pinned digest.
import { parseArgs } from "node:util";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { deflateRawSync, gunzipSync, crc32 } from "node:zlib";
import { dirname, join } from "node:path";
import { wineRunnable } from "./wine-runtime";

const root = join(import.meta.dir, "..");
const settings = JSON.parse(readFileSync(join(root, "build-settings.json"), "utf8"));
const VERSION: string = settings.runtimeVersion;
const PACKAGE = `@oven/bun-windows-x64@${VERSION}`;
// npm's dist.integrity of the package version above.
const INTEGRITY: Record<string, string> = {
  "1.3.12": "sha512-veSntY7pDLDh4XmxZMwTqxfoEVp0BDdeqCBoWL46/TigtniPtDFSTIWBxa6l/RcGzklUA/uqLqmsK/9cBZAm8Q==",
};

const { values } = parseArgs({ options: { out: { type: "string" }, wine: { type: "boolean" } } });
const out = values.out ?? join(root, "build", values.wine ? "bun-windows-x64-wine.zip" : "bun-windows-x64.zip");
const cacheDir = join(root, "build", "runtime-pack");
const tarball = join(cacheDir, `oven-bun-windows-x64-${VERSION}.tgz`);

function integrityOf(data: Uint8Array): string {
  return "sha512-" + createHash("sha512").update(data).digest("base64");
}

if (!existsSync(tarball)) {
  mkdirSync(cacheDir, { recursive: true });
  const pack = Bun.spawnSync(["npm", "pack", PACKAGE, "--silent", "--pack-destination", cacheDir], {
    stdout: "inherit",
    stderr: "inherit",
  });
  if (pack.exitCode !== 0 || !existsSync(tarball)) throw new Error(`npm pack ${PACKAGE} failed`);
}
const packed = readFileSync(tarball);
const expected = INTEGRITY[VERSION];
if (!expected) throw new Error(`no pinned integrity for ${PACKAGE}`);
if (integrityOf(packed) !== expected) throw new Error(`${tarball} does not match the pinned integrity ${expected}`);

// Find package/bin/bun.exe in the (uncompressed) tar stream.
function tarEntry(tar: Uint8Array, wanted: string): Uint8Array {
  const text = new TextDecoder();
  for (let off = 0; off + 512 <= tar.length; ) {
    const header = tar.subarray(off, off + 512);
    if (header.every((b) => b === 0)) break;
    const field = (a: number, n: number) => text.decode(header.subarray(a, a + n)).replace(/\0.*$/s, "");
    const name = field(345, 155) ? `${field(345, 155)}/${field(0, 100)}` : field(0, 100);
    const size = parseInt(field(124, 12).trim() || "0", 8);
    if (name === wanted) return tar.subarray(off + 512, off + 512 + size);
    off += 512 + Math.ceil(size / 512) * 512;
  }
  throw new Error(`${wanted} not found in ${tarball}`);
}
const official = tarEntry(gunzipSync(packed), "package/bin/bun.exe");
const binary = values.wine ? wineRunnable(official) : official;

// Zip writer: DOS time 1980-01-01 00:00, made by Unix 3.0 with Unix modes, UTF-8 names.
const DOS_TIME = 0, DOS_DATE = (0 << 9) | (1 << 5) | 1;
type Entry = { name: string; data: Uint8Array; packed: Uint8Array; method: number; crc: number; mode: number; dos: number };
const entries: Entry[] = [
  { name: "bun-windows-x64/", data: new Uint8Array(), packed: new Uint8Array(), method: 0, crc: 0, mode: 0o40755, dos: 0x10 },
  {
    name: "bun-windows-x64/bun.exe",
    data: binary,
    packed: deflateRawSync(binary, { level: 9, memLevel: 9 }),
    method: 8,
    crc: crc32(binary) >>> 0,
    mode: 0o100755,
    dos: 0x20,
  },
];

const chunks: Uint8Array[] = [];
const central: Uint8Array[] = [];
let offset = 0;
for (const e of entries) {
  const name = new TextEncoder().encode(e.name);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt16LE(0x0800, 6);
  local.writeUInt16LE(e.method, 8);
  local.writeUInt16LE(DOS_TIME, 10);
  local.writeUInt16LE(DOS_DATE, 12);
  local.writeUInt32LE(e.crc, 14);
  local.writeUInt32LE(e.packed.length, 18);
  local.writeUInt32LE(e.data.length, 22);
  local.writeUInt16LE(name.length, 26);
  local.writeUInt16LE(0, 28);
  const dir = Buffer.alloc(46);
  dir.writeUInt32LE(0x02014b50, 0);
  dir.writeUInt16LE(0x031e, 4);
  dir.writeUInt16LE(20, 6);
  dir.writeUInt16LE(0x0800, 8);
  dir.writeUInt16LE(e.method, 10);
  dir.writeUInt16LE(DOS_TIME, 12);
  dir.writeUInt16LE(DOS_DATE, 14);
  dir.writeUInt32LE(e.crc, 16);
  dir.writeUInt32LE(e.packed.length, 20);
  dir.writeUInt32LE(e.data.length, 24);
  dir.writeUInt16LE(name.length, 28);
  dir.writeUInt32LE(((e.mode << 16) | e.dos) >>> 0, 38);
  dir.writeUInt32LE(offset, 42);
  chunks.push(local, name, e.packed);
  central.push(dir, name);
  offset += local.length + name.length + e.packed.length;
}
const centralSize = central.reduce((n, c) => n + c.length, 0);
const end = Buffer.alloc(22);
end.writeUInt32LE(0x06054b50, 0);
end.writeUInt16LE(entries.length, 8);
end.writeUInt16LE(entries.length, 10);
end.writeUInt32LE(centralSize, 12);
end.writeUInt32LE(offset, 16);

const zip = Buffer.concat([...chunks, ...central, end]);
mkdirSync(dirname(out), { recursive: true });
// An identical archive is left alone, so builds that embed it stay up to date.
if (!existsSync(out) || !readFileSync(out).equals(zip)) {
  writeFileSync(out + ".tmp", zip);
  renameSync(out + ".tmp", out);
}
console.log(`built ${out} (${zip.length} bytes, sha256 ${createHash("sha256").update(zip).digest("hex")})`);
