/*
 * Wraps Win32 file calls in Result and Status values whose errors name the operation and path.
 * Reads open files with every sharing mode, so files other processes hold can still be read.
 * Writes go to the target directly, or in writeFileReplacing through a sibling .tmp file renamed
 * over it. Deletion clears the read-only attribute when access is denied, and removeAll recurses
 * through folders without following links. sameFile and mapFile work on open handles, to compare
 * file identity or to map contents read-only.
 */
#include "fs.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "paths.h"
#include "text.h"

namespace vun {

namespace {
constexpr DWORD CHUNK = 1 << 16;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error fileError(std::wstring_view op, const std::wstring& path) {
  return lastError(std::wstring(op) + L" " + path);
}

// WriteFile takes a DWORD count, so data goes in pieces of at most 16 MiB, each loop advancing by
// the bytes actually written.
Status writeAll(HANDLE h, std::span<const std::byte> data, const std::wstring& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 24));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(fileError(L"write", path));
    data = data.subspan(written);
  }
  return {};
}
}  // namespace

// Of a POSIX-style mode only the owner-write bit counts: 0644 leaves the file writable, 0444 sets
// read-only. A missing file is skipped, and attributes are rewritten only when they change.
void applyMode(const std::wstring& path, unsigned mode) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  bool readOnly = (mode & 0200) == 0;
  DWORD wanted = readOnly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (wanted != attrs) SetFileAttributesW(path.c_str(), wanted);
}

bool pathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Result<std::uint64_t> fileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail(fileError(L"stat", path));
  // A folder is reported as ERROR_DIRECTORY instead of being given a size.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(systemError(ERROR_DIRECTORY, L"stat " + path));
  return (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Result<std::string> readFile(const std::wstring& path) {
  UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return fail(fileError(L"open", path));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return fail(fileError(L"stat", path));
  std::string data;
  // The buffer starts at the measured size and grows by CHUNK whenever it is full, until ReadFile
  // returns zero bytes, so a file that grew since GetFileSizeEx is still read whole. Example: a
  // 10-byte file fills 10, grows to 65546, the next read returns 0, and the result is cut back to
  // 10.
  data.resize(static_cast<size_t>(size.QuadPart));
  size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(got + CHUNK);  // the file may have grown
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - got, 1u << 24));
    if (!ReadFile(h.get(), data.data() + got, want, &n, nullptr)) return fail(fileError(L"read", path));
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  return data;
}

Result<std::string> readSmallFile(const std::wstring& path, size_t limit) {
  UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) return fail(fileError(L"open", path));
  // One byte more than allowed tells a file that is too large; a short read of a file is its end.
  std::string data(limit + 1, '\0');
  DWORD n = 0;
  if (!ReadFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return fail(fileError(L"read", path));
  // With limit 100 the buffer holds 101 bytes; reading 101 fails with ERROR_FILE_TOO_LARGE, and
  // 100 or fewer are kept.
  if (n > limit) return fail(systemError(ERROR_FILE_TOO_LARGE, L"read " + path));
  data.resize(n);
  return data;
}

Result<bool> fileEquals(const std::wstring& path, std::span<const std::byte> data) {
  // Mapped and compared in place: no copy of either side.
  UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) return fail(fileError(L"open", path));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return fail(fileError(L"stat", path));
  // Different sizes answer false without mapping. Empty data answers true before mapping, since a
  // zero-length file cannot be mapped.
  if (static_cast<unsigned long long>(size.QuadPart) != data.size()) return false;
  if (data.empty()) return true;
  UniqueHandle mapping(CreateFileMappingW(h.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return fail(fileError(L"map", path));
  UniqueView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view) return fail(fileError(L"map", path));
  return std::memcmp(view.get(), data.data(), data.size()) == 0;
}

Status writeFile(const std::wstring& path, std::span<const std::byte> data, unsigned mode) {
  // CREATE_ALWAYS truncates an existing file. The handle is closed before applyMode, so attributes
  // are set on the finished file.
  UniqueHandle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(fileError(L"create", path));
  VUN_TRY(writeAll(h.get(), data, path));
  h.reset();
  applyMode(path, mode);
  return {};
}

Status renameReplacing(const std::wstring& from, const std::wstring& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(lastError(L"rename " + from + L" " + to));
  return {};
}

// A failed .tmp write returns before path is touched. When the first rename fails, the old file is
// deleted (result ignored) and the rename tried once more, and that rename's status is returned.
Status writeFileReplacing(const std::wstring& path, std::span<const std::byte> data, unsigned mode) {
  std::wstring tmp = path + L".tmp";
  VUN_TRY(writeFile(tmp, data, mode));
  if (renameReplacing(tmp, path)) return {};
  (void)deleteFile(path);
  return renameReplacing(tmp, path);
}

Status copyFile(const std::wstring& from, const std::wstring& to, unsigned mode) {
  // The system's copy: no buffer of ours, and the file's attributes come along (mode fixes them).
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return fail(lastError(L"copy " + from + L" " + to));
  applyMode(to, mode);
  return {};
}

Status deleteFile(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return {};
  DWORD err = GetLastError();
  // Access denied may come from the read-only attribute. Only then is it cleared and the delete
  // retried, and the last error is reported either way.
  if (err == ERROR_ACCESS_DENIED) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
      SetFileAttributesW(path.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
      if (DeleteFileW(path.c_str())) return {};
      err = GetLastError();
    }
  }
  return fail(systemError(err, L"delete " + path));
}

