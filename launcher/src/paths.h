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
// The install folder, refused (with the variable to fix) when it could not work: a base
// folder that is not a full path, a ";" in it, or a length that leaves the paths below it
// past what the plain Win32 file calls take.
Result<std::wstring> usableInstallDirPath();
// <install folder>\runtime, of the usable install folder.
Result<std::wstring> runtimeDirPath();
// %LOCALAPPDATA%\vun, or <temporary folder>\vun; fails when neither is known or LOCALAPPDATA
// is not a full path.
Result<std::wstring> cliCacheRoot();

// The deepest path below the install folder: the archive's binary while it is expanded.
inline constexpr std::wstring_view DEEPEST_INSTALL_PATH = L"\\runtime\\extract\\bun-windows-x64\\bun.exe";
// Paths stay plain (no \\?\ prefix) and below MAX_PATH, with the 12 characters of room that
// CreateDirectoryW asks of a folder.
inline constexpr size_t MAX_INSTALL_DIR_LENGTH = MAX_PATH - 1 - 12 - DEEPEST_INSTALL_PATH.size();

inline constexpr std::wstring_view RUNTIME_BINARY_NAME = L"vun-runtime.exe";
inline constexpr std::wstring_view RUNTIME_SHIM_NAME = L"bun.exe";
inline constexpr std::wstring_view RUNTIME_MARKER_NAME = L"version";
// The binary's size in decimal, written when it was installed, before the marker.
inline constexpr std::wstring_view RUNTIME_SIZE_NAME = L"vun-runtime.size";

}  // namespace vun
