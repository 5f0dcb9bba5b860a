/*
 * Puts the pinned runtime binary in place and hashes archives with SHA-256. ensureRuntime takes a
 * file named by VUN_RUNTIME, else checks the runtime folder, and only under the install lock
 * rechecks and provisions. Provisioning writes the embedded archive or downloads one, compares its
 * digest with the build setting, expands it, moves the binary into place, and then writes the size
 * record and the version marker. runtimeReady reads those same files, which is why the marker is
 * written last.
 */
#include "runtime.h"

#include <windows.h>

#include <vector>

#include "console.h"
#include "fs.h"
#include "installLock.h"
#include "launch.h"
#include "paths.h"
#include "payload.h"
#include "sysdll.h"
#include "text.h"
#include "zip.h"

namespace vun {

// runtimeReady trims the marker before comparing, so the trailing line feed does not matter to it.
std::string versionMarkerContent() { return toUtf8(buildSettings().runtimeVersion) + "\n"; }

namespace {

// Owns one provider handle and one hash object; if bcrypt is not loaded or either open fails,
// hash_ stays null and ok() is false, so callers check ok() before adding bytes.
class Sha256 {
 public:
  Sha256() {
    if (!api_.loaded) return;
    if (api_.openAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) alg_ = nullptr;
    if (alg_ && api_.createHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0) != 0) hash_ = nullptr;
  }
  ~Sha256() {
    if (hash_) api_.destroyHash(hash_);
    if (alg_) api_.closeAlgorithmProvider(alg_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return hash_ != nullptr; }
  bool addBytes(const void* data, size_t size) {
    auto p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size) {
      // BCryptHashData takes a ULONG length, so input is fed in pieces of at most 2^30 bytes: 3
      // GiB goes in three calls.
      ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
      if (api_.hashData(hash_, p, chunk, 0) != 0) return false;
      p += chunk;
      size -= chunk;
    }
    return true;
  }
  std::string hexDigest() {
    unsigned char digest[32];
    // Finishing uses up the hash object, so hexDigest is called once; a failure gives an empty
    // string rather than an error.
    if (api_.finishHash(hash_, digest, sizeof digest, 0) != 0) return {};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
      hex.push_back(HEX[b >> 4]);
      hex.push_back(HEX[b & 15]);
    }
    return hex;
  }

 private:
  // Declared before alg_ and hash_, so it is bound before the constructor body uses it.
  const BcryptApi& api_ = bcrypt();
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

Result<std::string> bytesSHA256(const void* data, size_t size) {
  Sha256 sha;
  if (!sha.ok() || !sha.addBytes(data, size)) return fail(L"sha256: hashing failed");
  return sha.hexDigest();
}

Result<std::string> fileSHA256(const std::wstring& path) {
  UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return fail(lastError(L"open " + path));
  Sha256 sha;
  if (!sha.ok()) return fail(L"sha256: no SHA-256 provider");
  // 1 MiB blocks keep memory fixed whatever the archive size; a read of 0 bytes marks the end of
  // the file.
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
      return fail(lastError(L"read " + path));
    if (n == 0) break;
    if (!sha.addBytes(buffer.data(), n)) return fail(L"sha256: hashing failed");
  }
  return sha.hexDigest();
}

