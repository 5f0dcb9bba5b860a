// vun.exe entry: installer mode (setup / uninstall) or CLI mode.
#include <windows.h>

#include <string>
#include <vector>

#include "console.h"
#include "launch.h"
#include "setup.h"
#include "switches.h"
#include "text.h"
#include "uninstall.h"

namespace {

// The arguments after the program name, split by the standard rules.
std::vector<std::wstring> commandLineArguments() {
  std::vector<std::wstring> args = vun::splitCommandLine(GetCommandLineW());
  args.erase(args.begin());
  return args;
}

int runInstaller(const vun::InstallerArgs& parsed) {
  vun::hideConsole();
  // Progress is never printed: the box and the exit code are the outcome.
  if (parsed.quiet) return parsed.uninstall ? vun::runUninstall(true, {}) : vun::runSetup(true, {});
  if (parsed.uninstall) {
    int r = vun::runUninstall(true, {});
    vun::messageBox(vun::MESSAGE_CAPTION, r == 0 ? vun::UNINSTALL_OK_TEXT : vun::UNINSTALL_FAILED_TEXT);
    return r;
  }
  int r = vun::runSetup(true, {});
  vun::messageBox(vun::MESSAGE_CAPTION, r == 0 ? vun::SETUP_OK_TEXT : vun::SETUP_FAILED_TEXT);
  return r;
}

}  // namespace

int wmain() {
  // Run from a downloads folder, any DLL loaded the default way (by us or inside a system DLL:
  // the message box, the console, WinHTTP) would be taken from beside vun.exe first. From here
  // on only the system folder is searched. Before this line run only the static imports, all
  // KnownDLLs, which the loader takes from the system folder.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::vector<std::wstring> args = commandLineArguments();
  vun::InstallerArgs parsed = vun::parseInstallerArgs(args);
  if (vun::isInstallerMode(args, parsed)) ExitProcess(static_cast<UINT>(runInstaller(parsed)));

  vun::Status status = vun::runCLI(parsed.remaining);
  if (status) ExitProcess(0);
  vun::writeLine(vun::Stream::err, status.error().text());
  // The low 32 bits go to the system: 0xC0000005 stays 0xC0000005, -1 becomes 0xFFFFFFFF.
  std::int64_t code = status.error().isExitCode() ? status.error().exitCode() : 1;
  ExitProcess(static_cast<UINT>(static_cast<std::uint64_t>(code) & 0xFFFFFFFFu));
}
