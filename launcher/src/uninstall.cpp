#include "uninstall.h"

#include <vector>

#include "addRemovePrograms.h"
#include "child.h"
#include "fs.h"
#include "paths.h"
#include "shortcut.h"
#include "text.h"
#include "userPath.h"

namespace vun {

namespace {

// The folder is retried this often, about two seconds apart, while something still holds it.
constexpr int REMOVAL_TRIES = 30;

std::wstring joinLines(const std::vector<std::wstring>& lines) {
  std::wstring out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += L"\r\n";
    out += lines[i];
  }
  return out;
}

// cmd reads a script in its console's code page, the OEM one for a new console. A folder
// that code page cannot spell is named by its short form, or as a last resort the script
// switches cmd to UTF-8.
std::string scriptBytes(const std::wstring& installDir) {
  UINT codePage = GetOEMCP();
  if (auto bytes = encodeForCmd(uninstallScript(installDir), codePage)) return *bytes;
  std::wstring shortDir(MAX_PATH, L'\0');
  DWORD n = GetShortPathNameW(installDir.c_str(), shortDir.data(), static_cast<DWORD>(shortDir.size()));
  if (n > shortDir.size()) {
    shortDir.resize(n);
    n = GetShortPathNameW(installDir.c_str(), shortDir.data(), n);
  }
  if (n > 0 && n < shortDir.size()) {
    shortDir.resize(n);
    if (auto bytes = encodeForCmd(uninstallScript(shortDir), codePage)) return *bytes;
  }
  return toUtf8(uninstallScript(installDir, true));
}

std::wstring systemCmdPath() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
  return joinPath(std::wstring(dir, n), L"cmd.exe");
}

}  // namespace

std::wstring cmdLiteral(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'%') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

std::wstring uninstallScript(std::wstring_view installDir, bool utf8) {
  std::wstring dir = L"\"" + cmdLiteral(installDir) + L"\"";
  std::vector<std::wstring> lines{L"@echo off", L"timeout /t 2 /nobreak >nul"};
  if (utf8) lines.push_back(L"chcp 65001 >nul");
  // timeout gives up at once when its input is not a console, and the launcher may
  // still be running (its message box): keep trying for about a minute.
  lines.insert(lines.end(), {
                                L"rmdir /s /q " + dir,
                                L"set vun_tries=0",
                                L":retry",
                                L"if not exist " + dir + L" goto done",
                                L"set /a vun_tries+=1",
                                L"if %vun_tries% geq " + std::to_wstring(REMOVAL_TRIES) + L" goto done",
                                L"\"%SystemRoot%\\System32\\ping.exe\" -n 3 127.0.0.1 >nul",
                                L"rmdir /s /q " + dir,
                                L"goto retry",
                                L":done",
                                L"del /f /q \"%~f0\"",
                                L"",
                            });
  return joinLines(lines);
}

std::optional<std::string> encodeForCmd(std::wstring_view script, UINT codePage) {
  if (script.empty()) return std::string();
  if (codePage == CP_UTF8) return toUtf8(script);
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, script.data(), static_cast<int>(script.size()), nullptr,
                              0, nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, script.data(), static_cast<int>(script.size()), out.data(), n,
                      nullptr, &usedDefault);
  if (usedDefault) return std::nullopt;
  return out;
}

std::wstring uninstallScriptName() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100 ns from 1601; the name counts nanoseconds from 1970.
  unsigned long long ns = (t.QuadPart - 116444736000000000ULL) * 100ULL;
  return L"vun-uninstall-" + std::to_wstring(ns) + L".cmd";
}

int runUninstall(bool quiet, const ProgressFn& progress) {
  auto installDir = usableInstallDirPath();
  if (!installDir) {
    say(quiet, progress, L"Could not resolve install folder");
    return 1;
  }
  if (!pathExists(joinPath(*installDir, L"vun.exe"))) {
    // Leftovers of an install whose folder is already gone.
    (void)deleteUninstallKey();
    (void)removeStartMenuShortcut();
    say(quiet, progress, L"No VUN install found");
    return 0;
  }

  say(quiet, progress, L"Removing PATH, shortcuts, and registry…");
  // Best effort, nothing rolled back.
  (void)removeFromUserPath(*installDir);
  (void)removeStartMenuShortcut();
  (void)deleteUninstallKey();
  if (auto cache = cliCacheRoot()) (void)removeAll(*cache);

  auto temp = tempDir();
  std::wstring scriptName = uninstallScriptName();
  if (!temp || !writeFile(joinPath(*temp, scriptName), scriptBytes(*installDir), MODE_DATA)) {
    say(quiet, progress, L"Could not schedule folder removal");
    return 1;
  }
  // cmd expands %VAR% in a /c command line, also in the one it builds for a script that
  // start opens, and the temporary folder's path may hold "%". So start runs cmd itself,
  // which finds the script by its bare name in its current folder, the temporary one.
  std::wstring cmd = systemCmdPath();
  std::wstring commandLine =
      composeCommandLine({L"cmd.exe", L"/c", L"start", L"/b", L"", cmd, L"/c", scriptName});
  if (!startHiddenDetached(cmd, commandLine, *temp)) {
    say(quiet, progress, L"Could not start uninstall cleanup");
    return 1;
  }
  say(quiet, progress, L"Uninstall complete");
  return 0;
}

}  // namespace vun
