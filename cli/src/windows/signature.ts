// The Authenticode check of a downloaded vun.exe: its signature must cover the file as
// it is, and its signer must be the very certificate that signed the installed one.
// No chain to a trusted root is asked for; equality with the installed signer is the trust.
import { authenticodeDigest, BadImage, signedLayout, Unsigned } from "./peImage";

const SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4";
const SIGNED_DATA = "1.2.840.113549.1.7.2";
// SHA-256 or stronger, for the file's digest and for the signature alike.
const DIGESTS: Record<string, string> = {
  "2.16.840.1.101.3.4.2.1": "SHA-256",
  "2.16.840.1.101.3.4.2.2": "SHA-384",
  "2.16.840.1.101.3.4.2.3": "SHA-512",
};

const sameBytes = (a: Uint8Array, b: Uint8Array) => a.byteLength === b.byteLength && a.every((byte, i) => byte === b[i]);

// The few parts of CMS (RFC 5652) and X.509 that the check reads, walked with asn1js.
type Asn1 = ReturnType<typeof import("asn1js").fromBER>["result"];
const MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
const RSA_SIGNATURES: Record<string, string | undefined> = {
  "1.2.840.113549.1.1.1": undefined, // rsaEncryption: the hash is the signer's digest algorithm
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
  if (!issuer || !serial || !digest || !isContext(attributes, 0) || !signatureAlgorithm || !signature)
    throw new BadImage("its signer cannot be read");
  if (!digestAlgorithm) throw new BadImage("its digest algorithm is not supported (SHA-256 or stronger is required)");
  return { digestAlgorithm, signedAttributes: attributes!, signatureAlgorithm, signature: bytesOf(signature), issuer: derOf(issuer), serial: bytesOf(serial) };
}

/** The certificate whose issuer and serial number name the signer. */
function signerCertificate(certificates: Asn1[], signer: Signer): Asn1 {
  for (const cert of certificates) {
    const tbs = children(children(cert)[0]);
    const fields = isContext(tbs[0], 0) ? tbs.slice(1) : tbs; // [0] version is optional
    if (sameBytes(bytesOf(fields[0]), signer.serial) && sameBytes(derOf(fields[2]!), signer.issuer)) return cert;
  }
  throw new BadImage("its signer's certificate is missing");
}

/** The signer's RSA signature over its signed attributes (as a SET, their DER form), with the certificate's key. */
async function signatureHolds(signer: Signer, cert: Asn1): Promise<boolean> {
  if (!(signer.signatureAlgorithm in RSA_SIGNATURES)) throw new BadImage("its signature algorithm is not supported (SHA-256 or stronger is required)");
  const hash = RSA_SIGNATURES[signer.signatureAlgorithm] ?? signer.digestAlgorithm;
  const tbs = children(children(cert)[0]);
  const publicKey = (isContext(tbs[0], 0) ? tbs.slice(1) : tbs)[5];
  if (!publicKey) throw new BadImage("its signer's certificate cannot be read");
  const key = await crypto.subtle.importKey("spki", derOf(publicKey), { name: "RSASSA-PKCS1-v1_5", hash }, false, ["verify"]);
  const signed = derOf(signer.signedAttributes);
  signed[0] = 0x31; // [0] IMPLICIT in the SignerInfo, SET OF when signed
  return crypto.subtle.verify("RSASSA-PKCS1-v1_5", key, signer.signature, signed);
}

/**
 * The DER bytes of the certificate that signed `file`, after checking the file's layout, that
 * the signed digest matches the file and that the signer's signature over it holds. Fails
 * with the reason otherwise.
 */
