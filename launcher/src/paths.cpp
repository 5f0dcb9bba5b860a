/*
 * Reads environment variables, normalises and splits paths as plain text, and locates the
 * launcher's folders. joinPath and parentPath return cleanPath's output, so their results use only
 * backslashes and end in one only at a root. volumeLength finds the drive or \\server\share prefix
 * that cleanPath keeps and parentPath never cuts into. The install folder lives under LOCALAPPDATA
 * or USERPROFILE\AppData\Local, and usableInstallDirPath adds the checks that installDirPath
 * skips.
 */
#include "paths.h"

#include <windows.h>

#include <vector>

#include "handles.h"
#include "userPath.h"

namespace vun {

std::optional<std::wstring> environmentVariable(const wchar_t* name) {
  // Cleared first because a zero return also means an empty value; only ERROR_ENVVAR_NOT_FOUND
  // then marks the variable as unset.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  // n counted the terminating null and got does not, so resizing to got drops that slot.
  value.resize(got < n ? got : 0);
  return value;
}

std::optional<std::wstring> nonEmptyEnvironmentVariable(const wchar_t* name) {
  auto value = environmentVariable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

namespace {

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Length of the volume prefix: "C:" or "\\server\share".
size_t volumeLength(std::wstring_view p) {
  if (p.size() >= 2 && p[1] == L':' &&
      ((p[0] >= L'a' && p[0] <= L'z') || (p[0] >= L'A' && p[0] <= L'Z')))
    return 2;
  // Example: "\\srv\sh\x" ends the host at 5 and the share at 8, giving "\\srv\sh". "\\srv\" or
  // "\\srv\\x" has no share name and gives 0.
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
    size_t host = 2;
    while (host < p.size() && !isSeparator(p[host])) ++host;
    if (host + 1 < p.size() && !isSeparator(p[host + 1])) {
      size_t share = host + 1;
      while (share < p.size() && !isSeparator(p[share])) ++share;
      return share;
    }
  }
  return 0;
}

}  // namespace

std::wstring cleanPath(std::wstring_view path) {
  size_t vol = volumeLength(path);
  std::wstring volume(path.substr(0, vol));
  for (auto& c : volume)
    if (c == L'/') c = L'\\';
  std::wstring_view rest = path.substr(vol);
  bool rooted = !rest.empty() && isSeparator(rest[0]);

  std::vector<std::wstring_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    std::wstring_view element = rest.substr(start, i - start);
    if (element.empty() || element == L".") continue;
    // Example: "C:/a/./b/../c/" gives "C:\a\c". A ".." with nothing to remove is dropped when
    // rooted ("C:\.." gives "C:\") and kept when relative ("a/../.." gives "..").
    if (element == L"..") {
      if (!parts.empty() && parts.back() != L"..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(element);
      continue;
    }
    parts.push_back(element);
  }

  std::wstring out = volume;
  if (rooted) out.push_back(L'\\');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(L'\\');
    out.append(parts[k]);
  }
  // An empty result means the current folder: "" gives "." and "C:" gives "C:.", the current
  // folder of drive C.
  if (out.size() == volume.size() && !rooted) out.push_back(L'.');
  return out;
}

std::wstring joinPath(std::wstring_view a, std::wstring_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::wstring joined(a);
  joined.push_back(L'\\');
  joined.append(b);
  // A leading separator in b does not reach the root: "C:\a" and "\b" give "C:\a\b".
  return cleanPath(joined);
}

std::wstring parentPath(std::wstring_view path) {
  size_t vol = volumeLength(path);
  size_t i = path.size();
  while (i > vol && !isSeparator(path[i - 1])) --i;
  std::wstring_view dir = path.substr(0, i);
  return cleanPath(dir);
}

std::wstring baseName(std::wstring_view path) {
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  return std::wstring(path.substr(i));
}

Result<std::wstring> homeDir() {
  if (auto home = nonEmptyEnvironmentVariable(L"USERPROFILE")) return *home;
  return fail(L"%userprofile% is not defined");
}

Result<std::wstring> tempDir() {
  wchar_t buffer[MAX_PATH + 1];  // the most GetTempPathW gives
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0) return fail(lastError(L"locate the temporary folder"));
  if (n > MAX_PATH + 1) return fail(systemError(ERROR_FILENAME_EXCED_RANGE, L"locate the temporary folder"));
  std::wstring dir(buffer, n);
  // Drops the trailing backslash that GetTempPathW adds, but a root such as "C:\" keeps it.
  if (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  return dir;
}

