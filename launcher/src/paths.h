// Path text and the per-user install layout.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace vun {

// The variable's value when it is set (possibly empty), otherwise nothing.
std::optional<std::wstring> environmentVariable(const wchar_t* name);
// The value when set and not empty, otherwise nothing.
std::optional<std::wstring> nonEmptyEnvironmentVariable(const wchar_t* name);

// Lexical cleaning: "/" and "\" alike, backslashes out; repeated separators collapsed,
// "." removed, ".." resolved against the element before it, no trailing separator
// except after a root; "" becomes ".". Drive letters and \\server\share stay as roots.
std::wstring cleanPath(std::wstring_view path);
// a joined with b by "\" and cleaned; an empty part is skipped.
std::wstring joinPath(std::wstring_view a, std::wstring_view b);
template <typename... Rest>
std::wstring joinPath(std::wstring_view a, std::wstring_view b, Rest&&... rest) {
  return joinPath(joinPath(a, b), std::forward<Rest>(rest)...);
}
// Everything before the last element, cleaned ("." when there is none).
std::wstring parentPath(std::wstring_view path);
// The last element ("/" or "\" separate elements).
std::wstring baseName(std::wstring_view path);

// USERPROFILE, or an error when it is unset or empty.
Result<std::wstring> homeDir();
// The system temporary folder (GetTempPathW), without a trailing separator.
Result<std::wstring> tempDir();
// The running executable, as the system started it.
Result<std::wstring> currentExePath();
// An existing path with symbolic links and junctions resolved, in its plain (not \\?\) form.
Result<std::wstring> resolvedPath(const std::wstring& path);

// %LOCALAPPDATA%\Programs\VUN, or <home>\AppData\Local\Programs\VUN. Creates nothing.
Result<std::wstring> installDirPath();
// <install folder>\runtime.
Result<std::wstring> runtimeDirPath();
// %LOCALAPPDATA%\vun, or <temporary folder>\vun; fails only when neither is known.
Result<std::wstring> cliCacheRoot();

inline constexpr std::wstring_view RUNTIME_BINARY_NAME = L"vun-runtime.exe";
inline constexpr std::wstring_view RUNTIME_SHIM_NAME = L"bun.exe";
inline constexpr std::wstring_view RUNTIME_MARKER_NAME = L"version";

}  // namespace vun
