// The Authenticode check of a downloaded vun.exe: its signature must cover the file as
// it is, and its signer must be the very certificate that signed the installed one.
// No chain to a trusted root is asked for; equality with the installed signer is the trust.
import { readFile } from "node:fs/promises";

const SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4";
const SIGNED_DATA = "1.2.840.113549.1.7.2";
const WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2;
const DIGESTS: Record<string, string> = {
  "1.3.14.3.2.26": "SHA-1",
  "2.16.840.1.101.3.4.2.1": "SHA-256",
  "2.16.840.1.101.3.4.2.2": "SHA-384",
  "2.16.840.1.101.3.4.2.3": "SHA-512",
};

interface PeLayout {
  checksumAt: number;
  /** The security entry of the data directory: offset and size of the certificate table. */
  certEntryAt: number;
  certTableAt: number;
  certTableSize: number;
}

class Unsigned extends Error {}

function peLayout(file: Uint8Array): PeLayout {
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  const u16 = (at: number) => view.getUint16(at, true);
  const u32 = (at: number) => view.getUint32(at, true);
  if (file.byteLength < 64 || u16(0) !== 0x5a4d) throw new Error("it is not a Windows executable");
  const pe = u32(0x3c);
  if (pe + 24 + 2 > file.byteLength || u32(pe) !== 0x00004550) throw new Error("it is not a Windows executable");
  const optional = pe + 24;
  const magic = u16(optional);
  if (magic !== 0x10b && magic !== 0x20b) throw new Error("it is not a Windows executable");
  const directories = optional + (magic === 0x20b ? 112 : 96);
  const directoryCount = u32(optional + (magic === 0x20b ? 108 : 92));
  const certEntryAt = directories + 4 * 8;
  if (directoryCount < 5 || certEntryAt + 8 > file.byteLength) throw new Unsigned("it carries no signature");
  const certTableAt = u32(certEntryAt);
  const certTableSize = u32(certEntryAt + 4);
  if (certTableSize === 0) throw new Unsigned("it carries no signature");
  if (certTableAt < certEntryAt + 8 || certTableAt + certTableSize > file.byteLength) {
    throw new Error("its signature block is cut short");
  }
  return { checksumAt: optional + 64, certEntryAt, certTableAt, certTableSize };
}

/** The Authenticode digest: the whole file but the checksum, the certificate-table entry and the table. */
async function peDigest(file: Uint8Array, layout: PeLayout, algorithm: string): Promise<Uint8Array> {
  const parts = [
    file.subarray(0, layout.checksumAt),
    file.subarray(layout.checksumAt + 4, layout.certEntryAt),
    file.subarray(layout.certEntryAt + 8, layout.certTableAt),
    file.subarray(layout.certTableAt + layout.certTableSize),
  ];
  return new Uint8Array(await crypto.subtle.digest(algorithm, Buffer.concat(parts)));
}

const sameBytes = (a: Uint8Array, b: Uint8Array) => a.byteLength === b.byteLength && a.every((byte, i) => byte === b[i]);

/**
 * The DER bytes of the certificate that signed `file`, after checking that the signed
 * digest matches the file and that the signer's signature over it holds. Fails with the
 * reason otherwise.
 */
export async function authenticodeSigner(file: Uint8Array): Promise<Uint8Array> {
  const layout = peLayout(file);
  const table = new DataView(file.buffer, file.byteOffset + layout.certTableAt, layout.certTableSize);
  const length = layout.certTableSize >= 8 ? table.getUint32(0, true) : 0;
  if (length < 8 || length > layout.certTableSize) throw new Error("its signature block is cut short");
  if (table.getUint16(6, true) !== WIN_CERT_TYPE_PKCS_SIGNED_DATA) throw new Error("its signature is not Authenticode");
  const der = file.slice(layout.certTableAt + 8, layout.certTableAt + length);

  const [asn1js, pkijs] = await Promise.all([import("asn1js"), import("pkijs")]);
  const parsed = asn1js.fromBER(der);
  if (parsed.offset === -1) throw new Error("its signature block cannot be read");
  let signed: InstanceType<typeof pkijs.SignedData>;
  try {
    const info = new pkijs.ContentInfo({ schema: parsed.result });
    if (info.contentType !== SIGNED_DATA) throw new Error("not signed data");
    signed = new pkijs.SignedData({ schema: info.content });
  } catch (err) {
    throw new Error("its signature block cannot be read", { cause: err });
  }
  const content = signed.encapContentInfo;
  if (content.eContentType !== SPC_INDIRECT_DATA || !content.eContent) throw new Error("its signature is not Authenticode");

  // SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo }
  const indirect = content.eContent as unknown as { valueBlock?: { value?: unknown[] } };
  const digestInfo = indirect.valueBlock?.value?.[1] as { valueBlock?: { value?: unknown[] } } | undefined;
  const [algorithmSeq, digestValue] = (digestInfo?.valueBlock?.value ?? []) as [
    { valueBlock?: { value?: { valueBlock?: { toString(): string } }[] } } | undefined,
    { valueBlock?: { valueHexView?: Uint8Array } } | undefined,
  ];
  const oid = algorithmSeq?.valueBlock?.value?.[0]?.valueBlock?.toString();
  const signedDigest = digestValue?.valueBlock?.valueHexView;
  const algorithm = oid ? DIGESTS[oid] : undefined;
  if (!algorithm || !signedDigest) throw new Error("its signed digest cannot be read");
  if (!sameBytes(await peDigest(file, layout, algorithm), signedDigest)) {
    throw new Error("its content does not match its signature");
  }

  let result: Awaited<ReturnType<typeof signed.verify>> & { signatureVerified?: boolean | null; signerCertificate?: unknown };
  try {
    result = await signed.verify({ signer: 0, checkChain: false, extendedMode: true });
  } catch (err) {
    throw new Error(`its signature does not hold (${err instanceof Error ? err.message : String(err)})`, { cause: err });
  }
  const cert = result.signerCertificate as InstanceType<typeof pkijs.Certificate> | null | undefined;
  if (result.signatureVerified !== true || !cert) throw new Error("its signature does not hold");
  return new Uint8Array(cert.toSchema().toBER(false));
}

async function signerOf(path: string, which: string): Promise<Uint8Array> {
  try {
    return await authenticodeSigner(new Uint8Array(await readFile(path)));
  } catch (err) {
    if (err instanceof Unsigned && which === "installed") {
      throw new Error("The installed vun.exe carries no signature to compare the update with; reinstall VUN from its installer.", {
        cause: err,
      });
    }
    const reason = err instanceof Error ? err.message : String(err);
    throw new Error(`The ${which} vun.exe failed its signature check: ${reason}.`, { cause: err });
  }
}

const thumbprint = async (der: Uint8Array) =>
  Buffer.from(await crypto.subtle.digest("SHA-1", new Uint8Array(der))).toString("hex").toUpperCase();

/** Fails unless `staged` is soundly signed by the same certificate as `installed`. */
export async function checkSameSigner(staged: string, installed: string): Promise<void> {
  const installedSigner = await signerOf(installed, "installed");
  const stagedSigner = await signerOf(staged, "downloaded");
  if (!sameBytes(installedSigner, stagedSigner)) {
    throw new Error(
      `The downloaded vun.exe is signed by another certificate (${await thumbprint(stagedSigner)}) than the installed one (${await thumbprint(installedSigner)}); it was not installed.`,
    );
  }
}
