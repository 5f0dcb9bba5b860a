/*
 * Runs runSetup inside the test process, so the vun.exe it installs is the test binary itself. The
 * tests check the progress texts, the files, the HKCU Path value, the uninstall key and the
 * PowerShell runs logged to ps.log. The SetupRun fixture gives each test a temporary profile and
 * puts a PowerShell that records its runs first on PATH. It also collects every progress text in
 * said_ in order. Tests vary VUN_RUNTIME, LOCALAPPDATA, USERPROFILE and APPDATA to reach each
 * failure step; runSetup returns 0 on success and 1 on each failure shown.
 */
#include "setup.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fs.h"
#include "install_support.h"
#include "paths.h"
#include "addRemovePrograms.h"
#include "shortcut.h"

namespace vun {
namespace {

using namespace vun::testing;

// runSetup in this process: the executable it installs is the test binary itself.
class SetupRun : public ::testing::Test {
 protected:
  // A space, an apostrophe and a percent sign in the profile path exercise quoting in every path
  // setup passes on.
  TempProfile profile_{L"setup it's 50%"};
  SavedRegistryValue path_{HKEY_CURRENT_USER, L"Environment", L"Path"};
  DeletedKeyAfter key_{HKEY_CURRENT_USER, UNINSTALL_KEY};
  ScopedEnv log_{L"VUN_FAKE_PS_LOG", profile_.root + L"\\ps.log"};
  // Unset by default; ShortcutFailureIsNotFatal sets it to 1 to make the recorded PowerShell run
  // fail.
  ScopedEnv psExit_{L"VUN_FAKE_PS_EXIT", std::nullopt};
  // Puts the recording PowerShell ahead of every other PATH entry so setup finds it first.
  ScopedEnv searchPath_{L"PATH", fakePowerShellDir() + L";" + envValue(L"PATH")};
  std::vector<std::wstring> said_;
  // Each progress text is appended in order, so tests can compare the whole sequence of steps.
  ProgressFn progress_ = [this](const std::wstring& text) { said_.push_back(text); };

  std::wstring installedExe() const { return profile_.installDir() + L"\\vun.exe"; }
  static std::wstring runningExe() {
    auto p = currentExePath();
    // Falls back to an empty path when the running executable's path cannot be found.
    return p ? *p : L"";
  }
};

TEST_F(SetupRun, FromADownloadFolder) {
  // A runtime named by VUN_RUNTIME counts as installed; the unit build embeds none.
  ScopedEnv runtime(L"VUN_RUNTIME", requiredEnv(L"VUN_TEST_FAKE_RUNTIME"));
  ASSERT_TRUE(createDirectories(profile_.installDir()));
  // A .tmp left by an earlier run must be replaced and then removed, not block the copy.
  writeBytes(installedExe() + L".tmp", "left by an earlier failed run");
  // The existing Path is REG_EXPAND_SZ. Setup appends ";" and the folder, keeps the type, and
  // leaves %USERPROFILE% unexpanded.
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"%USERPROFILE%\\bin", REG_EXPAND_SZ);

  EXPECT_EQ(runSetup(true, progress_), 0);
  EXPECT_EQ(said_, (std::vector<std::wstring>{L"Preparing install…", L"Copying vun.exe…", L"Unpacking CLI…",
                                               L"Installing VUN runtime…", L"Updating PATH…",
                                               L"Creating Start Menu shortcut…", L"Registering Add/Remove Programs…",
                                               L"Install complete"}));
  // The installed vun.exe is the running binary byte for byte.
  EXPECT_EQ(readBytes(installedExe()), readBytes(runningExe()));
  EXPECT_FALSE(exists(installedExe() + L".tmp"));
  EXPECT_TRUE(exists(profile_.local + L"\\vun\\cli\\1.1.9\\vun.mjs"));
  auto path = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->kind, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(path->text, L"%USERPROFILE%\\bin;" + profile_.installDir());
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, UNINSTALL_KEY, L"UninstallString")->text,
            L"\"" + installedExe() + L"\" uninstall");
  auto runs = recordedPowerShellRuns(profile_.root + L"\\ps.log");
  // Exactly one PowerShell run, the one that creates the Start Menu shortcut.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].back(),
            shortcutCommand(profile_.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs\\VUN.lnk", installedExe(),
                            profile_.installDir()));
}

TEST_F(SetupRun, FromTheInstalledCopy) {
  ScopedEnv runtime(L"VUN_RUNTIME", requiredEnv(L"VUN_TEST_FAKE_RUNTIME"));
  // The installed vun.exe is this very file: a hard link to the running test binary.
  LinkedInstall install(L"setup-linked-");
  if (!install.linked()) GTEST_SKIP() << "no hard link beside the test binary";
  const std::wstring exe = install.exe();
  int result = runSetup(true, progress_);
  bool leftTemporary = exists(exe + L".tmp");
  EXPECT_EQ(result, 0);
  // There is no "Copying vun.exe…" step: setup is already running from the installed path, so
  // nothing is copied.
  EXPECT_EQ(said_, (std::vector<std::wstring>{L"Preparing install…", L"Unpacking CLI…", L"Installing VUN runtime…",
                                               L"Updating PATH…", L"Creating Start Menu shortcut…",
                                               L"Registering Add/Remove Programs…", L"Install complete"}));
  EXPECT_FALSE(leftTemporary);
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, UNINSTALL_KEY));
}

