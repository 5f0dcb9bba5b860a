import { afterAll, beforeAll, expect, test } from "bun:test";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checkSignedBy, installedSigner } from "../../src/windows/signature";
import { makeSignedExecutables, type SignedFixtures } from "./support";

let fx: SignedFixtures;
let signed: Buffer;
beforeAll(async () => {
  fx = await makeSignedExecutables(await mkdtemp(join(tmpdir(), "vun-sig-")));
  signed = await readFile(fx.signedA);
}, 60_000);
afterAll(() => rm(fx.dir, { recursive: true, force: true }));

const check = async (downloaded: Uint8Array | string, installed: string = fx.signedA) => {
  const bytes = typeof downloaded === "string" ? await readFile(downloaded) : downloaded;
  return checkSignedBy(new Uint8Array(bytes), await installedSigner(new Uint8Array(await readFile(installed))));
};

/** Where things are in the signed test file (a PE32+ image). */
function layout(bytes: Buffer) {
  const pe = bytes.readUInt32LE(0x3c);
  const optional = pe + 24;
  const entry = optional + 112 + 4 * 8;
  const sectionTable = optional + bytes.readUInt16LE(pe + 20);
  const sections = Array.from({ length: bytes.readUInt16LE(pe + 6) }, (_, i) => {
    const at = sectionTable + 40 * i;
    return { header: at, size: bytes.readUInt32LE(at + 16), start: bytes.readUInt32LE(at + 20) };
  }).filter((s) => s.size > 0);
  return { entry, checksum: optional + 64, tableAt: bytes.readUInt32LE(entry), tableSize: bytes.readUInt32LE(entry + 4), sections };
}

/** The signed file with `table` as its certificate table, put at `at` (the end by default) or after `gap`, with `after` following it. */
function withTable(table: Buffer, options: { at?: number; gap?: number; after?: Buffer } = {}): Buffer {
  const l = layout(signed);
  const body = Buffer.concat([signed.subarray(0, l.tableAt), Buffer.alloc(options.gap ?? 0)]);
  const at = options.at ?? body.length;
  const out = Buffer.concat([body.subarray(0, at), table, body.subarray(at), options.after ?? Buffer.alloc(0)]);
  out.writeUInt32LE(at, l.entry);
  out.writeUInt32LE(table.length, l.entry + 4);
  return out;
}
const table = () => {
  const l = layout(signed);
  return Buffer.from(signed.subarray(l.tableAt, l.tableAt + l.tableSize));
};
const edited = (edit: (b: Buffer) => void) => {
  const b = Buffer.from(signed);
  edit(b);
  return b;
};

/** A code byte changed, and the digest inside the signed content made to match it again. */
async function codeChangedDigestRecomputed(): Promise<Buffer> {
  const l = layout(signed);
  const b = edited((b) => void (b[l.sections[0]!.start + 100] ^= 0xff));
  const path = join(fx.dir, "recomputed.exe");
  await Bun.write(path, b);
  const proc = Bun.spawn(["osslsigncode", "verify", "-in", path], { stdout: "pipe", stderr: "pipe" });
  const out = await new Response(proc.stdout).text();
  await proc.exited;
  const current = out.match(/Current message digest\s*:\s*([0-9A-F]+)/)![1]!;
  const calculated = out.match(/Calculated message digest\s*:\s*([0-9A-F]+)/)![1]!;
  expect(current).not.toBe(calculated);
  const at = b.indexOf(Buffer.from(current, "hex"));
  expect(at).toBeGreaterThan(l.tableAt);
  Buffer.from(calculated, "hex").copy(b, at);
  return b;
}

const refused = (reason: string) => `The downloaded vun.exe failed its signature check: ${reason}.`;

test("an update signed by the installed executable's certificate is accepted", async () => {
  await expect(check(fx.otherSignedA)).resolves.toBeUndefined();
});