Status removeAll(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    // A path that is already gone counts as removed, so the call can be repeated.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return fail(systemError(err, L"stat " + path));
  }
  bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  bool link = attrs & FILE_ATTRIBUTE_REPARSE_POINT;
  // A folder that is a reparse point is never walked; the RemoveDirectoryW below removes only the
  // link, leaving its target's contents.
  if (dir && !link) {
    WIN32_FIND_DATAW entry;
    UniqueFind find(FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0));
    Status firstError;
    if (find) {
      do {
        std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        Status r = removeAll(path + L"\\" + name);
        // Keeps going past a failed child and remembers only the first failure.
        if (!r && firstError) firstError = r;
      } while (FindNextFileW(find.get(), &entry));
    }
    find.reset();
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (RemoveDirectoryW(path.c_str())) return {};
    // When the folder itself cannot be removed, the first child failure is reported instead of the
    // folder's own error.
    if (!firstError) return firstError;
    return fail(lastError(L"remove " + path));
  }
  if (dir) {
    if (RemoveDirectoryW(path.c_str())) return {};
    return fail(lastError(L"remove " + path));
  }
  return deleteFile(path);
}

Status createDirectories(const std::wstring& path, unsigned /*mode*/) {
  if (isDirectory(path)) return {};
  std::wstring parent = parentPath(path);
  // Parents are created first, recursively, stopping when parentPath gives the same path, "." or
  // nothing.
  if (parent != path && parent != L"." && !parent.empty()) VUN_TRY(createDirectories(parent));
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  // A folder created meanwhile by someone else gives ERROR_ALREADY_EXISTS, which counts as success
  // when the path is now a folder.
  if (err == ERROR_ALREADY_EXISTS && isDirectory(path)) return {};
  return fail(systemError(err, L"mkdir " + path));
}

Status createHardLink(const std::wstring& link, const std::wstring& target) {
  if (!CreateHardLinkW(link.c_str(), target.c_str(), nullptr))
    return fail(lastError(L"link " + target + L" " + link));
  return {};
}

namespace {
UniqueHandle openForIdentity(const std::wstring& path) {
  // Access 0 asks for no read or write rights, only a handle to query, and
  // FILE_FLAG_BACKUP_SEMANTICS lets folders open as well.
  return UniqueHandle(CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
}

// The file's index on its volume, without asking for the volume (which is slow under wine).
bool fileIndex(HANDLE h, LONGLONG& index) {
  struct IoStatus {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  };
  using QueryFn = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
  // Resolved once, on first use, and kept in a static; when the export is missing, query is null
  // and fileIndex returns false.
  static const QueryFn query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  constexpr int FILE_INTERNAL_INFORMATION = 6;
  IoStatus io{};
  // A non-negative NTSTATUS means success, and the 64-bit index is written straight into index.
  return query && query(h, &io, &index, sizeof index, FILE_INTERNAL_INFORMATION) >= 0;
}
}  // namespace

bool sameFile(const std::wstring& a, const std::wstring& b) {
  UniqueHandle ha = openForIdentity(a), hb = openForIdentity(b);
  if (!ha || !hb) return false;
  // Two names in one folder are on one volume, so the file indexes alone decide.
  LONGLONG ia = 0, ib = 0;
  if (equalsIgnoreCase(cleanPath(parentPath(a)), cleanPath(parentPath(b))) && fileIndex(ha.get(), ia) &&
      fileIndex(hb.get(), ib))
    return ia == ib;
  // When the folders differ or an index query fails, identity is the volume serial number plus the
  // file index. Any open or query failure reports the files as different.
  BY_HANDLE_FILE_INFORMATION fa{}, fb{};
  if (!GetFileInformationByHandle(ha.get(), &fa) || !GetFileInformationByHandle(hb.get(), &fb)) return false;
  return fa.dwVolumeSerialNumber == fb.dwVolumeSerialNumber && fa.nFileIndexHigh == fb.nFileIndexHigh &&
         fa.nFileIndexLow == fb.nFileIndexLow;
}

Result<std::uint64_t> fileWriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail(fileError(L"stat", path));
  return (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

Result<MappedFile> mapFile(const std::wstring& path) {
  MappedFile m;
  // Shared for reading and deleting but not writing, so while this handle is open no other open
  // for writing succeeds.
  m.file_.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!m.file_) return fail(fileError(L"open", path));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(m.file_.get(), &size)) return fail(fileError(L"stat", path));
  // An empty file is returned with only its handle open and no mapping or view, since a
  // zero-length file cannot be mapped.
  if (size.QuadPart == 0) return m;
  m.mapping_.reset(CreateFileMappingW(m.file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!m.mapping_) return fail(fileError(L"map", path));
  m.view_.reset(MapViewOfFile(m.mapping_.get(), FILE_MAP_READ, 0, 0, 0));
  if (!m.view_) return fail(fileError(L"map", path));
  m.data_ = static_cast<const std::byte*>(m.view_.get());
  m.size_ = static_cast<size_t>(size.QuadPart);
  return m;
}

}  // namespace vun
