// A small zip reader: central directory, stored and deflate entries, CRC-32 and size checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fs.h"
#include "result.h"

namespace vun {

struct ZipEntry {
  std::string name;  // as stored (UTF-8 when flagged, else taken as is)
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint32_t externalAttributes = 0;
  std::uint16_t madeBy = 0;
  bool isFolder() const;
};

class ZipArchive {
 public:
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Streams the entry's content to sink in chunks; fails on a CRC-32 or size mismatch.
  Status read(const ZipEntry& entry, const std::function<Status(std::span<const std::byte>)>& sink) const;

 private:
  friend Result<ZipArchive> openZip(const std::wstring& path);
  MappedFile file_;
  std::vector<ZipEntry> entries_;
};

Result<ZipArchive> openZip(const std::wstring& path);

}  // namespace vun
