/*
 * Sorts command-line words into quiet, uninstall and setup switches and decides from them whether
 * the launcher acts as an installer. parseInstallerArgs trims and lowercases each word and looks
 * it up in fixed tables; isInstallerMode then reads that result together with the raw argument
 * list. Console hiding and message boxes bind their user32 and kernel32 functions at run time and
 * silently do nothing when a binding is missing.
 */
#include "switches.h"

#include <windows.h>

#include <array>
#include <string_view>

#include "handles.h"
#include "text.h"

namespace vun {

namespace {
constexpr std::array<std::wstring_view, 9> QUIET_SWITCHES = {
    L"-q", L"-s", L"/s", L"/qn", L"/quiet", L"/silent", L"--silent", L"/passive", L"/verysilent"};
constexpr std::array<std::wstring_view, 5> SETUP_SWITCHES = {
    L"setup", L"/install", L"--install", L"install-cli", L"self-install"};
constexpr std::array<std::wstring_view, 5> UNINSTALL_SWITCHES = {
    L"-x", L"/x", L"uninstall", L"/uninstall", L"--uninstall"};

template <size_t N>
bool among(const std::array<std::wstring_view, N>& table, std::wstring_view word) {
  for (auto s : table)
    if (s == word) return true;
  return false;
}
}  // namespace

InstallerArgs parseInstallerArgs(const std::vector<std::wstring>& args) {
  InstallerArgs parsed;
  parsed.remaining.reserve(args.size());
  for (const auto& arg : args) {
    std::wstring word = lowerCase(trim(arg));
    // Example: " /S " trims and lowercases to "/s", which sets quiet; a word in no table is kept
    // in remaining in its original form.
    if (among(QUIET_SWITCHES, word))
      parsed.quiet = true;
    else if (among(UNINSTALL_SWITCHES, word))
      parsed.uninstall = true;
    else if (among(SETUP_SWITCHES, word))
      parsed.setup = true;
    else
      parsed.remaining.push_back(arg);
  }
  return parsed;
}

bool isInstallerMode(const std::vector<std::wstring>& args, const InstallerArgs& parsed) {
  // Example: {"/S"} is installer mode, while {"/S", "run"} is not, because "run" stays in
  // remaining.
  return args.empty() || parsed.setup || parsed.uninstall || (parsed.quiet && parsed.remaining.empty());
}

void hideConsole() {
  UniqueModule kernel32 = loadSystemLibrary(L"kernel32.dll");
  auto getConsoleWindow = systemProc<HWND WINAPI()>(kernel32, "GetConsoleWindow");
  if (!getConsoleWindow) return;
  HWND window = getConsoleWindow();
  if (!window) return;
  // user32 is loaded only once a console window has been found.
  UniqueModule user32 = loadSystemLibrary(L"user32.dll");
  auto showWindow = systemProc<BOOL WINAPI(HWND, int)>(user32, "ShowWindow");
  if (showWindow) showWindow(window, SW_HIDE);
}

void messageBox(const std::wstring& caption, const std::wstring& text) {
  UniqueModule user32 = loadSystemLibrary(L"user32.dll");
  auto box = systemProc<int WINAPI(HWND, LPCWSTR, LPCWSTR, UINT)>(user32, "MessageBoxW");
  if (box) box(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace vun
