/*
 * Checks the uninstaller in two layers. The pure helpers are covered first: percent escaping, the
 * exact text of the deferred-removal batch script, its encoding for a console code page, and its
 * nanosecond-stamped name. Then whole runUninstall calls run against a throwaway profile. Each
 * fixture run sets VUN_T before building the profile, saves the user's Path, and deletes the
 * Add/Remove Programs key afterwards, so runs leave the machine as found. Progress messages are
 * collected and compared exactly, including their order.
 */
#include "uninstall.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "install_support.h"
#include "paths.h"
#include "addRemovePrograms.h"

namespace vun {
namespace {

using namespace vun::testing;

// cmdLiteral doubles each "%" so cmd reads it literally: "100%" becomes "100%%" and "%%" becomes
// "%%%%". Other cmd specials stay as they are because the script always quotes the path.
TEST(UninstallScript, CmdLiteralTable) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"C:\\Users\\Ann", L"C:\\Users\\Ann"},
      {L"C:\\Users\\100%", L"C:\\Users\\100%%"},
      {L"C:\\%USERNAME%\\x", L"C:\\%%USERNAME%%\\x"},
      {L"%%", L"%%%%"},
      {L"a&b^c!d'e é", L"a&b^c!d'e é"},  // literal inside double quotes already
  };
  for (const auto& c : cases) EXPECT_EQ(cmdLiteral(c.in), c.out) << utf8(c.in);
}

TEST(UninstallScript, Text) {
  std::wstring dir = L"C:\\Users\\Jo %USERNAME%\\AppData\\Local\\Programs\\VUN";
  std::wstring q = L"\"C:\\Users\\Jo %%USERNAME%%\\AppData\\Local\\Programs\\VUN\"";
  // The script waits 2 s, then tries rmdir. Before each retry it bumps vun_tries and gives up when
  // it reaches 30, pausing with ping -n 3 in between. That makes 1 initial + 29 looped rmdir
  // attempts, after which the script deletes itself.
  std::wstring want = L"@echo off\r\n"
                      L"timeout /t 2 /nobreak >nul\r\n"
                      L"rmdir /s /q " + q + L"\r\n"
                      L"set vun_tries=0\r\n"
                      L":retry\r\n"
                      L"if not exist " + q + L" goto done\r\n"
                      L"set /a vun_tries+=1\r\n"
                      L"if %vun_tries% geq 30 goto done\r\n"
                      L"\"%SystemRoot%\\System32\\ping.exe\" -n 3 127.0.0.1 >nul\r\n"
                      L"rmdir /s /q " + q + L"\r\n"
                      L"goto retry\r\n"
                      L":done\r\n"
                      L"del /f /q \"%~f0\"\r\n";
  EXPECT_EQ(uninstallScript(dir), want);

  // With the second argument true, "chcp 65001" goes right after the pause, so cmd reads the rest
  // of the script as UTF-8.
  std::wstring utf8Script = uninstallScript(dir, true);
  EXPECT_TRUE(utf8Script.starts_with(L"@echo off\r\ntimeout /t 2 /nobreak >nul\r\nchcp 65001 >nul\r\nrmdir /s /q " + q));
  EXPECT_TRUE(utf8Script.ends_with(L"\r\ndel /f /q \"%~f0\"\r\n"));
}

TEST(UninstallScript, EncodingTable) {
  struct Case {
    std::wstring text;
    UINT codePage;
    std::optional<std::string> bytes;
  } cases[] = {
      {L"rmdir \"C:\\a\"", 437, std::string("rmdir \"C:\\a\"")},
      {L"J\u00fcrgen \u00e9", 437, std::string("J\x81rgen \x82")},
      {L"J\u00fcrgen \u00e9", 1252, std::string("J\xfcrgen \xe9")},
      {L"\u65e5\u672c", 437, std::nullopt},
      {L"\u0141ukasz", 437, std::nullopt},  // no best-fit "L"
      {L"\u65e5 \u00e9", CP_UTF8, std::string("\xe6\x97\xa5 \xc3\xa9")},
  };
  // encodeForCmd gives nullopt when a character has no exact byte in the code page. The same "ü"
  // maps to 0x81 under 437 but to 0xfc under 1252.
  for (const auto& c : cases) EXPECT_EQ(encodeForCmd(c.text, c.codePage), c.bytes) << utf8(c.text);
}

