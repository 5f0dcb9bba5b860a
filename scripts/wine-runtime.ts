// The test-only copy of the Windows runtime that wine 8 can run (never shipped). What the
// runtime uses and wine 8 lacks is replaced in the copy by an equivalent that wine has; every
// change is found by its exact pattern and counted, so a different runtime binary fails the
// build instead of a test:
// - the import DiscardVirtualMemory, which wine only stubs (the allocator calls it about a
//   second in and the process aborts), is renamed to VirtualUnlock: same two arguments, and on
//   memory that is not locked it does nothing and returns 0, the success value of the original;
// - NtSetInformationFile with FileRenameInformationEx (65) and FileDispositionInformationEx
//   (64), which wine answers "not implemented" (every package install fails on its first
//   rename, and fs.rm on any file), is called with FileRenameInformation (10) and
//   FileDispositionInformation (13) instead: each pair of records has the same layout, the older
//   one reading the low byte of the flags as its ReplaceIfExists or DeleteFile, which the
//   runtime's flags (replace; delete) set;
// - the delayed imports of ADVAPI32.dll, among them SaferiIsExecutableFileType, which wine 8's
//   advapi32 lacks (the runtime dies when it first searches for a program), are loaded from
//   vunadv32.dll instead, a DLL of the test prefix that answers that one and forwards the rest
//   (launcher/tests/wine_vunadv32.*); its list must hold every function the runtime takes.
// (bcryptprimitives.dll, which wine 8 lacks altogether, is another DLL of the test prefix.)
import { readFileSync } from "node:fs";
import { join } from "node:path";

const ADVAPI_STAND_IN = "vunadv32.dll";
const ADVAPI_STAND_IN_EXPORTS = join(import.meta.dir, "..", "launcher", "tests", "wine_vunadv32.def");

export function wineRunnable(official: Uint8Array): Uint8Array {
  const exe = Buffer.from(official);
  renameImport(exe, "DiscardVirtualMemory", "VirtualUnlock");
  const pe = readPe(exe);
  redirectDelayedImports(exe, pe, "ADVAPI32.dll", ADVAPI_STAND_IN, standInExports());
  const thunk = importThunk(exe, pe, "NtSetInformationFile");
  for (const { name, from, to, calls } of OLDER_INFORMATION_CLASSES) {
    const sites = callsPassingClass(exe, pe, thunk, from);
    if (sites.length !== calls) throw new Error(`expected ${calls} calls of NtSetInformationFile with ${name}, found ${sites.length}`);
    for (const at of sites) exe.writeUInt32LE(to, at);
  }
  return exe;
}

const OLDER_INFORMATION_CLASSES = [
  { name: "FileRenameInformationEx", from: 65, to: 10, calls: 2 },
  { name: "FileDispositionInformationEx", from: 64, to: 13, calls: 2 },
];

// The import-name string "from\0" overwritten in place by "to", padded with NULs.
function renameImport(exe: Buffer, from: string, to: string): void {
  const wanted = Buffer.from(from + "\0", "latin1");
  const at = exe.indexOf(wanted);
  if (at < 0 || exe.indexOf(wanted, at + 1) >= 0) throw new Error(`expected exactly one import named ${from}`);
  exe.fill(0, at, at + wanted.length);
  exe.write(to, at, "latin1");
}

type Section = { rva: number; size: number; raw: number; rawSize: number };
type Pe = { sections: Section[]; importRva: number; delayImportRva: number };

function readPe(exe: Buffer): Pe {
  const header = exe.readUInt32LE(0x3c);
  if (exe.readUInt32LE(header) !== 0x4550) throw new Error("not a PE file");
  const count = exe.readUInt16LE(header + 6);
  const optional = header + 24;
  if (exe.readUInt16LE(optional) !== 0x20b) throw new Error("not a PE32+ file");
  const table = optional + exe.readUInt16LE(header + 20);
  const sections = Array.from({ length: count }, (_, i) => {
    const s = table + 40 * i;
    return { size: exe.readUInt32LE(s + 8), rva: exe.readUInt32LE(s + 12), rawSize: exe.readUInt32LE(s + 16), raw: exe.readUInt32LE(s + 20) };
  });
  const directory = (n: number) => exe.readUInt32LE(optional + 112 + 8 * n);
  return { sections, importRva: directory(1), delayImportRva: directory(13) };
}

function offsetOf(pe: Pe, rva: number): number {
  const s = pe.sections.find((s) => rva >= s.rva && rva < s.rva + Math.max(s.size, s.rawSize));
  if (!s) throw new Error(`address ${rva.toString(16)} is in no section`);
  return rva - s.rva + s.raw;
}

