// The real vun.exe (test build with a small embedded runtime archive) installed from a
// download folder, refreshed from its installed copy, and uninstalled.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "install_support.h"

namespace vun {
namespace {

using namespace vun::testing;


std::wstring doubledApostrophes(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    out.push_back(c);
    if (c == L'\'') out.push_back(c);
  }
  return out;
}

std::uint64_t fileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::uint64_t writeTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}


// The profile path holds blanks, an apostrophe, a "%" reference to a variable that is
// set (a script that let cmd expand it would work on the decoy profile) and non-ASCII
// letters.
class InstallEndToEnd : public ::testing::Test {
 protected:
  ScopedEnv variable_{L"VUN_T", L"decoy"};
  // The profile root holds "%VUN_T%" literally. variable_ is declared first, so the variable is
  // already set when this folder is named and when every later run starts.
  TempProfile profile_{L"J\u00fcrgen O'Neil %VUN_T% \u00e9"};
  // Setup and uninstall rewrite the user's Path. The test writes it too, so the value as it was is
  // put back when the fixture ends.
  SavedRegistryValue path_{HKEY_CURRENT_USER, L"Environment", L"Path"};
  // Removes the Add/Remove Programs entry before and after each test, so no test starts with an
  // entry an earlier one left behind.
  DeletedKeyAfter key_{HKEY_CURRENT_USER, UNINSTALL};
  // psLog_ is built from profile_, which is declared above it; members are initialized in
  // declaration order.
  std::wstring psLog_ = profile_.root + L"\\ps.log";
  // The fake powershell folder comes first on PATH, so the installer's shortcut step runs the fake
  // and logs to psLog_. Without this, the real powershell would run and nothing would be recorded.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> env_{
      {L"PATH", fakePowerShellDir() + L";" + envValue(L"PATH")},
      {L"VUN_FAKE_PS_LOG", psLog_},
      {L"VUN_FAKE_PS_EXIT", std::nullopt},
      {L"VUN_RUNTIME", std::nullopt},
  };

  std::wstring installDir() const { return profile_.installDir(); }
  std::wstring installedExe() const { return installDir() + L"\\vun.exe"; }
  std::wstring shortcut() const { return profile_.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs\\VUN.lnk"; }
  // Gives the profile root with "%VUN_T%" (7 characters) replaced by "decoy". For example
  // "...O'Neil %VUN_T% é" becomes "...O'Neil decoy é", which is where a path expanded by cmd would
  // land.
  std::wstring decoyRoot() const {
    std::wstring root = profile_.root;
    root.replace(root.find(L"%VUN_T%"), 7, L"decoy");
    return root;
  }
  // Every run in the fixture gets the same env_ and profile_.home.
  RunResult run(const std::wstring& exe, const std::vector<std::wstring>& args) {
    return runProgram(exe, args, env_, profile_.home);
  }
  // Gives the exact -Command text the fake powershell must log. Each path sits in single quotes
  // with its apostrophes doubled, so O'Neil appears as O''Neil.
  std::wstring expectedShortcutCommand() const {
    return L"$ws = New-Object -ComObject WScript.Shell; $s = $ws.CreateShortcut('" + doubledApostrophes(shortcut()) +
           L"'); $s.TargetPath = '" + doubledApostrophes(installedExe()) + L"'; $s.WorkingDirectory = '" +
           doubledApostrophes(installDir()) + L"'; $s.Description = 'Quarn Package Manager'; $s.Save()";
  }

  // Runs install, refresh from the installed copy, and uninstall, with Path stored as the given
  // registry kind.
  void setupRefreshAndUninstall(DWORD kind);
};

