// Windows shell integration for a per-user install: the user Path entry, the Start Menu
// shortcut and the Add/Remove Programs entry, all in the current user's hive and profile.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace vun {

inline constexpr wchar_t ENVIRONMENT_KEY[] = L"Environment";
inline constexpr wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VUN";

// --- Path list edits (pure) ---

// True when a Path entry, trimmed and lexically cleaned, names cleanedDir (ignoring case).
bool pathEntryMatches(std::wstring_view entry, std::wstring_view cleanedDir);
// The list with the cleaned folder appended, or nullopt when an entry already names it.
std::optional<std::wstring> pathListWithFolder(std::wstring_view list, std::wstring_view installDir);
// The list with entries trimmed, empty ones and those naming the folder left out.
std::wstring pathListWithoutFolder(std::wstring_view list, std::wstring_view installDir);

// --- User Path value ---

// An error for a folder that cannot stand as one Path entry (it holds ";").
[[nodiscard]] Status checkPathEntry(std::wstring_view folder);
// Appends the install folder to HKCU\Environment\Path unless listed; true when written.
[[nodiscard]] Result<bool> ensureUserPath(const std::wstring& installDir);
[[nodiscard]] Status removeFromUserPath(const std::wstring& installDir);
// Tells running programs that the user environment changed. Result ignored.
void broadcastEnvChange();

// --- Start Menu shortcut ---

// Inside a single-quoted PowerShell string: every quote PowerShell accepts as one is doubled.
std::wstring powerShellQuoted(std::wstring_view text);
std::wstring shortcutCommand(std::wstring_view shortcut, std::wstring_view target,
                             std::wstring_view workingDir);
// The powershell arguments after the program name.
std::vector<std::wstring> shortcutArguments(std::wstring_view command);

[[nodiscard]] Result<std::wstring> startMenuShortcutPath();
[[nodiscard]] Status createStartMenuShortcut(const std::wstring& target);
[[nodiscard]] Status removeStartMenuShortcut();

// --- Add/Remove Programs ---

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

// --- Registry primitives shared with uninstall ---

struct RegistryString {
  std::wstring text;
  DWORD kind = REG_SZ;  // REG_SZ or REG_EXPAND_SZ
};
// A string value with its kind; ERROR_FILE_NOT_FOUND (as systemCode) when missing, an
// error for any kind other than REG_SZ or REG_EXPAND_SZ.
[[nodiscard]] Result<RegistryString> readRegistryString(HKEY key, const wchar_t* name);
[[nodiscard]] Status writeRegistryString(HKEY key, const wchar_t* name, std::wstring_view text, DWORD kind);
[[nodiscard]] Status deleteUninstallKey();

}  // namespace vun
