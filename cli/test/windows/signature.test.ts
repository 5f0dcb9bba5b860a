import { afterAll, beforeAll, expect, test } from "bun:test";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checkSameSigner } from "../../src/windows/signature";
import { makeSignedExecutables, type SignedFixtures } from "./support";

let fx: SignedFixtures;
beforeAll(async () => {
  fx = await makeSignedExecutables(await mkdtemp(join(tmpdir(), "vun-sig-")));
}, 60_000);
afterAll(() => rm(fx.dir, { recursive: true, force: true }));

/** A copy of a signed file changed by `edit`, which gets the bytes and the certificate table's place. */
async function altered(name: string, edit: (bytes: Buffer, table: { at: number; size: number }) => Buffer): Promise<string> {
  const bytes = await readFile(fx.signedA);
  const pe = bytes.readUInt32LE(0x3c);
  const entry = pe + 24 + 112 + 4 * 8; // PE32+ data directory, security entry
  const path = join(fx.dir, name);
  await writeFile(path, edit(Buffer.from(bytes), { at: bytes.readUInt32LE(entry), size: bytes.readUInt32LE(entry + 4) }));
  return path;
}

test("an update signed by the installed executable's certificate is accepted", async () => {
  await expect(checkSameSigner(fx.otherSignedA, fx.signedA)).resolves.toBeUndefined();
});

test.each([
  ["signed by another certificate", () => fx.signedB, /^The downloaded vun\.exe is signed by another certificate \([0-9A-F]{40}\) than the installed one \([0-9A-F]{40}\); it was not installed\.$/],
  ["unsigned", () => fx.unsigned, "The downloaded vun.exe failed its signature check: it carries no signature."],
  [
    "a byte of its code changed after signing",
    () => altered("code.exe", (b, t) => ((b[Math.floor(t.at / 2)] ^= 0xff), b)),
    "The downloaded vun.exe failed its signature check: its content does not match its signature.",
  ],
  [
    "its signature value changed",
    () => altered("sig.exe", (b, t) => ((b[t.at + b.readUInt32LE(t.at) - 20] ^= 0xff), b)),
    /^The downloaded vun\.exe failed its signature check: its signature does not hold/,
  ],
  [
    "its signature block cut short",
    () => altered("short.exe", (b, t) => b.subarray(0, t.at + Math.floor(t.size / 2))),
    "The downloaded vun.exe failed its signature check: its signature block is cut short.",
  ],
  ["not an executable at all", () => altered("text.exe", () => Buffer.from("<html>not found</html>")), "The downloaded vun.exe failed its signature check: it is not a Windows executable."],
])("an update %s is refused", async (_what, staged, message) => {
  await expect(checkSameSigner(await staged(), fx.signedA)).rejects.toThrow(message);
});

test("an installed executable without a signature gives nothing to compare with", async () => {
  await expect(checkSameSigner(fx.signedA, fx.unsigned)).rejects.toThrow(
    "The installed vun.exe carries no signature to compare the update with; reinstall VUN from its installer.",
  );
});
