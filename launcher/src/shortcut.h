// The Start Menu shortcut of a per-user install, made through PowerShell's WScript.Shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace vun {

// Inside a single-quoted PowerShell string: every quote PowerShell accepts as one is doubled.
std::wstring powerShellQuoted(std::wstring_view text);
std::wstring shortcutCommand(std::wstring_view shortcut, std::wstring_view target,
                             std::wstring_view workingDir);
// The powershell arguments after the program name.
std::vector<std::wstring> shortcutArguments(std::wstring_view command);

[[nodiscard]] Result<std::wstring> startMenuShortcutPath();
[[nodiscard]] Status createStartMenuShortcut(const std::wstring& target);
[[nodiscard]] Status removeStartMenuShortcut();

}  // namespace vun
