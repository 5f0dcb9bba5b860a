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

// The few parts of CMS (RFC 5652) and X.509 that the check reads, walked with asn1js.
type Asn1 = ReturnType<typeof import("asn1js").fromBER>["result"];
const MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
const RSA_SIGNATURES: Record<string, string | undefined> = {
  "1.2.840.113549.1.1.1": undefined, // rsaEncryption: the hash is the signer's digest algorithm
  "1.2.840.113549.1.1.5": "SHA-1",
  "1.2.840.113549.1.1.11": "SHA-256",
  "1.2.840.113549.1.1.12": "SHA-384",
  "1.2.840.113549.1.1.13": "SHA-512",
};

const children = (node: Asn1 | undefined): Asn1[] => {
  const value = (node?.valueBlock as { value?: unknown } | undefined)?.value;
  return Array.isArray(value) ? (value as Asn1[]) : [];
};
const isContext = (node: Asn1 | undefined, tag: number) => node?.idBlock.tagClass === 3 && node.idBlock.tagNumber === tag;
const oidOf = (node: Asn1 | undefined) => (node?.valueBlock as { toString?(): string } | undefined)?.toString?.();
const bytesOf = (node: Asn1 | undefined) =>
  Uint8Array.from((node?.valueBlock as { valueHexView?: Uint8Array } | undefined)?.valueHexView ?? []);
/** The element's own DER bytes, as they stood in the signature. */
const derOf = (node: Asn1) => Uint8Array.from(node.valueBeforeDecodeView);

interface Signer {
  digestAlgorithm: string;
  signedAttributes: Asn1;
  signatureAlgorithm: string;
  signature: Uint8Array<ArrayBuffer>;
  issuer: Uint8Array;
  serial: Uint8Array;
}

function readSigner(info: Asn1 | undefined): Signer {
  const [, sid, digest, attributes, algorithm, signature] = children(info);
  const [issuer, serial] = children(sid);
  const digestAlgorithm = DIGESTS[oidOf(children(digest)[0]) ?? ""];
  const signatureAlgorithm = oidOf(children(algorithm)[0]);
  if (!issuer || !serial || !digestAlgorithm || !isContext(attributes, 0) || !signatureAlgorithm || !signature)
    throw new Error("its signer cannot be read");
  return { digestAlgorithm, signedAttributes: attributes!, signatureAlgorithm, signature: bytesOf(signature), issuer: derOf(issuer), serial: bytesOf(serial) };
}

/** The certificate whose issuer and serial number name the signer. */
function signerCertificate(certificates: Asn1[], signer: Signer): Asn1 {
  for (const cert of certificates) {
    const tbs = children(children(cert)[0]);
    const fields = isContext(tbs[0], 0) ? tbs.slice(1) : tbs; // [0] version is optional
    if (sameBytes(bytesOf(fields[0]), signer.serial) && sameBytes(derOf(fields[2]!), signer.issuer)) return cert;
  }
  throw new Error("its signer's certificate is missing");
}

/** The signer's RSA signature over its signed attributes (as a SET, their DER form), with the certificate's key. */
async function signatureHolds(signer: Signer, cert: Asn1): Promise<boolean> {
  if (!(signer.signatureAlgorithm in RSA_SIGNATURES)) throw new Error("its signature algorithm is not supported");
  const hash = RSA_SIGNATURES[signer.signatureAlgorithm] ?? signer.digestAlgorithm;
  const tbs = children(children(cert)[0]);
  const publicKey = (isContext(tbs[0], 0) ? tbs.slice(1) : tbs)[5];
  if (!publicKey) throw new Error("its signer's certificate cannot be read");
  const key = await crypto.subtle.importKey("spki", derOf(publicKey), { name: "RSASSA-PKCS1-v1_5", hash }, false, ["verify"]);
  const signed = derOf(signer.signedAttributes);
  signed[0] = 0x31; // [0] IMPLICIT in the SignerInfo, SET OF when signed
  return crypto.subtle.verify("RSASSA-PKCS1-v1_5", key, signer.signature, signed);
}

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

  const { fromBER } = await import("asn1js");
  const parsed = fromBER(der);
  if (parsed.offset === -1) throw new Error("its signature block cannot be read");
  // ContentInfo { contentType, [0] SignedData { version, digestAlgorithms, encapContentInfo, [0] certificates, [1] crls, signerInfos } }
  const [contentType, wrapped] = children(parsed.result);
  if (oidOf(contentType) !== SIGNED_DATA || !isContext(wrapped, 0)) throw new Error("its signature block cannot be read");
  const signedData = children(children(wrapped)[0]);
  const [eContentType, eContentWrapped] = children(signedData[2]);
  const indirect = children(eContentWrapped)[0];
  if (oidOf(eContentType) !== SPC_INDIRECT_DATA || !indirect) throw new Error("its signature is not Authenticode");

  // SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo { algorithm, digest } }
  const [algorithmSeq, digestValue] = children(children(indirect)[1]);
  const algorithm = DIGESTS[oidOf(children(algorithmSeq)[0]) ?? ""];
  if (!algorithm || !digestValue) throw new Error("its signed digest cannot be read");
  if (!sameBytes(await peDigest(file, layout, algorithm), bytesOf(digestValue))) {
    throw new Error("its content does not match its signature");
  }

  const certificates = children(signedData.find((node) => isContext(node, 0)));
  const signer = readSigner(children(signedData.at(-1))[0]);
  // The signed attributes must carry the digest of the indirect data's content (its DER without tag and length).
  const messageDigest = children(signer.signedAttributes).find((attribute) => oidOf(children(attribute)[0]) === MESSAGE_DIGEST);
  const content = Uint8Array.from(indirect.valueBlock.valueBeforeDecodeView);
  const contentDigest = new Uint8Array(await crypto.subtle.digest(signer.digestAlgorithm, content));
  if (!sameBytes(bytesOf(children(children(messageDigest)[1])[0]), contentDigest)) throw new Error("its signature does not hold");
  const cert = signerCertificate(certificates, signer);
  if (!(await signatureHolds(signer, cert))) throw new Error("its signature does not hold");
  return derOf(cert);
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