function rvaOf(pe: Pe, offset: number): number {
  const s = pe.sections.find((s) => offset >= s.raw && offset < s.raw + s.rawSize);
  return s ? offset - s.raw + s.rva : -1;
}

const cString = (exe: Buffer, at: number) => exe.toString("latin1", at, exe.indexOf(0, at));

function standInExports(): Set<string> {
  const lines = readFileSync(ADVAPI_STAND_IN_EXPORTS, "utf8").split("\n");
  const names = lines.slice(lines.findIndex((l) => l.trim() === "EXPORTS") + 1);
  return new Set(names.map((l) => l.trim().split(/[\s=]/)[0]!).filter((n) => n && !n.startsWith(";")));
}

// The one delayed-import record of `dll` made to name `standIn` (a name of the same length,
// written in place), after checking that the stand-in exports every function taken from it.
function redirectDelayedImports(exe: Buffer, pe: Pe, dll: string, standIn: string, exports: Set<string>): void {
  if (standIn.length !== dll.length) throw new Error(`${standIn} must be as long as ${dll}`);
  const found: number[] = [];
  for (let d = offsetOf(pe, pe.delayImportRva); exe.readUInt32LE(d + 4) !== 0; d += 32) {
    const name = offsetOf(pe, exe.readUInt32LE(d + 4));
    if (cString(exe, name).toLowerCase() !== dll.toLowerCase()) continue;
    for (let i = 0; ; i++) {
      const entry = exe.readBigUInt64LE(offsetOf(pe, exe.readUInt32LE(d + 16)) + 8 * i);
      if (entry === 0n) break;
      const fn = entry >> 63n ? `#${entry & 0xffffn}` : cString(exe, offsetOf(pe, Number(entry)) + 2);
      if (!exports.has(fn)) throw new Error(`${standIn} does not provide ${fn}, which the runtime takes from ${dll}`);
    }
    found.push(name);
  }
  if (found.length !== 1) throw new Error(`expected one delayed import of ${dll}, found ${found.length}`);
  exe.write(standIn, found[0]!, "latin1");
}

// The address of the one `jmp [slot]` stub through which the code calls the named import.
function importThunk(exe: Buffer, pe: Pe, name: string): number {
  let slot = -1;
  for (let d = offsetOf(pe, pe.importRva); exe.readUInt32LE(d + 12) !== 0; d += 20) {
    const lookup = exe.readUInt32LE(d) || exe.readUInt32LE(d + 16);
    for (let i = 0; ; i++) {
      const entry = exe.readBigUInt64LE(offsetOf(pe, lookup) + 8 * i);
      if (entry === 0n) break;
      if (!(entry >> 63n) && cString(exe, offsetOf(pe, Number(entry)) + 2) === name) slot = exe.readUInt32LE(d + 16) + 8 * i;
    }
  }
  if (slot < 0) throw new Error(`no import named ${name}`);
  const stubs: number[] = [];
  for (let at = exe.indexOf(JMP_INDIRECT); at >= 0; at = exe.indexOf(JMP_INDIRECT, at + 1))
    if (relativeTarget(exe, pe, at, 2, 6) === slot) stubs.push(rvaOf(pe, at));
  if (stubs.length !== 1) throw new Error(`expected one call stub for ${name}, found ${stubs.length}`);
  return stubs[0];
}

const JMP_INDIRECT = Buffer.from([0xff, 0x25]);
const CALL = 0xe8;
const MOV_FIFTH_ARGUMENT = Buffer.from([0xc7, 0x44, 0x24, 0x20]); // mov dword [rsp+20h], imm32

function relativeTarget(exe: Buffer, pe: Pe, at: number, dispAt: number, length: number): number {
  const rva = rvaOf(pe, at);
  return rva < 0 ? -1 : rva + length + exe.readInt32LE(at + dispAt);
}

// Offsets of the immediate `value` stored as the fifth argument shortly before each call of thunk.
function callsPassingClass(exe: Buffer, pe: Pe, thunk: number, value: number): number[] {
  const found: number[] = [];
  for (let at = exe.indexOf(MOV_FIFTH_ARGUMENT); at >= 0; at = exe.indexOf(MOV_FIFTH_ARGUMENT, at + 1)) {
    if (exe.readUInt32LE(at + 4) !== value) continue;
    for (let c = at + 8; c < at + 48; c++)
      if (exe[c] === CALL && relativeTarget(exe, pe, c, 1, 5) === thunk) {
        found.push(at + 4);
        break;
      }
  }
  return found;
}
