// File-system helpers. Modes are the octal permission bits of the layout; on Windows
// a mode without the owner's write bit (0200) makes the file read-only, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "handles.h"
#include "result.h"

namespace vun {

inline constexpr unsigned MODE_DIR = 0755;
inline constexpr unsigned MODE_EXECUTABLE = 0755;
inline constexpr unsigned MODE_DATA = 0644;
inline constexpr unsigned MODE_DOWNLOAD = 0666;

bool pathExists(const std::wstring& path);     // a file or a folder
bool isDirectory(const std::wstring& path);
// The size of a file (a folder is an error).
Result<std::uint64_t> fileSize(const std::wstring& path);

// Whole file as bytes.
Result<std::string> readFile(const std::wstring& path);
// A file of at most limit bytes in one read (a larger one is an error): the cheap read of the
// markers on every launch.
Result<std::string> readSmallFile(const std::wstring& path, size_t limit = 64);
// True when the file's content equals data byte for byte; read in chunks, never whole.
Result<bool> fileEquals(const std::wstring& path, std::span<const std::byte> data);

// Creates or truncates path and writes data.
Status writeFile(const std::wstring& path, std::span<const std::byte> data, unsigned mode);
inline Status writeFile(const std::wstring& path, std::string_view data, unsigned mode) {
  return writeFile(path, std::as_bytes(std::span(data.data(), data.size())), mode);
}
// Writes path + ".tmp" in full and renames it over path; when that rename fails,
// deletes path and renames once more.
Status writeFileReplacing(const std::wstring& path, std::span<const std::byte> data, unsigned mode);
inline Status writeFileReplacing(const std::wstring& path, std::string_view data, unsigned mode) {
  return writeFileReplacing(path, std::as_bytes(std::span(data.data(), data.size())), mode);
}
// Copies a file with the system's copy (created or replaced target, then mode applied).
Status copyFile(const std::wstring& from, const std::wstring& to, unsigned mode);

Status renameReplacing(const std::wstring& from, const std::wstring& to);
Status deleteFile(const std::wstring& path);
// Deletes a file or a folder with everything in it; links inside are removed, not followed.
// A missing path is success.
Status removeAll(const std::wstring& path);
// Creates the folder and every missing parent; an existing folder is success.
Status createDirectories(const std::wstring& path, unsigned mode = MODE_DIR);
Status createHardLink(const std::wstring& link, const std::wstring& target);

// True when both paths can be inspected and name one file (volume serial and file index).
bool sameFile(const std::wstring& a, const std::wstring& b);

// Last-write time in 100 ns units, for checks that a file was left alone.
Result<std::uint64_t> fileWriteTime(const std::wstring& path);

// A whole file mapped read-only; an empty file gives an empty view.
class MappedFile {
 public:
  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  friend Result<MappedFile> mapFile(const std::wstring& path);
  UniqueHandle file_, mapping_;
  UniqueView view_;
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
};
Result<MappedFile> mapFile(const std::wstring& path);

// Ensures the file is not read-only (owner write bit of mode) after it was written.
void applyMode(const std::wstring& path, unsigned mode);

}  // namespace vun
