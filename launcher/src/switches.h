// Installer switches and the mode decision.
#pragma once

#include <string>
#include <vector>

namespace vun {

struct InstallerArgs {
  bool quiet = false;
  bool uninstall = false;
  bool setup = false;
  std::vector<std::wstring> remaining;  // untrimmed, case unchanged, in order
};

InstallerArgs parseInstallerArgs(const std::vector<std::wstring>& args);

// Installer mode: no arguments at all, a setup or uninstall switch, or only quiet switches.
bool isInstallerMode(const std::vector<std::wstring>& args, const InstallerArgs& parsed);

inline constexpr wchar_t UNINSTALL_OK_TEXT[] = L"VUN was removed from this PC.";
inline constexpr wchar_t UNINSTALL_FAILED_TEXT[] = L"Could not remove VUN. Try: vun.exe uninstall /S";
inline constexpr wchar_t SETUP_OK_TEXT[] =
    L"VUN is installed.\n\nOpen a new terminal and run:\n  vun --help\n\nFor the official Windows setup wizard, use vun.msi instead.";
inline constexpr wchar_t SETUP_FAILED_TEXT[] = L"Install failed. Try vun.msi or: vun.exe /S";
inline constexpr wchar_t MESSAGE_CAPTION[] = L"VUN";

// Hides the console window this process is attached to; failures are ignored.
void hideConsole();
// A modal information box without owner; its result is ignored.
void messageBox(const std::wstring& caption, const std::wstring& text);

}  // namespace vun
