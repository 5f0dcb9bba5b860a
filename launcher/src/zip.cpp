/*
 * Reads zip archives from a mapped file. openZip finds the end-of-central-directory record,
 * follows a Zip64 locator when one precedes it, and parses each central directory header into a
 * ZipEntry. read then finds the entry's local header in the same mapping and streams stored or raw
 * deflate data to a sink, counting bytes and computing CRC-32 along the way. Entries hold offsets
 * into file_, so they only have meaning with the archive that produced them.
 */
#include "zip.h"

#include <zlib.h>

#include <cstring>

#include "text.h"

namespace vun {

namespace {
constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
// Fixed lengths of the end record, a central header and a local header, before their variable
// parts.
constexpr size_t EOCD_SIZE = 22;
constexpr size_t CENTRAL_SIZE = 46;
constexpr size_t LOCAL_SIZE = 30;

// Little-endian reads at any alignment; callers check the bounds first.
std::uint16_t u16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint32_t u32(const std::byte* p) { return u16(p) | (std::uint32_t(u16(p + 2)) << 16); }
std::uint64_t u64(const std::byte* p) { return u32(p) | (std::uint64_t(u32(p + 4)) << 32); }

Error zipError(const std::string& what) { return Error(L"zip: " + fromUtf8(what)); }
}  // namespace

bool ZipEntry::isFolder() const {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
  // MS-DOS attribute byte (for every host), or a Unix mode in the high half.
  if (externalAttributes & 0x10) return true;
  // Host 3 keeps a Unix mode in the upper 16 bits, and a directory type in its file-type bits
  // marks a folder.
  if ((madeBy >> 8) == 3 && ((externalAttributes >> 16) & 0170000) == 0040000) return true;
  return false;
}

Result<ZipArchive> openZip(const std::wstring& path) {
  ZipArchive zip;
  VUN_ASSIGN(zip.file_, mapFile(path));
  auto data = zip.file_.bytes();
  const std::byte* base = data.data();
  const size_t size = data.size();
  if (size < EOCD_SIZE) return fail(zipError("not a valid zip file"));

  // The end record sits in the last 64 KiB + 22 bytes (after an optional comment).
  size_t eocd = std::string::npos;
  // For a 100000-byte file the scan stops at 100000 − 22 − 65535 = 34443; smaller files are
  // scanned down to offset 0.
  size_t lowest = size > EOCD_SIZE + 0xFFFF ? size - EOCD_SIZE - 0xFFFF : 0;
  for (size_t i = size - EOCD_SIZE + 1; i-- > lowest;) {
    // Scanning backwards, the first signature whose declared comment length still fits inside the
    // file wins.
    if (u32(base + i) == EOCD_SIGNATURE && i + EOCD_SIZE + u16(base + i + 20) <= size) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return fail(zipError("not a valid zip file"));
  std::uint64_t count = u16(base + eocd + 10);
  std::uint64_t dirSize = u32(base + eocd + 12);
  std::uint64_t dirOffset = u32(base + eocd + 16);
  // A Zip64 locator sits 20 bytes before the end record. Its 64-bit offset at +8 points to the
  // Zip64 end record, whose count, size and offset replace the narrower ones.
  if (eocd >= 20 && u32(base + eocd - 20) == ZIP64_LOCATOR_SIGNATURE) {
    std::uint64_t z64 = u64(base + eocd - 20 + 8);
    if (z64 + 56 > size || u32(base + z64) != ZIP64_EOCD_SIGNATURE) return fail(zipError("not a valid zip file"));
    count = u64(base + z64 + 32);
    dirSize = u64(base + z64 + 40);
    dirOffset = u64(base + z64 + 48);
  }
  // Written as a subtraction so that a huge dirSize cannot overflow the sum.
  if (dirOffset > size || dirSize > size - dirOffset) return fail(zipError("not a valid zip file"));

  size_t pos = static_cast<size_t>(dirOffset);
  const size_t end = static_cast<size_t>(dirOffset + dirSize);
  // Capacity is capped by how many 46-byte headers the directory can hold, so a forged count
  // cannot force a huge allocation: count 65535 with dirSize 460 reserves 10.
  zip.entries_.reserve(static_cast<size_t>(std::min<std::uint64_t>(count, dirSize / CENTRAL_SIZE)));
  for (std::uint64_t k = 0; k < count; ++k) {
    if (pos + CENTRAL_SIZE > end || u32(base + pos) != CENTRAL_SIGNATURE) return fail(zipError("not a valid zip file"));
    const std::byte* h = base + pos;
    ZipEntry e;
    e.madeBy = u16(h + 4);
    std::uint16_t flags = u16(h + 8);
    e.method = u16(h + 10);
    e.crc32 = u32(h + 16);
    e.compressedSize = u32(h + 20);
    e.size = u32(h + 24);
    size_t nameLen = u16(h + 28), extraLen = u16(h + 30), commentLen = u16(h + 32);
    e.externalAttributes = u32(h + 38);
    e.localHeaderOffset = u32(h + 42);
    // Name, extra and comment must also end inside the directory before the name is copied.
    if (pos + CENTRAL_SIZE + nameLen + extraLen + commentLen > end) return fail(zipError("not a valid zip file"));
    e.name.assign(reinterpret_cast<const char*>(h + CENTRAL_SIZE), nameLen);
    (void)flags;
    // Zip64 extra field: 64-bit values for the fields stored as 0xFFFFFFFF, in order.
    const std::byte* x = h + CENTRAL_SIZE + nameLen;
    for (size_t off = 0; off + 4 <= extraLen;) {
      std::uint16_t id = u16(x + off), len = u16(x + off + 2);
      if (off + 4 + len > extraLen) break;
      if (id == 0x0001) {
        const std::byte* v = x + off + 4;
        size_t left = len;
        auto take = [&](std::uint64_t& field) {
          // Only fields stored as 0xFFFFFFFF consume a value, in the order size, compressed size,
          // local offset. A block too short leaves the remaining fields as they were.
          if (field == 0xFFFFFFFFu && left >= 8) {
            field = u64(v);
            v += 8;
            left -= 8;
          }
        };
        take(e.size);
        take(e.compressedSize);
        take(e.localHeaderOffset);
      }
      off += 4 + len;
    }
    zip.entries_.push_back(std::move(e));
    pos += CENTRAL_SIZE + nameLen + extraLen + commentLen;
  }
  return zip;
}

Status ZipArchive::read(const ZipEntry& e, const std::function<Status(std::span<const std::byte>)>& sink) const {
  auto data = file_.bytes();
  const std::byte* base = data.data();
  const size_t size = data.size();
  if (e.localHeaderOffset + LOCAL_SIZE > size || u32(base + e.localHeaderOffset) != LOCAL_SIGNATURE)
    return fail(zipError("not a valid zip file"));
  const std::byte* h = base + e.localHeaderOffset;
  // Data starts after the local header's own name and extra lengths, which may differ from the
  // central ones.
  std::uint64_t start = e.localHeaderOffset + LOCAL_SIZE + u16(h + 26) + u16(h + 28);
  if (start > size || e.compressedSize > size - start) return fail(zipError("not a valid zip file"));
  std::span<const std::byte> packed(base + start, static_cast<size_t>(e.compressedSize));

  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t produced = 0;
  // Every chunk updates the CRC and the count before the sink sees it. Output beyond the declared
  // size fails at once rather than after the whole entry.
  auto deliver = [&](std::span<const std::byte> chunk) -> Status {
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
    produced += chunk.size();
    if (produced > e.size) return fail(zipError("size mismatch in " + e.name));
    return sink(chunk);
  };

  if (e.method == 0) {
    constexpr size_t CHUNK = 1 << 20;
    // Stored data goes out in 1 MiB slices: 2.5 MiB gives 1, 1 and 0.5 MiB.
    for (size_t off = 0; off < packed.size(); off += CHUNK)
      VUN_TRY(deliver(packed.subspan(off, std::min(CHUNK, packed.size() - off))));
  } else if (e.method == 8) {
    z_stream z{};
    // Negative window bits select raw deflate, with no zlib header or trailer, as zip stores it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(zipError("inflate init failed"));
    std::vector<std::byte> out(1 << 20);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(packed.data()));
    int rc = Z_OK;
    size_t remaining = packed.size();
    Status result;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0) {
        // Input used up before Z_STREAM_END means the data is truncated.
        if (remaining == 0) {
          result = fail(zipError("unexpected end of data in " + e.name));
          break;
        }
        // avail_in is 32-bit, so input is fed in pieces of at most 1 GiB.
        z.avail_in = static_cast<uInt>(std::min<size_t>(remaining, 1u << 30));
        remaining -= z.avail_in;
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        result = fail(zipError("corrupt deflate data in " + e.name));
        break;
      }
      size_t got = out.size() - z.avail_out;
      if (got) {
        result = deliver(std::span(out.data(), got));
        if (!result) break;
      }
    }
    // Reached on every path out of the loop, so the stream is released before any error is
    // returned.
    inflateEnd(&z);
    VUN_TRY(result);
  } else {
    return fail(zipError("unsupported compression method " + std::to_string(e.method) + " in " + e.name));
  }
  // Catches output shorter than the declared size; longer output has already failed in deliver.
  if (produced != e.size) return fail(zipError("size mismatch in " + e.name));
  if (crc != e.crc32) return fail(zipError("checksum error in " + e.name));
  return {};
}

}  // namespace vun
