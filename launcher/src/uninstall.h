// Removal of the per-user install: Path entry, shortcut, Add/Remove Programs entry,
// CLI cache, and the install folder through a detached cmd.exe script.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "console.h"

namespace vun {

// Text that cmd takes literally inside double quotes in a script: each "%" doubled.
std::wstring cmdLiteral(std::wstring_view text);

// The cleanup script: after the pause it repeats rmdir until the folder is gone, for
// about a minute, then deletes itself. Lines joined with CR LF, ending with CR LF.
// utf8 adds a code page switch for a script that must be written as UTF-8.
std::wstring uninstallScript(std::wstring_view installDir, bool utf8 = false);

// The script's bytes in codePage, or nullopt when a character has no exact form there.
std::optional<std::string> encodeForCmd(std::wstring_view script, UINT codePage);

// "vun-uninstall-<ns since 1970>.cmd"
std::wstring uninstallScriptName();

// 0 on success (also when nothing is installed), 1 on failure; reports through say.
int runUninstall(bool quiet, const ProgressFn& progress);

}  // namespace vun
