// The test-only copy of the Windows runtime that wine 8 can run (never shipped). Two things
// the runtime uses are missing from wine 8, and each is replaced in the copy by an equivalent
// that wine has; every change is found by its exact pattern and counted, so a different runtime
// binary fails the build instead of a test:
// - the import DiscardVirtualMemory, which wine only stubs (the allocator calls it about a
//   second in and the process aborts), is renamed to VirtualUnlock: same two arguments, and on
//   memory that is not locked it does nothing and returns 0, the success value of the original;
// - NtSetInformationFile with FileRenameInformationEx (65), which wine answers "not
//   implemented" (every package install fails on its first rename), is called with
//   FileRenameInformation (10) instead: both records have the same layout, the older one reading
//   the low byte of the flags as ReplaceIfExists, and the runtime always asks to replace.
// (The third gap, bcryptprimitives.dll, is a DLL of the test prefix: launcher/tests.)

export function wineRunnable(official: Uint8Array): Uint8Array {
  const exe = Buffer.from(official);
  renameImport(exe, "DiscardVirtualMemory", "VirtualUnlock");
  const pe = readPe(exe);
  const thunk = importThunk(exe, pe, "NtSetInformationFile");
  const sites = callsPassingClass(exe, pe, thunk, FILE_RENAME_INFORMATION_EX);
  if (sites.length !== 2)
    throw new Error(`expected 2 calls of NtSetInformationFile with FileRenameInformationEx, found ${sites.length}`);
  for (const at of sites) exe.writeUInt32LE(FILE_RENAME_INFORMATION, at);
  return exe;
}

const FILE_RENAME_INFORMATION = 10;
const FILE_RENAME_INFORMATION_EX = 65;

// The import-name string "from\0" overwritten in place by "to", padded with NULs.
function renameImport(exe: Buffer, from: string, to: string): void {
  const wanted = Buffer.from(from + "\0", "latin1");
  const at = exe.indexOf(wanted);
  if (at < 0 || exe.indexOf(wanted, at + 1) >= 0) throw new Error(`expected exactly one import named ${from}`);
  exe.fill(0, at, at + wanted.length);
  exe.write(to, at, "latin1");
}

type Section = { rva: number; size: number; raw: number; rawSize: number };
type Pe = { sections: Section[]; importRva: number };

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
  return { sections, importRva: exe.readUInt32LE(optional + 112 + 8) };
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
