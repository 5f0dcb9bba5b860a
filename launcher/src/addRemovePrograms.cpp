/*
 * Keeps the per-user uninstall registry entry in step with the install. The installed size is
 * summed by walking the install folder. The value list is built from the executable path, install
 * folder and build settings, and registerAddRemovePrograms writes it under HKEY_CURRENT_USER.
 * refreshAddRemovePrograms rewrites the entry only when the running executable is the installed
 * vun.exe and the recorded version differs, checking once without the install lock and again under
 * it.
 */
#include "addRemovePrograms.h"

#include <limits>
#include <optional>

#include "fs.h"
#include "handles.h"
#include "installLock.h"
#include "paths.h"
#include "payload.h"
#include "registry.h"
#include "text.h"

namespace vun {

// Only the leading major and minor numbers are read; anything after a second dot is ignored.
// Example: " v1.2.3 " is trimmed, drops its "v", and gives major 1 from "1" and minor 2 from "2".
VersionParts versionParts(std::wstring_view version) {
  std::wstring text = trim(version);
  std::wstring_view rest = text;
  if (!rest.empty() && rest.front() == L'v') rest.remove_prefix(1);
  VersionParts parts;
  size_t dot = rest.find(L'.');
  // With no dot, substr(0, npos) takes the whole rest, so "7" gives major 7 and minor stays 0. A
  // part that tryParseUnsigned does not accept becomes 0.
  parts.major = static_cast<std::uint32_t>(tryParseUnsigned(rest.substr(0, dot), UINT32_MAX).value_or(0));
  if (dot != std::wstring_view::npos) {
    std::wstring_view second = rest.substr(dot + 1);
    parts.minor = static_cast<std::uint32_t>(tryParseUnsigned(second.substr(0, second.find(L'.')), UINT32_MAX).value_or(0));
  }
  return parts;
}

// Integer division rounds down, so 1536 bytes give 1. Zero, a total under 1 KiB or a negative
// count is raised to 1. A total above the 32-bit range is held at its maximum, which fits the
// DWORD it feeds.
std::uint32_t installSizeKBFromBytes(std::int64_t bytes) {
  std::int64_t kib = bytes / 1024;
  if (kib < 1) return 1;
  if (kib > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(kib);
}

std::uint32_t estimateInstallSizeKB(const std::filesystem::path& folder) {
  std::int64_t total = 0;
  std::vector<std::wstring> pending{folder.wstring()};
  while (!pending.empty()) {
    std::wstring dir = std::move(pending.back());
    pending.pop_back();
    WIN32_FIND_DATAW data;
    UniqueFind find(FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH));
    if (!find) continue;  // unreadable or missing: contributes nothing
    do {
      std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A linked folder is an entry of its own, not walked into.
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) pending.push_back(dir + L"\\" + data.cFileName);
        continue;
      }
      total += static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    } while (FindNextFileW(find.get(), &data));
  }
  return installSizeKBFromBytes(total);
}

// The executable is quoted in both uninstall commands, so a path with spaces stays one argument;
// the quiet form adds /S. Version and size arrive as arguments, so the list is built without
// touching the registry or the disk.
std::vector<RegistryValue> addRemoveProgramsValues(std::wstring_view exePath, std::wstring_view installDir,
                                                   std::wstring_view version, std::wstring_view productSite,
                                                   std::uint32_t sizeKB) {
  std::wstring exe(exePath);
  std::wstring quoted = L"\"" + exe + L"\"";
  VersionParts parts = versionParts(version);
  auto text = [](const wchar_t* name, std::wstring value) { return RegistryValue{name, REG_SZ, std::move(value), 0}; };
  auto dword = [](const wchar_t* name, std::uint32_t value) { return RegistryValue{name, REG_DWORD, L"", value}; };
  return {
      text(L"DisplayName", L"VUN - Quarn Package Manager"),
      text(L"Publisher", L"Quarn-IT"),
      text(L"DisplayVersion", std::wstring(version)),
      text(L"DisplayIcon", exe),
      text(L"InstallLocation", std::wstring(installDir)),
      text(L"UninstallString", quoted + L" uninstall"),
      text(L"QuietUninstallString", quoted + L" uninstall /S"),
      text(L"URLInfoAbout", std::wstring(productSite)),
      text(L"HelpLink", std::wstring(productSite)),
      text(L"InstallSource", exe),
      dword(L"NoModify", 1),
      dword(L"NoRepair", 1),
      dword(L"VersionMajor", parts.major),
      dword(L"VersionMinor", parts.minor),
      dword(L"EstimatedSize", sizeKB),
  };
}

// Creates the key or opens the existing one, then writes the values in list order. VUN_TRY stops
// at the first failed write, and values written before it stay in place.
Status registerAddRemovePrograms(const std::wstring& exePath, const std::wstring& installDir) {
  UniqueHkey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                               nullptr, key.put(), nullptr);
  VUN_TRY(registryStatus(rc, L"open uninstall key"));
  const BuildSettings& settings = buildSettings();
  auto values = addRemoveProgramsValues(exePath, installDir, settings.cliVersion, settings.productSite,
                                        estimateInstallSizeKB(installDir));
  for (const auto& value : values) {
    if (value.kind == REG_DWORD) {
      VUN_TRY(writeRegistryDword(key.get(), value.name.c_str(), value.number));
    } else {
      VUN_TRY(writeRegistryString(key.get(), value.name.c_str(), value.text, REG_SZ));
    }
  }
  return {};
}

namespace {
// The entry's DisplayVersion ("" when it has none), when an entry exists and names installDir.
std::optional<std::wstring> entryVersionFor(const std::wstring& installDir) {
  UniqueHkey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
    return std::nullopt;
  auto location = readRegistryString(key.get(), L"InstallLocation");
  if (!location || !equalsIgnoreCase(cleanPath(location->text), cleanPath(installDir))) return std::nullopt;
  auto version = readRegistryString(key.get(), L"DisplayVersion");
  // A missing DisplayVersion gives the empty string, which differs from the build version unless
  // that is empty too, so such an entry counts as stale.
  return version ? version->text : std::wstring();
}
}  // namespace

void refreshAddRemovePrograms() {
  auto installDir = usableInstallDirPath();
  auto running = currentExePath();
  if (!installDir || !running) return;
  const std::wstring target = joinPath(*installDir, L"vun.exe");
  if (!sameFile(*running, target)) return;
  // An entry for another folder, or no entry at all, is never stale, so a copy whose entry was
  // removed does not recreate it.
  auto stale = [&] {
    auto version = entryVersionFor(*installDir);
    return version && *version != buildSettings().cliVersion;
  };
  if (!stale()) return;
  // The first check avoids the lock in the usual case. After locking, the entry is read again,
  // because another process may have rewritten it meanwhile. When the lock cannot be taken the
  // refresh is skipped, and any write failure is ignored.
  auto lock = lockInstall();
  if (!lock || !stale()) return;
  (void)registerAddRemovePrograms(target, *installDir);
}

Status deleteUninstallKey() {
  return registryStatus(RegDeleteKeyW(HKEY_CURRENT_USER, UNINSTALL_KEY), L"delete uninstall key");
}

}  // namespace vun
