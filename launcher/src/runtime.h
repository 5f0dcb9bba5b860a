// Provisioning of the pinned runtime into <install folder>\runtime.
#pragma once

#include <chrono>
#include <string>

#include "result.h"

namespace vun {

// The runtime binary to use: VUN_RUNTIME when it names an existing file (a folder is an
// error, a missing path is ignored), the installed binary when the marker names the pinned
// version and the binary has the size recorded at its installation, else a fresh installation
// (under the install lock) from the embedded archive or (allowDownload) from runtimeAssetURL.
[[nodiscard]] Result<std::wstring> ensureRuntime(bool allowDownload);

// The whole exchange of a download: connecting, redirects and the body.
inline constexpr auto DOWNLOAD_LIMIT = std::chrono::seconds(300);

// GET url into destination ("HTTP %d" for any status but 200; the destination is then
// not touched). 300 s for the whole exchange, redirects followed, certificates checked.
[[nodiscard]] Status downloadFile(const std::wstring& url, const std::wstring& destination);

// SHA-256 of a file as 64 lowercase hex digits.
[[nodiscard]] Result<std::string> fileSHA256(const std::wstring& path);
[[nodiscard]] Result<std::string> bytesSHA256(const void* data, size_t size);

// Expands the archive into destination (emptied first) and returns the path of the last
// file entry named bun.exe or bun (case-insensitive).
[[nodiscard]] Result<std::wstring> extractBunFromZip(const std::wstring& archive, const std::wstring& destination);

// The marker's content: the pinned version and a line feed.
std::string versionMarkerContent();

}  // namespace vun
