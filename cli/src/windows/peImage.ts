// The parts of a Windows executable that an Authenticode signature covers, read with the
// rules Windows applies: one certificate table, 8-byte aligned, after the headers and every
// section, and ending the file; the digest over the headers, the sections in file order and
// whatever follows them up to the table.

/** A refusal whose message says what is wrong with the file. */
export class BadImage extends Error {}
/** The file is a sound executable that carries no signature at all. */
export class Unsigned extends BadImage {}

const WIN_CERT_REVISION_2_0 = 0x0200;
const WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2;
const roundUp8 = (n: number) => Math.ceil(n / 8) * 8;

export interface SignedLayout {
  /** The byte ranges the digest covers, in order, as [start, end). */
  hashed: [number, number][];
  /** The signature (bCertificate of the one WIN_CERTIFICATE entry), its zero padding left off. */
  certificate: Uint8Array;
}

export function signedLayout(file: Uint8Array): SignedLayout {
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  const notExe = () => new BadImage("it is not a Windows executable");
  const at = (offset: number, size: number) => {
    if (offset < 0 || offset + size > file.byteLength) throw notExe();
    return offset;
  };
  const u16 = (offset: number) => view.getUint16(at(offset, 2), true);
  const u32 = (offset: number) => view.getUint32(at(offset, 4), true);

  if (file.byteLength < 64 || u16(0) !== 0x5a4d) throw notExe();
  const pe = u32(0x3c);
  if (u32(pe) !== 0x00004550) throw notExe();
  const sectionCount = u16(pe + 6);
  const optionalSize = u16(pe + 20);
  const optional = pe + 24;
  const magic = u16(optional);
  if (magic !== 0x10b && magic !== 0x20b) throw notExe();
  const plus = magic === 0x20b;
  const sizeOfHeaders = u32(optional + 60);
  const checksumAt = optional + 64;
  const directoryCount = u32(optional + (plus ? 108 : 92));
  const certEntryAt = optional + (plus ? 112 : 96) + 4 * 8;
  const sectionTable = optional + optionalSize;
  if (sizeOfHeaders > file.byteLength || sectionTable + 40 * sectionCount > sizeOfHeaders) throw notExe();
  if (directoryCount < 5 || certEntryAt + 8 > sectionTable) throw new Unsigned("it carries no signature");
  const tableAt = u32(certEntryAt);
  const tableSize = u32(certEntryAt + 4);
  if (tableSize === 0 && tableAt === 0) throw new Unsigned("it carries no signature");

  const sections: [number, number][] = [];
  for (let i = 0; i < sectionCount; i++) {
    const header = sectionTable + 40 * i;
    const size = u32(header + 16);
    const start = u32(header + 20);
    if (size === 0) continue;
    if (start + size > file.byteLength) throw new BadImage("its sections run past the end of the file");
    sections.push([start, start + size]);
  }
  sections.sort((a, b) => a[0] - b[0]);
  const contentEnd = Math.max(sizeOfHeaders, ...sections.map(([, end]) => end));

  // The table: where Windows looks for it, and nowhere a loader would map it.
  if (tableAt + tableSize > file.byteLength) throw new BadImage("it is cut short");
  if (tableAt + tableSize !== file.byteLength) throw new BadImage("its signature is not at the end of the file");
  if (tableAt < contentEnd) throw new BadImage("its signature overlaps the program's content");
  if (tableAt % 8 !== 0) throw new BadImage("its signature is not aligned as Windows requires");
  if (tableSize < 8) throw new BadImage("its signature block is cut short");
  const length = u32(tableAt);
  if (length < 8 || length > tableSize) throw new BadImage("its signature block is cut short");
  if (roundUp8(length) !== tableSize) throw new BadImage("its signature block holds more than its one signature entry");
  if (u16(tableAt + 4) !== WIN_CERT_REVISION_2_0 || u16(tableAt + 6) !== WIN_CERT_TYPE_PKCS_SIGNED_DATA)
    throw new BadImage("its signature is not Authenticode");
  if (file.subarray(tableAt + length, tableAt + tableSize).some((byte) => byte !== 0))
    throw new BadImage("its signature block holds unsigned data");

  const hashed: [number, number][] = [
    [0, checksumAt],
    [checksumAt + 4, certEntryAt],
    [certEntryAt + 8, sizeOfHeaders],
    ...sections,
    [contentEnd, tableAt],
  ];
  return { hashed, certificate: file.subarray(tableAt + 8, tableAt + length) };
}

/** The Authenticode digest of `file` over the ranges its layout names ("SHA-256" and the like). */
export async function authenticodeDigest(file: Uint8Array, layout: SignedLayout, algorithm: string): Promise<Uint8Array> {
  const { createHash } = await import("node:crypto");
  // Fed range by range: the file is tens of megabytes, and a joined copy would double that.
  const hash = createHash(algorithm.replace("-", "").toLowerCase());
  for (const [start, end] of layout.hashed) if (end > start) hash.update(file.subarray(start, end));
  return new Uint8Array(hash.digest());
}