TEST(UninstallScript, NameCarriesNanoseconds) {
  std::wstring name = uninstallScriptName();
  std::wsmatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::wregex(L"vun-uninstall-([0-9]+)\\.cmd"))) << utf8(name);
  long long ns = std::stoll(m[1].str());
  long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The digits must be nanoseconds since the system_clock epoch, within 60 s (60·10⁹ ns) of now.
  EXPECT_LT(std::llabs(now - ns), 60LL * 1000 * 1000 * 1000);
}

// A profile whose path holds blanks, an apostrophe, a "%" variable reference and
// non-ASCII letters. VUN_T is set, so a script that let cmd expand it would name the
// decoy profile beside it instead.
class UninstallRun : public ::testing::Test {
 protected:
  // Members are built in declaration order, so VUN_T already holds "decoy" when the profile folder
  // is made.
  explicit UninstallRun(const wchar_t* profileHint = L"Jo's %VUN_T% \u00e9t\u00e9") : profile_(profileHint) {}
  ScopedEnv variable_{L"VUN_T", L"decoy"};
  TempProfile profile_;
  SavedRegistryValue path_{HKEY_CURRENT_USER, L"Environment", L"Path"};
  DeletedKeyAfter key_{HKEY_CURRENT_USER, UNINSTALL_KEY};
  std::vector<std::wstring> said_;
  // Records every progress text so tests can compare the whole sequence.
  ProgressFn progress_ = [this](const std::wstring& text) { said_.push_back(text); };

  std::wstring decoyRoot() const {
    std::wstring root = profile_.root;
    // Swaps the 7-character "%VUN_T%" for "decoy", giving the folder cmd would reach if it
    // expanded the reference. Only called when the root contains it.
    root.replace(root.find(L"%VUN_T%"), 7, L"decoy");
    return root;
  }
  std::wstring shortcut() const { return profile_.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs\\VUN.lnk"; }

  void install() {
    std::wstring dir = profile_.installDir();
    ASSERT_TRUE(createDirectories(dir + L"\\runtime"));
    writeBytes(dir + L"\\vun.exe", "MZ installed");
    writeBytes(dir + L"\\runtime\\vun-runtime.exe", "MZ runtime");
    ASSERT_TRUE(createDirectories(profile_.local + L"\\vun\\cli\\1.1.9"));
    writeBytes(profile_.local + L"\\vun\\cli\\1.1.9\\vun.mjs", "bundle");
    ASSERT_TRUE(createDirectories(parentPath(shortcut())));
    writeBytes(shortcut(), "lnk");
    // The install dir sits between entries with stray blanks. After uninstalling, Path must read
    // "C:\keep;C:\also": the install dir is removed, the blanks are trimmed, and the REG_EXPAND_SZ
    // kind is kept.
    writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"C:\\keep;" + dir + L"; C:\\also ", REG_EXPAND_SZ);
    ASSERT_TRUE(registerAddRemovePrograms(dir + L"\\vun.exe", dir));
  }

  void removesEverythingAndTheFolderLater();

};

// The same run for a profile path without a "%" reference.
class UninstallRunPlain : public UninstallRun {
 protected:
  UninstallRunPlain() : UninstallRun(L"Jo's \u00e9t\u00e9") {}
};

