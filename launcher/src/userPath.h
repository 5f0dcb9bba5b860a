// The install folder's entry in the user's Path (HKCU\\Environment\\Path).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace vun {

inline constexpr wchar_t ENVIRONMENT_KEY[] = L"Environment";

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
// Appends the install folder to HKCU\\Environment\\Path unless listed; true when written.
[[nodiscard]] Result<bool> ensureUserPath(const std::wstring& installDir);
[[nodiscard]] Status removeFromUserPath(const std::wstring& installDir);

}  // namespace vun