void InstallEndToEnd::setupRefreshAndUninstall(DWORD kind) {
  // The REG_EXPAND_SZ value keeps an unexpanded %USERPROFILE% that must survive. The REG_SZ value
  // ends in ";", which must not leave an empty entry once the install folder is appended.
  const std::wstring before = kind == REG_EXPAND_SZ ? L"%USERPROFILE%\\bin;C:\\tools" : L"C:\\tools;";
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", before, kind);

  std::wstring downloads = profile_.home + L"\\Downloads";
  CreateDirectoryW(downloads.c_str(), nullptr);
  std::wstring downloaded = downloads + L"\\vun.exe";
  // Setup is started from Downloads, a folder other than the install folder, so this run must copy
  // itself into place.
  ASSERT_TRUE(CopyFileW(requiredEnv(L"VUN_TEST_EXE").c_str(), downloaded.c_str(), FALSE));

  // 1. Quiet setup from the download folder.
  RunResult r = run(downloaded, {L"/S"});
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // The installed exe must be a byte copy of the download, with no ".tmp" left from the copy.
  EXPECT_EQ(readBytes(installedExe()), readBytes(downloaded));
  EXPECT_FALSE(exists(installedExe() + L".tmp"));
  std::wstring runtime = installDir() + L"\\runtime";
  // The embedded runtime is unpacked with its version marker, bun.exe beside it, and no archive
  // left over.
  EXPECT_EQ(readBytes(runtime + L"\\version"), "1.3.12\n");
  EXPECT_TRUE(exists(runtime + L"\\vun-runtime.exe"));
  EXPECT_TRUE(exists(runtime + L"\\bun.exe"));
  EXPECT_FALSE(exists(runtime + L"\\runtime.zip"));
  EXPECT_FALSE(readBytes(profile_.local + L"\\vun\\cli\\1.1.9\\vun.mjs").empty());

  auto path = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->kind, kind);
  // Worked case: "C:\tools;" trims to "C:\tools", so Path must read "C:\tools;<installDir>" with
  // one separator.
  std::wstring trimmedBefore = before.back() == L';' ? before.substr(0, before.size() - 1) : before;
  EXPECT_EQ(path->text, trimmedBefore + L";" + installDir());

  // Reads a value under the uninstall key and expects REG_SZ. A missing value yields an empty
  // string, so the comparisons below fail without stopping the test.
  auto sz = [&](const wchar_t* name) {
    auto v = readRegistry(HKEY_CURRENT_USER, UNINSTALL, name);
    EXPECT_TRUE(v) << utf8(name);
    if (v) {
      EXPECT_EQ(v->kind, DWORD(REG_SZ)) << utf8(name);
    }
    return v ? v->text : L"";
  };
  // The exe path has blanks, so the uninstall commands must quote it.
  std::wstring quotedExe = L"\"" + installedExe() + L"\"";
  EXPECT_EQ(sz(L"DisplayName"), L"VUN - Quarn Package Manager");
  EXPECT_EQ(sz(L"Publisher"), L"Quarn-IT");
  EXPECT_EQ(sz(L"DisplayVersion"), L"1.1.9");
  EXPECT_EQ(sz(L"DisplayIcon"), installedExe());
  EXPECT_EQ(sz(L"InstallLocation"), installDir());
  EXPECT_EQ(sz(L"UninstallString"), quotedExe + L" uninstall");
  EXPECT_EQ(sz(L"QuietUninstallString"), quotedExe + L" uninstall /S");
  EXPECT_TRUE(sz(L"URLInfoAbout").starts_with(L"http"));
  EXPECT_EQ(sz(L"HelpLink"), sz(L"URLInfoAbout"));
  EXPECT_EQ(sz(L"InstallSource"), installedExe());
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL, L"NoModify"), 1u);
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL, L"NoRepair"), 1u);
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL, L"VersionMajor"), 1u);
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL, L"VersionMinor"), 1u);
  // vun.exe, the runtime and its shim (a link: counted twice, as the walk sees two entries), the
  // marker and the size record.
  std::uint64_t bytes = fileSize(installedExe()) + fileSize(runtime + L"\\vun-runtime.exe") +
                        fileSize(runtime + L"\\bun.exe") + 7 + fileSize(runtime + L"\\vun-runtime.size");
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL, L"EstimatedSize"), std::uint32_t(bytes / 1024));

  // Exactly one powershell run so far, the shortcut creation, with these switches in this order.
  auto runs = recordedPowerShellRuns(psLog_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::wstring>{L"-NoProfile", L"-NonInteractive", L"-WindowStyle", L"Hidden",
                                                 L"-Command", expectedShortcutCommand()}));

  // 2. Setup again from the installed copy: no copy, the entry rewritten, Path untouched.
  writeRegistry(HKEY_CURRENT_USER, UNINSTALL, L"DisplayVersion", L"0.0.1", REG_SZ);
  // The write time is taken first, and the 50 ms pause lets a rewrite of the running exe show as a
  // later time.
  std::uint64_t installedAt = writeTime(installedExe());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r = run(installedExe(), {L"setup", L"/S"});
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_EQ(writeTime(installedExe()), installedAt) << "the running copy was rewritten";
  EXPECT_FALSE(exists(installedExe() + L".tmp"));
  // DisplayVersion was set to 0.0.1 just before, so reading 1.1.9 proves the entry was written
  // again.
  EXPECT_EQ(sz(L"DisplayVersion"), L"1.1.9");
  // Path is unchanged: the install folder is not appended a second time.
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path")->text, trimmedBefore + L";" + installDir());
  // The refresh runs powershell once more to make the shortcut again.
  EXPECT_EQ(recordedPowerShellRuns(psLog_).size(), 2u);

  // 3. Quiet uninstall: registry, shortcut and cache at once, the folder once the script ran.
  std::wstring decoy = decoyRoot() + L"\\Local\\Programs\\VUN";
  ASSERT_TRUE(createDirectories(decoy));
  writeBytes(decoy + L"\\vun.exe", "another profile's install");
  ASSERT_TRUE(createDirectories(profile_.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs"));
  writeBytes(shortcut(), "shortcut");

  r = run(installedExe(), {L"uninstall", L"/S"});
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  path = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->kind, kind);
  // The install folder is taken back out of Path, and the rest keeps its text and registry kind.
  EXPECT_EQ(path->text, trimmedBefore);
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, UNINSTALL));
  EXPECT_FALSE(exists(shortcut()));
  EXPECT_FALSE(exists(profile_.local + L"\\vun"));
  // The folder goes only after the script has run, so the check polls for up to 60 seconds.
  EXPECT_TRUE(waitGone(installDir(), 60)) << "install folder still there";
  EXPECT_TRUE(exists(decoy + L"\\vun.exe"));
  // Only the VUN folder is removed; its parent "Programs" stays.
  EXPECT_TRUE(exists(profile_.local + L"\\Programs"));

  // Nothing left to remove: still success.
  std::wstring again = downloads + L"\\vun.exe";
  // Run from the downloaded copy after everything is removed, uninstall still exits with 0.
  r = run(again, {L"uninstall", L"/S"});
  EXPECT_EQ(r.exitCode, 0u);

  (void)removeAll(decoyRoot());
}