void UninstallRun::removesEverythingAndTheFolderLater() {
  const bool percent = profile_.root.find(L'%') != std::wstring::npos;
  install();
  // Under a "%" root the decoy is the expanded twin of the install folder; otherwise it is a plain
  // sibling folder.
  std::wstring decoy = percent ? decoyRoot() + L"\\Local\\Programs\\VUN" : profile_.root + L"\\decoy";
  ASSERT_TRUE(createDirectories(decoy));
  writeBytes(decoy + L"\\vun.exe", "someone else's");

  // The launcher stays alive past the script's pause (its message box): hold vun.exe
  // open, undeletable, for several seconds.
  std::wstring exe = profile_.installDir() + L"\\vun.exe";
  // Sharing read only forbids delete, so every rmdir in the script fails until this handle closes.
  // This exercises the retry loop.
  HANDLE held = CreateFileW(exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  EXPECT_EQ(runUninstall(true, progress_), 0);
  EXPECT_EQ(said_, (std::vector<std::wstring>{L"Removing PATH, shortcuts, and registry…", L"Uninstall complete"}));

  auto path = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->text, L"C:\\keep;C:\\also");
  EXPECT_EQ(path->kind, DWORD(REG_EXPAND_SZ));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, UNINSTALL_KEY));
  EXPECT_FALSE(exists(shortcut()));
  EXPECT_FALSE(exists(profile_.local + L"\\vun"));

  // Five seconds outlasts the script's 2 s pause, so vun.exe surviving proves the removal is
  // deferred rather than done in-process.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_TRUE(exists(exe)) << "still held open";
  CloseHandle(held);

  // Only the install folder goes: the decoy and the parent Programs folder must remain.
  EXPECT_TRUE(waitGone(profile_.installDir(), 45));
  EXPECT_TRUE(exists(decoy + L"\\vun.exe"));
  EXPECT_TRUE(exists(profile_.local + L"\\Programs"));
  // The script deletes itself. Wine's cmd expands "%" references once more in what
  // %~f0 yields (Windows does not), so under a "%" path it misses there.
  if (percent) {
    (void)removeAll(decoyRoot());
    return;
  }
  // Polls up to 20 × 250 ms = 5 s for the script to delete itself.
  for (int i = 0; i < 20; ++i) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((profile_.temp + L"\\vun-uninstall-*.cmd").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) break;
    FindClose(find);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((profile_.temp + L"\\vun-uninstall-*.cmd").c_str(), &data);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "script left behind";
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

TEST_F(UninstallRun, RemovesEverythingAndTheFolderLater) { removesEverythingAndTheFolderLater(); }
TEST_F(UninstallRunPlain, RemovesEverythingAndTheFolderLater) { removesEverythingAndTheFolderLater(); }

// With no install folder, only the Add/Remove Programs key and the shortcut are removed. The Path
// entry and vun\cli stay as they were.
TEST_F(UninstallRun, NothingInstalledCleansLeftoversOnly) {
  std::wstring dir = profile_.installDir();
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"C:\\keep;" + dir, REG_SZ);
  ASSERT_TRUE(registerAddRemovePrograms(dir + L"\\vun.exe", dir));
  ASSERT_TRUE(createDirectories(parentPath(shortcut())));
  writeBytes(shortcut(), "lnk");
  ASSERT_TRUE(createDirectories(profile_.local + L"\\vun\\cli"));

  EXPECT_EQ(runUninstall(true, progress_), 0);
  EXPECT_EQ(said_, std::vector<std::wstring>{L"No VUN install found"});
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, UNINSTALL_KEY));
  EXPECT_FALSE(exists(shortcut()));
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path")->text, L"C:\\keep;" + dir);
  EXPECT_TRUE(exists(profile_.local + L"\\vun\\cli"));
}

// With TMP and TEMP pointing at a missing folder, the script cannot be written. runUninstall
// returns 1 only after the registry, Path and CLI removals have already happened, so vun.exe is
// left in place.
TEST_F(UninstallRun, UnwritableTempFolderFailsAfterTheRemovals) {
  install();
  ScopedEnv tmp(L"TMP", profile_.root + L"\\no such folder");
  ScopedEnv temp(L"TEMP", profile_.root + L"\\no such folder");
  EXPECT_EQ(runUninstall(true, progress_), 1);
  EXPECT_EQ(said_, (std::vector<std::wstring>{L"Removing PATH, shortcuts, and registry…",
                                               L"Could not schedule folder removal"}));
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path")->text, L"C:\\keep;C:\\also");
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, UNINSTALL_KEY));
  EXPECT_FALSE(exists(profile_.local + L"\\vun"));
  EXPECT_TRUE(exists(profile_.installDir() + L"\\vun.exe"));
}

// With LOCALAPPDATA empty and USERPROFILE unset, no install folder can be derived. The run returns
// 1 with a single message and nothing else.
TEST_F(UninstallRun, NoInstallFolderAtAll) {
  ScopedEnv local(L"LOCALAPPDATA", L"");
  ScopedEnv home(L"USERPROFILE", std::nullopt);
  EXPECT_EQ(runUninstall(true, progress_), 1);
  EXPECT_EQ(said_, std::vector<std::wstring>{L"Could not resolve install folder"});
}

}  // namespace
}  // namespace vun