test.each<[string, () => Promise<Uint8Array | string> | Uint8Array | string, string | RegExp]>([
  ["signed by another certificate", () => fx.signedB, /^The downloaded vun\.exe is signed by another certificate \([0-9A-F]{40}\) than the installed one \([0-9A-F]{40}\); it was not installed\.$/],
  ["signed by a certificate with the same names and serial number but another key", () => fx.signedATwin, /^The downloaded vun\.exe is signed by another certificate/],
  ["unsigned", () => fx.unsigned, refused("it carries no signature")],
  ["with a byte of its code changed after signing", () => edited((b) => void (b[layout(b).sections[0]!.start + 100] ^= 0xff)), refused("its content does not match its signature")],
  ["with its code changed and the signed digest recomputed to match", codeChangedDigestRecomputed, refused("its signature does not hold")],
  ["with its signature value changed", () => edited((b) => void (b[layout(b).tableAt + b.readUInt32LE(layout(b).tableAt) - 20] ^= 0xff)), /^The downloaded vun\.exe failed its signature check: its signature (does not hold|cannot be read)\.$/],
  ["cut short in its signature", () => signed.subarray(0, layout(signed).tableAt + 700), refused("it is cut short")],
  ["that is not an executable at all", () => Buffer.from("<html>not found</html>"), refused("it is not a Windows executable")],
  ["whose PE header lies past its end", () => edited((b) => b.writeUInt32LE(0xfffffff0, 0x3c)), refused("it is not a Windows executable")],
  ["with a section past its end", () => edited((b) => b.writeUInt32LE(0x7fffffff, layout(b).sections[0]!.header + 16)), refused("its sections run past the end of the file")],
  ["signed with SHA-1", () => fx.signedASha1, refused("its digest algorithm is not supported (SHA-256 or stronger is required)")],
  // The genuine table moved into the code: the loader would map it, and what follows it, as code.
  ["with its certificate table moved inside a section", () => withTable(table(), { at: layout(signed).sections[0]!.start + 512 }), refused("its signature is not at the end of the file")],
  ["with data appended after its certificate table", () => Buffer.concat([signed, Buffer.alloc(8)]), refused("its signature is not at the end of the file")],
  ["with a certificate table that stops before the end of the file", () => withTable(table(), { after: Buffer.alloc(8) }), refused("its signature is not at the end of the file")],
  ["with unsigned bytes after the signature entry in the table", () => withTable(Buffer.concat([table(), Buffer.from("attacker")])), refused("its signature block holds more than its one signature entry")],
  ["with a second signature entry", () => withTable(Buffer.concat([table(), table()])), refused("its signature block holds more than its one signature entry")],
  ["with bytes other than zero in the entry's padding", () => edited((b) => void (b[b.length - 1] = 0x41)), refused("its signature block holds unsigned data")],
  ["with a misaligned certificate table", () => withTable(table(), { gap: 4 }), refused("its signature is not aligned as Windows requires")],
  ["with its last section stretched over the certificate table", () => edited((b) => { const s = layout(b).sections.at(-1)!; b.writeUInt32LE(b.length - s.start, s.header + 16); }), refused("its signature overlaps the program's content")],
  ["with a certificate entry of another revision", () => edited((b) => b.writeUInt16LE(0x0100, layout(b).tableAt + 4)), refused("its signature is not Authenticode")],
  ["with a certificate entry of another type", () => edited((b) => b.writeUInt16LE(1, layout(b).tableAt + 6)), refused("its signature is not Authenticode")],
])("an update %s is refused", async (_what, downloaded, message) => {
  await expect(check(await downloaded())).rejects.toThrow(message);
});

test("an installed executable without a signature gives nothing to compare with", async () => {
  await expect(check(fx.signedA, fx.unsigned)).rejects.toThrow(
    "The installed vun.exe carries no signature to compare the update with; reinstall VUN from its installer.",
  );
});

test("random changes to a signed file are refused unless they touch only its checksum", async () => {
  // A seeded generator, so that a failure can be run again as it was.
  let seed = 0x5eed1234;
  const random = (below: number) => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return (((t ^ (t >>> 14)) >>> 0) % below);
  };
  const { checksum, tableAt, tableSize, sections } = layout(signed);
  const sizeOfHeaders = sections[0]!.start;
  const outsideDigest = (offset: number) => offset >= checksum && offset < checksum + 4;
  const wronglyAccepted: string[] = [];
  const badRefusals: string[] = [];
  let accepted = 0;
  for (let i = 0; i < 600; i++) {
    const b = Buffer.from(signed);
    const kind = random(4);
    let mutated: Buffer = b;
    let touched: number[] = [];
    if (kind === 0 || kind === 1) {
      // One or a few bytes changed in place, aimed at the structures the check reads more often than at
      // the code: every tenth run at the checksum (the one field the digest leaves out), then the
      // certificate table, the headers, anywhere.
      const count = kind === 0 ? 1 : 1 + random(8);
      const start = [checksum + random(4), tableAt + random(tableSize), random(sizeOfHeaders), random(b.length)][i % 10 === 0 ? 0 : 1 + (i % 3)]!;
      for (let k = 0; k < count && start + k < b.length; k++) {
        b[start + k]! ^= 1 + random(255);
        touched.push(start + k);
      }
    } else if (kind === 2) {
      const at = random(b.length + 1);
      mutated = Buffer.concat([b.subarray(0, at), Buffer.from([random(256)]), b.subarray(at)]);
      touched = [-1];
    } else {
      const at = random(b.length);
      mutated = random(2) ? Buffer.concat([b.subarray(0, at), b.subarray(at + 1)]) : b.subarray(0, at);
      touched = [-1];
    }
    const ok = await check(mutated).then(
      () => true,
      (err: Error) => {
        // Every refusal is a sentence about the download, never a runtime internal.
        if (!/^The downloaded vun\.exe (failed its signature check: its? [A-Za-z0-9' -]+( \(SHA-256 or stronger is required\))?|is signed by another certificate .*)\.$/.test(err.message))
          badRefusals.push(`run ${i}: ${err.message}`);
        return false;
      },
    );
    if (ok) accepted++;
    if (ok && !touched.every(outsideDigest)) wronglyAccepted.push(`run ${i}: kind ${kind} at ${touched.join(",")}`);
  }
  expect(wronglyAccepted).toEqual([]);
  expect(badRefusals).toEqual([]);
  // The checksum runs show that the run can tell an accepted file from a refused one.
  expect(accepted).toBeGreaterThan(0);
}, 60_000);