TEST_F(InstallEndToEnd, SetupsStartedAtOnceAllSucceed) {
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"C:\\tools", REG_SZ);
  const std::wstring downloads = profile_.home + L"\\Downloads";
  ASSERT_TRUE(createDirectories(downloads));
  const std::wstring downloaded = downloads + L"\\vun.exe";
  ASSERT_TRUE(CopyFileW(requiredEnv(L"VUN_TEST_EXE").c_str(), downloaded.c_str(), FALSE));
  // Setup started twice, or more often (a double click, a script): each one ends with success.
  std::vector<std::unique_ptr<StartedProgram>> setups;
  // All four setups are started before any is waited for, so they overlap.
  for (int i = 0; i < 4; ++i)
    setups.push_back(std::make_unique<StartedProgram>(downloaded, std::vector<std::wstring>{L"/S"}, env_, profile_.home));
  for (auto& setup : setups) {
    RunResult r = setup->finish(60000);
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  }
  EXPECT_EQ(readBytes(installedExe()), readBytes(downloaded));
  EXPECT_FALSE(exists(installedExe() + L".tmp"));
  // The unpacked runtime must equal the fake runtime built for the tests.
  EXPECT_EQ(readBytes(installDir() + L"\\runtime\\vun-runtime.exe"), readBytes(requiredEnv(L"VUN_TEST_FAKE_RUNTIME")));
  // After four overlapping setups, the install folder appears in Path once.
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path")->text, L"C:\\tools;" + installDir());
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, UNINSTALL, L"InstallLocation")->text, installDir());
}

