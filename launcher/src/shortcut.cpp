/*
 * Creates and removes the per-user Start Menu shortcut by running a hidden PowerShell that drives
 * WScript.Shell. createStartMenuShortcut gets the .lnk path under APPDATA, builds a script whose
 * single-quoted strings are escaped by powerShellQuoted, finds powershell.exe through the PATH
 * folders alone, and runs it with its output captured. A nonzero exit becomes an error that
 * carries the decoded, trimmed output. removeStartMenuShortcut deletes the same path that
 * startMenuShortcutPath gives.
 */
#include "shortcut.h"

#include <windows.h>

#include <optional>

#include "child.h"
#include "fs.h"
#include "paths.h"
#include "text.h"

namespace vun {

namespace {

// Finds program.exe in the folders of PATH only, never in the current folder.
std::optional<std::wstring> findOnSearchPath(std::wstring_view program) {
  auto path = environmentVariable(L"PATH");
  if (!path) return std::nullopt;
  std::wstring file = std::wstring(program) + L".exe";
  for (auto dir : splitList(*path)) {
    std::wstring d = trim(dir);
    // A Path entry may be wrapped in double quotes, as in "C:\Program Files\x"; a lone quote
    // character fails the size check and is kept as it is.
    if (d.size() >= 2 && d.front() == L'"' && d.back() == L'"') d = d.substr(1, d.size() - 2);
    if (d.empty()) continue;
    std::wstring candidate = joinPath(d, file);
    // A directory named powershell.exe is skipped, so the search goes on to later folders.
    if (pathExists(candidate) && !isDirectory(candidate)) return candidate;
  }
  return std::nullopt;
}

// Console programs write in the OEM code page unless told otherwise; UTF-8 when it decodes.
std::wstring decodeOutput(const std::string& bytes) {
  if (bytes.empty()) return {};
  // With MB_ERR_INVALID_CHARS the probe returns 0 for any invalid UTF-8 sequence, so output is
  // read as UTF-8 only when all of it decodes cleanly.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0) >
      0)
    return fromUtf8(bytes);
  int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

}  // namespace

std::wstring powerShellQuoted(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    // PowerShell ends a single-quoted string at any of these, and reads each doubled as one.
    if (c == L'\'' || c == L'\u2018' || c == L'\u2019' || c == L'\u201A' || c == L'\u201B') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

std::wstring shortcutCommand(std::wstring_view shortcut, std::wstring_view target, std::wstring_view workingDir) {
  // Each path sits in single quotes, so PowerShell does not expand $ or backtick in it;
  // createStartMenuShortcut passes the target's parent folder as the working directory.
  return L"$ws = New-Object -ComObject WScript.Shell; $s = $ws.CreateShortcut('" + powerShellQuoted(shortcut) +
         L"'); $s.TargetPath = '" + powerShellQuoted(target) + L"'; $s.WorkingDirectory = '" +
         powerShellQuoted(workingDir) + L"'; $s.Description = 'Quarn Package Manager'; $s.Save()";
}

std::vector<std::wstring> shortcutArguments(std::wstring_view command) {
  // -Command takes the script text as one argument, -NoProfile keeps profile scripts out of the
  // run and -NonInteractive stops it from waiting on a prompt.
  return {L"-NoProfile", L"-NonInteractive", L"-WindowStyle", L"Hidden", L"-Command", std::wstring(command)};
}

Result<std::wstring> startMenuShortcutPath() {
  auto appData = nonEmptyEnvironmentVariable(L"APPDATA");
  if (!appData) return fail(L"APPDATA missing");
  // Example: APPDATA=C:\Users\a\AppData\Roaming gives
  // C:\Users\a\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\VUN.lnk.
  return joinPath(*appData, L"Microsoft", L"Windows", L"Start Menu", L"Programs", L"VUN.lnk");
}

Status createStartMenuShortcut(const std::wstring& target) {
  VUN_ASSIGN(std::wstring shortcut, startMenuShortcutPath());
  // The Programs folder is made first so that it exists before PowerShell saves the shortcut into
  // it.
  VUN_TRY(createDirectories(parentPath(shortcut)));
  std::wstring command = shortcutCommand(shortcut, target, parentPath(target));

  auto powershell = findOnSearchPath(L"powershell");
  if (!powershell) return fail(L"powershell: executable file not found in PATH: ");
  // argv[0] is only the bare name for the command line; the full path goes to runHiddenCapture on
  // its own, and composeCommandLine quotes the script, which holds blanks, as one argument.
  std::vector<std::wstring> argv{L"powershell"};
  for (auto& a : shortcutArguments(command)) argv.push_back(std::move(a));
  auto run = runHiddenCapture(*powershell, composeCommandLine(argv));
  if (!run) return fail(run.error().text() + L": ");
  if (run->exitCode != 0)
    return fail(L"exit status " + std::to_wstring(run->exitCode) + L": " + trim(decodeOutput(run->output)));
  return {};
}

Status removeStartMenuShortcut() {
  VUN_ASSIGN(std::wstring shortcut, startMenuShortcutPath());
  // A missing shortcut makes DeleteFileW fail, so removal reports an error and does not succeed
  // quietly.
  if (!DeleteFileW(shortcut.c_str())) return fail(lastError(L"delete " + shortcut));
  return {};
}

}  // namespace vun