Result<std::wstring> currentExePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(lastError(L"locate running executable"));
    // A truncated name fills the buffer and returns its size. So when n equals the size, the
    // buffer doubles and the call is retried.
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::wstring> resolvedPath(const std::wstring& path) {
  // No access is requested. Backup semantics let folders open as well as files, and opening
  // follows links, so the name read back is the final target's.
  UniqueHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return fail(lastError(L"open " + path));
  std::wstring resolved(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(file.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                        FILE_NAME_NORMALIZED);
    if (n == 0) return fail(lastError(L"resolve " + path));
    if (n < resolved.size()) {
      resolved.resize(n);
      break;
    }
    // When the buffer is too small, n is the size needed including the null, so the next call fits
    // unless the name changed in between.
    resolved.resize(n);  // too small: n is the size needed
  }
  // Prefer the plain form: \\?\C:\x -> C:\x, \\?\UNC\h\s -> \\h\s.
  if (resolved.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + resolved.substr(8);
  if (resolved.starts_with(L"\\\\?\\")) return resolved.substr(4);
  return resolved;
}

namespace {

// The variable the install folder comes from, and its value: LOCALAPPDATA, or USERPROFILE
// followed by AppData\Local.
struct BaseFolder {
  const wchar_t* variable;
  std::wstring value;
  std::wstring path;
};

Result<BaseFolder> baseFolder() {
  if (auto local = nonEmptyEnvironmentVariable(L"LOCALAPPDATA")) return BaseFolder{L"LOCALAPPDATA", *local, *local};
  VUN_ASSIGN(std::wstring home, homeDir());
  return BaseFolder{L"USERPROFILE", home, joinPath(home, L"AppData", L"Local")};
}

// "C:\..." or "\\server\share...": not relative to the current folder or drive.
bool isFullPath(std::wstring_view p) {
  // "C:\x" passes, while "C:x" (the drive's current folder) and "\x" (the current drive) fail. A
  // UNC path needs two leading separators followed by a character that is not one.
  if (p.size() >= 3 && p[1] == L':' && isSeparator(p[2])) return volumeLength(p) == 2;
  return p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]);
}

Status checkFullPath(const wchar_t* variable, const std::wstring& value) {
  if (isFullPath(value)) return {};
  return fail(std::wstring(variable) + L" is \"" + value + L"\", not a full path: set " + variable +
              L" to a full path such as C:\\Users\\<name>" +
              (std::wstring_view(variable) == L"LOCALAPPDATA" ? L"\\AppData\\Local" : L""));
}

}  // namespace

// Makes none of the checks in usableInstallDirPath, so it can name a folder that the launcher
// refuses to use.
Result<std::wstring> installDirPath() {
  VUN_ASSIGN(BaseFolder base, baseFolder());
  return joinPath(base.path, L"Programs", L"VUN");
}

Result<std::wstring> usableInstallDirPath() {
  VUN_ASSIGN(BaseFolder base, baseFolder());
  VUN_TRY(checkFullPath(base.variable, base.value));
  const std::wstring dir = joinPath(base.path, L"Programs", L"VUN");
  const std::wstring fix = std::wstring(L": set ") + base.variable + L" to ";
  // Each failure gets a suffix naming the variable to change; the PATH-entry failure keeps the
  // checker's own text in front of it.
  if (auto entry = checkPathEntry(dir); !entry) return fail(entry.error().text() + fix + L"a folder without \";\"");
  if (dir.size() > MAX_INSTALL_DIR_LENGTH)
    return fail(L"install folder \"" + dir + L"\" is too long (" + std::to_wstring(dir.size()) +
                L" characters, at most " + std::to_wstring(MAX_INSTALL_DIR_LENGTH) + L")" + fix + L"a shorter folder");
  return dir;
}

Result<std::wstring> runtimeDirPath() {
  VUN_ASSIGN(std::wstring dir, usableInstallDirPath());
  return joinPath(dir, L"runtime");
}

Result<std::wstring> cliCacheRoot() {
  if (auto local = nonEmptyEnvironmentVariable(L"LOCALAPPDATA")) {
    // A LOCALAPPDATA that is set but not a full path fails here. Only an unset or empty one falls
    // back to the temporary folder, never to USERPROFILE.
    VUN_TRY(checkFullPath(L"LOCALAPPDATA", *local));
    return joinPath(*local, L"vun");
  }
  VUN_ASSIGN(std::wstring temp, tempDir());
  return joinPath(temp, L"vun");
}

}  // namespace vun