export async function authenticodeSigner(file: Uint8Array): Promise<Uint8Array> {
  const layout = signedLayout(file);
  const der = layout.certificate;
  const { fromBER } = await import("asn1js");
  const parsed = fromBER(der);
  if (parsed.offset === -1) throw new BadImage("its signature block cannot be read");
  // The entry may end in zero padding up to 8 bytes; anything else there is unsigned data.
  const rest = der.subarray(parsed.offset);
  if (rest.byteLength >= 8 || rest.some((byte) => byte !== 0)) throw new BadImage("its signature block holds unsigned data");
  // ContentInfo { contentType, [0] SignedData { version, digestAlgorithms, encapContentInfo, [0] certificates, [1] crls, signerInfos } }
  const [contentType, wrapped] = children(parsed.result);
  if (oidOf(contentType) !== SIGNED_DATA || !isContext(wrapped, 0)) throw new BadImage("its signature block cannot be read");
  const signedData = children(children(wrapped)[0]);
  const [eContentType, eContentWrapped] = children(signedData[2]);
  const indirect = children(eContentWrapped)[0];
  if (oidOf(eContentType) !== SPC_INDIRECT_DATA || !indirect) throw new BadImage("its signature is not Authenticode");

  // SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo { algorithm, digest } }
  const [algorithmSeq, digestValue] = children(children(indirect)[1]);
  const algorithm = DIGESTS[oidOf(children(algorithmSeq)[0]) ?? ""];
  if (!digestValue) throw new BadImage("its signed digest cannot be read");
  if (!algorithm) throw new BadImage("its digest algorithm is not supported (SHA-256 or stronger is required)");
  if (!sameBytes(await authenticodeDigest(file, layout, algorithm), bytesOf(digestValue))) {
    throw new BadImage("its content does not match its signature");
  }

  const certificates = children(signedData.find((node) => isContext(node, 0)));
  const signers = children(signedData.at(-1));
  if (signers.length !== 1) throw new BadImage("it must carry exactly one signer");
  const signer = readSigner(signers[0]);
  // The signed attributes must carry the digest of the indirect data's content (its DER without tag and length).
  const messageDigest = children(signer.signedAttributes).find((attribute) => oidOf(children(attribute)[0]) === MESSAGE_DIGEST);
  const content = Uint8Array.from(indirect.valueBlock.valueBeforeDecodeView);
  const contentDigest = new Uint8Array(await crypto.subtle.digest(signer.digestAlgorithm, content));
  if (!sameBytes(bytesOf(children(children(messageDigest)[1])[0]), contentDigest)) throw new BadImage("its signature does not hold");
  const cert = signerCertificate(certificates, signer);
  if (!(await signatureHolds(signer, cert))) throw new BadImage("its signature does not hold");
  return derOf(cert);
}

/** The signer of `file`; every failure is told in words about the file, never as a runtime internal. */
async function signerOf(file: Uint8Array, which: "installed" | "downloaded"): Promise<Uint8Array> {
  try {
    return await authenticodeSigner(file);
  } catch (err) {
    if (err instanceof Unsigned && which === "installed") {
      throw new Error("The installed vun.exe carries no signature to compare the update with; reinstall VUN from its installer.", {
        cause: err,
      });
    }
    // Anything the walk did not foresee (a key the runtime refuses, a malformed element) is a bad signature too.
    const reason = err instanceof BadImage ? err.message : "its signature cannot be read";
    throw new Error(`The ${which} vun.exe failed its signature check: ${reason}.`, { cause: err });
  }
}

const thumbprint = async (der: Uint8Array) =>
  Buffer.from(await crypto.subtle.digest("SHA-1", new Uint8Array(der))).toString("hex").toUpperCase();

/** The certificate that signs the installed executable, read once from its bytes. */
export function installedSigner(installed: Uint8Array): Promise<Uint8Array> {
  return signerOf(installed, "installed");
}

/** Fails unless the downloaded bytes are soundly signed by `signer`, the installed executable's certificate. */
export async function checkSignedBy(downloaded: Uint8Array, signer: Uint8Array): Promise<void> {
  const downloadedSigner = await signerOf(downloaded, "downloaded");
  if (!sameBytes(signer, downloadedSigner)) {
    throw new Error(
      `The downloaded vun.exe is signed by another certificate (${await thumbprint(downloadedSigner)}) than the installed one (${await thumbprint(signer)}); it was not installed.`,
    );
  }
}
