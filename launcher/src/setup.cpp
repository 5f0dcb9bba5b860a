#include "setup.h"

#include <string>

#include "addRemovePrograms.h"
#include "fs.h"
#include "installLock.h"
#include "launch.h"
#include "paths.h"
#include "runtime.h"
#include "shortcut.h"
#include "userPath.h"

namespace vun {

namespace {

// Returns the failure text, or an empty text when the copy is in place.
std::wstring copySelf(bool quiet, const ProgressFn& progress, const std::wstring& running,
                      const std::wstring& target) {
  if (sameFile(running, target)) return {};
  say(quiet, progress, L"Copying vun.exe…");
  std::wstring temporary = target + L".tmp";
  // One system copy reads and writes: its failure, whichever side, is the write's.
  if (!copyFile(running, temporary, MODE_EXECUTABLE)) return L"Could not write vun.exe";
  // The copy would carry the download's mark of the web; the installed program is not a download.
  (void)deleteFile(temporary + L":Zone.Identifier");
  (void)deleteFile(target);  // may not exist; when in use the rename fails next
  if (!renameReplacing(temporary, target)) return L"Could not finalize vun.exe";
  return {};
}

}  // namespace

int runSetup(bool quiet, const ProgressFn& progress) {
  auto failed = [&](const std::wstring& text) {
    say(quiet, progress, text);
    return 1;
  };
  say(quiet, progress, L"Preparing install…");
  if (!installDirPath()) return failed(L"Could not resolve install folder");
  // Refused before anything is written: a folder that could not work, with what to fix.
  auto installDir = usableInstallDirPath();
  if (!installDir) return failed(installDir.error().text());
  // A second setup at the same time waits here, then finds everything in place.
  auto lock = lockInstall();
  if (!lock) return failed(lock.error().text());
  if (!createDirectories(*installDir, MODE_DIR)) return failed(L"Could not create install folder");
  auto started = currentExePath();
  if (!started) return failed(L"Could not locate this executable");
  auto running = resolvedPath(*started);
  if (!running) return failed(L"Could not resolve executable path");
  std::wstring target = joinPath(*installDir, L"vun.exe");
  if (std::wstring text = copySelf(quiet, progress, *running, target); !text.empty()) {
    say(quiet, progress, text);
    return 1;
  }

  say(quiet, progress, L"Unpacking CLI…");
  if (!ensureCLI()) return failed(L"Could not unpack CLI");
  say(quiet, progress, L"Installing VUN runtime…");
  if (!ensureRuntime(false)) return failed(L"Could not install VUN runtime");
  say(quiet, progress, L"Updating PATH…");
  if (!ensureUserPath(*installDir)) return failed(L"Could not update PATH");
  say(quiet, progress, L"Creating Start Menu shortcut…");
  (void)createStartMenuShortcut(target);  // a convenience: never fatal
  say(quiet, progress, L"Registering Add/Remove Programs…");
  if (!registerAddRemovePrograms(target, *installDir)) return failed(L"Could not register Add/Remove Programs");
  say(quiet, progress, L"Install complete");
  return 0;
}

}  // namespace vun