TEST_F(InstallEndToEnd, SetupRepairsADamagedRuntime) {
  const std::wstring downloads = profile_.home + L"\\Downloads";
  ASSERT_TRUE(createDirectories(downloads));
  const std::wstring downloaded = downloads + L"\\vun.exe";
  ASSERT_TRUE(CopyFileW(requiredEnv(L"VUN_TEST_EXE").c_str(), downloaded.c_str(), FALSE));
  ASSERT_EQ(run(downloaded, {L"/S"}).exitCode, 0u);
  const std::wstring binary = installDir() + L"\\runtime\\vun-runtime.exe";
  const std::string good = readBytes(requiredEnv(L"VUN_TEST_FAKE_RUNTIME"));
  ASSERT_EQ(readBytes(binary), good);
  // The runtime is cut to a third while the version marker is kept, so setup must check more than
  // the marker to find the damage.
  writeBytes(binary, good.substr(0, good.size() / 3));  // the marker stays as it was
  RunResult r = run(installedExe(), {L"setup", L"/S"});
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_TRUE(readBytes(binary) == good) << "the runtime was not repaired";
  // After the repair, bun.exe is the same file as the runtime again.
  EXPECT_TRUE(sameFile(binary, installDir() + L"\\runtime\\bun.exe"));
}

TEST_F(InstallEndToEnd, UnusableInstallFoldersAreRefusedBeforeAnythingIsWritten) {
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"C:\\tools", REG_SZ);
  const std::wstring downloads = profile_.home + L"\\Downloads";
  ASSERT_TRUE(createDirectories(downloads));
  const std::wstring downloaded = downloads + L"\\vun.exe";
  ASSERT_TRUE(CopyFileW(requiredEnv(L"VUN_TEST_EXE").c_str(), downloaded.c_str(), FALSE));
  // The total length is root.size() + 1 + (208 - root.size() - 14), which is 195 characters for
  // any root.
  const std::wstring tooLong = profile_.root + L"\\" + std::wstring(208 - profile_.root.size() - 14, L'l');
  struct Row {
    std::optional<std::wstring> local, home;
    std::wstring mustNotExist;
  };
  // The cases are a relative LOCALAPPDATA, an empty LOCALAPPDATA with a relative USERPROFILE, a
  // LOCALAPPDATA holding ";" (which would split Path), and one too long. mustNotExist is where
  // each bad value would lead to something being written.
  const Row rows[] = {
      {L"rel\\appdata", profile_.home, profile_.home + L"\\rel"},
      {L"", L"relhome", profile_.home + L"\\relhome"},
      {profile_.root + L"\\Local;x", profile_.home, profile_.root + L"\\Local;x"},
      {tooLong, profile_.home, tooLong},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(utf8(row.local.value_or(L"")) + " " + utf8(row.home.value_or(L"")));
    auto env = env_;
    env.emplace_back(L"LOCALAPPDATA", row.local);
    env.emplace_back(L"USERPROFILE", row.home);
    for (const wchar_t* mode : {L"/S", L"uninstall"}) {
      // The mode comes first and then /S, so setup gets "/S /S" and uninstall gets "uninstall /S".
      // Both must exit with 1 and leave Path, the key and the folder untouched.
      RunResult r = runProgram(downloaded, {mode, L"/S"}, env, profile_.home);
      EXPECT_EQ(r.exitCode, 1u) << utf8(mode);
      EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path")->text, L"C:\\tools");
      EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, UNINSTALL));
      EXPECT_FALSE(exists(row.mustNotExist));
    }
  }
  // A refused folder must stop the run before the shortcut step ever starts powershell.
  EXPECT_TRUE(recordedPowerShellRuns(psLog_).empty());
}

// Both Path kinds go through the same sequence.
TEST_F(InstallEndToEnd, PlainStringPath) { setupRefreshAndUninstall(REG_SZ); }
TEST_F(InstallEndToEnd, ExpandableStringPath) { setupRefreshAndUninstall(REG_EXPAND_SZ); }

}  // namespace
}  // namespace vun
