// The Add/Remove Programs entry of a per-user install (HKCU ...\\Uninstall\\VUN).
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace vun {

inline constexpr wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VUN";

struct VersionParts {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool operator==(const VersionParts&) const = default;
};
VersionParts versionParts(std::wstring_view version);

// Size of every non-directory entry under folder, in KiB, clamped to [1, 4294967295].
std::uint32_t installSizeKBFromBytes(std::int64_t bytes);
std::uint32_t estimateInstallSizeKB(const std::filesystem::path& folder);

struct RegistryValue {
  std::wstring name;
  DWORD kind = REG_SZ;       // REG_SZ or REG_DWORD
  std::wstring text;         // REG_SZ
  std::uint32_t number = 0;  // REG_DWORD
};

// The values of the uninstall key, in the order they are written.
std::vector<RegistryValue> addRemoveProgramsValues(std::wstring_view exePath, std::wstring_view installDir,
                                                   std::wstring_view version, std::wstring_view productSite,
                                                   std::uint32_t sizeKB);

[[nodiscard]] Status registerAddRemovePrograms(const std::wstring& exePath, const std::wstring& installDir);
// When this executable is the installed vun.exe and the entry of its install folder names
// another version, writes the entry again, under the install lock. Best effort: a setup that
// ended early (an interrupted update) leaves the entry naming the version before.
void refreshAddRemovePrograms();
[[nodiscard]] Status deleteUninstallKey();

}  // namespace vun