Result<std::wstring> extractBunFromZip(const std::wstring& archive, const std::wstring& destination) {
  (void)removeAll(destination);
  VUN_TRY(createDirectories(destination, MODE_DIR));
  VUN_ASSIGN(ZipArchive zip, openZip(archive));
  // Both root and each target are cleaned, so ".." in an entry name is resolved before the
  // containment test.
  const std::wstring root = cleanPath(destination);
  std::wstring found;
  for (const ZipEntry& entry : zip.entries()) {
    std::wstring name = fromUtf8(entry.name);
    for (auto& c : name)
      if (c == L'/') c = L'\\';
    const std::wstring base = baseName(name);
    const std::wstring target = joinPath(destination, name);
    const std::wstring t = cleanPath(target);
    // Entries must land at or below root: with root C:\r, C:\r\a passes, C:\rx fails the separator
    // test and C:\r\..\x cleans to C:\x and fails.
    if (!(t == root || (t.size() > root.size() && t.starts_with(root) && t[root.size()] == L'\\')))
      return fail(L"invalid zip path");
    if (entry.isFolder()) {
      (void)createDirectories(target, MODE_DIR);
      continue;
    }
    VUN_TRY(createDirectories(parentPath(target), MODE_DIR));
    UniqueHandle out(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return fail(lastError(L"create " + target));
    // The callback turns a failed or short write into an error Status.
    Status copied = zip.read(entry, [&](std::span<const std::byte> chunk) -> Status {
      DWORD written = 0;
      if (!WriteFile(out.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr) ||
          written != chunk.size())
        return fail(lastError(L"write " + target));
      return {};
    });
    // The handle is closed before copied is checked, so a failed entry does not stay open; its
    // partial file stays in destination.
    out.reset();
    VUN_TRY(copied);
    if (equalsIgnoreCase(base, L"bun.exe") || equalsIgnoreCase(base, L"bun")) found = target;
  }
  if (found.empty()) return fail(L"runtime archive missing binary");
  return found;
}

namespace {

Status writeSizeRecord(const std::wstring& dir, std::uint64_t size) {
  return writeFile(joinPath(dir, RUNTIME_SIZE_NAME), std::to_string(size) + "\n", MODE_DATA);
}

// Ready: the marker names the pinned version, and the binary still has the size recorded when
// it was put in place (a truncated, emptied or replaced binary has not).
bool runtimeReady(const std::wstring& dir) {
  auto marker = readSmallFile(joinPath(dir, RUNTIME_MARKER_NAME));
  if (!marker || trim(fromUtf8(*marker)) != buildSettings().runtimeVersion) return false;
  auto size = fileSize(joinPath(dir, RUNTIME_BINARY_NAME));
  if (!size || *size == 0) return false;
  auto record = readSmallFile(joinPath(dir, RUNTIME_SIZE_NAME));
  if (!record) {
    // Installed before sizes were recorded, or by the CLI: taken as it is, as before, rather
    // than replaced while it may be running (an update's setup runs under it).
    (void)writeSizeRecord(dir, *size);
    return true;
  }
  // trim removes the line feed that writeSizeRecord adds; unparsable text is not ready, which
  // sends ensureRuntime into provisioning.
  auto recorded = tryParseUnsigned(trim(fromUtf8(*record)));
  return recorded && *recorded == *size;
}

Result<std::wstring> provisionRuntime(const std::wstring& dir, bool allowDownload) {
  const BuildSettings& settings = buildSettings();
  const std::wstring binary = joinPath(dir, RUNTIME_BINARY_NAME);
  VUN_TRY(createDirectories(dir, MODE_DIR));
  const std::wstring archive = joinPath(dir, L"runtime.zip");

  // The embedded archive comes first; a download is tried only when the image carries none and
  // allowDownload is set.
  const auto embedded = embeddedRuntime();
  if (!embedded.empty()) {
    if (auto written = writeFile(archive, embedded, MODE_DATA); !written)
      return fail(wrap(L"write embedded runtime", std::move(written).error()));
  } else if (!allowDownload) {
    return fail(L"offline installer is missing embedded runtime (rebuild with npm run build:windows)");
  } else {
    writeLine(Stream::err, L"Installing VUN runtime\u2026");
    if (auto downloaded = downloadFile(settings.runtimeAssetURL, archive); !downloaded)
      return fail(wrap(L"VUN runtime download failed", std::move(downloaded).error()));
  }

  // The digest is taken from the file on disk, the same path for both sources, before anything is
  // extracted.
  VUN_ASSIGN(std::string digest, fileSHA256(archive));
  if (digest != settings.runtimeAssetSHA256)
    return fail(L"VUN runtime archive digest mismatch: expected " + fromUtf8(settings.runtimeAssetSHA256) +
                L", got " + fromUtf8(digest));

  VUN_ASSIGN(std::wstring extracted, extractBunFromZip(archive, joinPath(dir, L"extract")));

  // The extracted binary is moved rather than copied: same content, half the writing.
  const std::wstring staged = binary + L".tmp";
  // If the move fails, a copy is made instead; either way the new binary exists under the .tmp
  // name before the final rename.
  if (!renameReplacing(extracted, staged)) VUN_TRY(copyFile(extracted, staged, MODE_EXECUTABLE));
  applyMode(staged, MODE_EXECUTABLE);
  (void)deleteFile(binary);
  VUN_TRY(renameReplacing(staged, binary));

  // The size the fast path checks, then the marker, last.
  VUN_ASSIGN(std::uint64_t size, fileSize(binary));
  VUN_TRY(writeSizeRecord(dir, size));
  VUN_TRY(writeFile(joinPath(dir, RUNTIME_MARKER_NAME), versionMarkerContent(), MODE_DATA));
  (void)ensureBunShim(binary);
  (void)deleteFile(archive);
  (void)removeAll(joinPath(dir, L"extract"));
  return binary;
}

}  // namespace

Result<std::wstring> ensureRuntime(bool allowDownload) {
  if (auto overridden = nonEmptyEnvironmentVariable(L"VUN_RUNTIME"); overridden && pathExists(*overridden)) {
    if (isDirectory(*overridden))
      return fail(L"VUN_RUNTIME names a folder, not the runtime binary: " + *overridden);
    return *overridden;
  }

  VUN_ASSIGN(std::wstring dir, runtimeDirPath());
  const std::wstring binary = joinPath(dir, RUNTIME_BINARY_NAME);
  // The check without the lock spares the common case any waiting; the check after locking sees an
  // install another process just finished.
  if (runtimeReady(dir)) return binary;
  // One process provisions; the others wait and then find it ready.
  VUN_ASSIGN(InstallLock lock, lockInstall());
  if (runtimeReady(dir)) return binary;
  return provisionRuntime(dir, allowDownload);
}

}  // namespace vun