TEST_F(SetupRun, ShortcutFailureIsNotFatal) {
  ScopedEnv runtime(L"VUN_RUNTIME", requiredEnv(L"VUN_TEST_FAKE_RUNTIME"));
  // With APPDATA unset there is no Start Menu folder, so setup skips the shortcut without running
  // PowerShell and still completes.
  ScopedEnv appData(L"APPDATA", std::nullopt);
  EXPECT_EQ(runSetup(true, progress_), 0);
  ASSERT_FALSE(said_.empty());
  EXPECT_EQ(said_.back(), L"Install complete");
  EXPECT_TRUE(recordedPowerShellRuns(profile_.root + L"\\ps.log").empty());

  said_.clear();
  // Second round: PowerShell runs but exits 1, and setup still returns 0.
  ScopedEnv failing(L"VUN_FAKE_PS_EXIT", L"1");
  ScopedEnv appDataBack(L"APPDATA", profile_.roaming);
  EXPECT_EQ(runSetup(true, progress_), 0);
  EXPECT_EQ(said_.back(), L"Install complete");
  EXPECT_EQ(recordedPowerShellRuns(profile_.root + L"\\ps.log").size(), 1u);
}

TEST_F(SetupRun, WithoutARuntimeArchive) {
  ScopedEnv runtime(L"VUN_RUNTIME", std::nullopt);
  // Setup fails at the runtime step. vun.exe and the CLI, installed earlier, stay in place, but
  // the uninstall key, which is registered later, is never written.
  EXPECT_EQ(runSetup(true, progress_), 1);
  EXPECT_EQ(said_, (std::vector<std::wstring>{L"Preparing install…", L"Copying vun.exe…", L"Unpacking CLI…",
                                               L"Installing VUN runtime…", L"Could not install VUN runtime"}));
  EXPECT_TRUE(exists(installedExe()));
  EXPECT_TRUE(exists(profile_.local + L"\\vun\\cli\\1.1.9\\vun.mjs"));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, UNINSTALL_KEY));
}

TEST_F(SetupRun, InstalledCopyInUse) {
  ScopedEnv runtime(L"VUN_RUNTIME", requiredEnv(L"VUN_TEST_FAKE_RUNTIME"));
  ASSERT_TRUE(createDirectories(profile_.installDir()));
  writeBytes(installedExe(), "MZ older copy");
  // Shares only reading, so setup can neither replace nor delete the file while this handle is
  // open.
  HANDLE held = CreateFileW(installedExe().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  int r = runSetup(true, progress_);
  CloseHandle(held);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(said_.back(), L"Could not finalize vun.exe");
  EXPECT_EQ(readBytes(installedExe()), "MZ older copy");
  // The new copy stays at .tmp and the older installed copy is left unchanged.
  EXPECT_EQ(readBytes(installedExe() + L".tmp"), readBytes(runningExe()));
}

TEST_F(SetupRun, NoInstallFolder) {
  // An empty LOCALAPPDATA and no USERPROFILE leave no base folder, so setup stops after its first
  // message.
  ScopedEnv local(L"LOCALAPPDATA", L"");
  ScopedEnv home(L"USERPROFILE", std::nullopt);
  EXPECT_EQ(runSetup(true, progress_), 1);
  EXPECT_EQ(said_, (std::vector<std::wstring>{L"Preparing install…", L"Could not resolve install folder"}));
}

TEST_F(SetupRun, InstallFolderWithSemicolonIsRefused) {
  // Such a folder would split into two Path entries: every setup would add it again.
  ScopedEnv runtime(L"VUN_RUNTIME", requiredEnv(L"VUN_TEST_FAKE_RUNTIME"));
  // The install folder becomes local + "\Programs\VUN", and the ";" carries into it.
  const std::wstring local = profile_.root + L"\\Local;x";
  ScopedEnv localAppData(L"LOCALAPPDATA", local);
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"C:\\tools", REG_SZ);
  EXPECT_EQ(runSetup(true, progress_), 1);
  EXPECT_EQ(said_, (std::vector<std::wstring>{L"Preparing install…", L"install folder \"" + local +
                                               L"\\Programs\\VUN\" contains \";\" and cannot be added to Path: "
                                               L"set LOCALAPPDATA to a folder without \";\""}));
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path")->text, L"C:\\tools");
  // The refusal comes before any folder is created or Path is written.
  EXPECT_FALSE(exists(local));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, UNINSTALL_KEY));
}

TEST_F(SetupRun, EmptyLocalAppDataUsesTheHomeFolder) {
  ScopedEnv runtime(L"VUN_RUNTIME", requiredEnv(L"VUN_TEST_FAKE_RUNTIME"));
  ScopedEnv local(L"LOCALAPPDATA", L"");
  EXPECT_EQ(runSetup(true, progress_), 0);
  // An empty LOCALAPPDATA falls back to home + "\AppData\Local".
  EXPECT_TRUE(exists(profile_.home + L"\\AppData\\Local\\Programs\\VUN\\vun.exe"));
}

}  // namespace
}  // namespace vun
