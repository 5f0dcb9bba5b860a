/*
 * Tests the Start Menu shortcut helpers: quoting for a single-quoted PowerShell string, the
 * command that makes the shortcut, its path under APPDATA, running PowerShell to create it, and
 * deleting it. TempProfile and ScopedEnv redirect the user folders and environment. Creation runs
 * a fake PowerShell found first on PATH, which logs its arguments and can be told to fail.
 */
#include "shortcut.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fs.h"
#include "install_support.h"
#include "paths.h"

namespace vun {
namespace {

using namespace vun::testing;

TEST(Shortcut, PowerShellQuotingTable) {
  // Only the apostrophe and the typographic single quotes U+2018 to U+201B are doubled, because
  // any of them would end a PowerShell single-quoted string.
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"C:\\plain", L"C:\\plain"},
      {L"O'Brien", L"O''Brien"},
      {L"''", L"''''"},
      {L"a\u2018b\u2019c\u201Ad\u201Be", L"a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be"},
      {L"$env:x `n \"q\" \u201C", L"$env:x `n \"q\" \u201C"},  // literal in single quotes already
  };
  for (const auto& c : cases) EXPECT_EQ(powerShellQuoted(c.in), c.out) << utf8(c.in);
}

TEST(Shortcut, CommandText) {
  EXPECT_EQ(shortcutCommand(L"C:\\Users\\O'Neil\\Start\\VUN.lnk", L"C:\\Users\\O'Neil\\VUN\\vun.exe",
                            L"C:\\Users\\O'Neil\\VUN"),
            L"$ws = New-Object -ComObject WScript.Shell; $s = $ws.CreateShortcut('C:\\Users\\O''Neil\\Start\\VUN.lnk'); "
            L"$s.TargetPath = 'C:\\Users\\O''Neil\\VUN\\vun.exe'; $s.WorkingDirectory = 'C:\\Users\\O''Neil\\VUN'; "
            L"$s.Description = 'Quarn Package Manager'; $s.Save()");
}

TEST(Shortcut, PathNeedsAppData) {
  ScopedEnv unset(L"APPDATA", std::nullopt);
  auto p = startMenuShortcutPath();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), L"APPDATA missing");
  auto created = createStartMenuShortcut(L"C:\\x\\vun.exe");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), L"APPDATA missing");
  auto removed = removeStartMenuShortcut();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), L"APPDATA missing");

  // An empty APPDATA fails like an unset one; the next scope overrides this one until both end in
  // reverse order.
  ScopedEnv empty(L"APPDATA", L"");
  EXPECT_FALSE(startMenuShortcutPath());
  ScopedEnv set(L"APPDATA", L"C:\\Users\\Ann\\AppData\\Roaming");
  auto q = startMenuShortcutPath();
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, L"C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\VUN.lnk");
}

TEST(Shortcut, RunsPowerShellWithTheCommand) {
  // The apostrophe, typographic quote and accented letter in the hint end up in every path, so the
  // logged command shows them quoted and intact.
  TempProfile profile(L"O'Brien \u2019s é");
  std::wstring appData = profile.roaming;
  std::wstring log = profile.root + L"\\ps.log";
  ScopedEnv logEnv(L"VUN_FAKE_PS_LOG", log);
  ScopedEnv exitEnv(L"VUN_FAKE_PS_EXIT", std::nullopt);
  ScopedEnv pathEnv(L"PATH", fakePowerShellDir() + L";" + envValue(L"PATH"));

  std::wstring target = profile.installDir() + L"\\vun.exe";
  ASSERT_TRUE(createStartMenuShortcut(target));
  std::wstring shortcut = appData + L"\\Microsoft\\Windows\\Start Menu\\Programs\\VUN.lnk";
  EXPECT_TRUE(isFolder(appData + L"\\Microsoft\\Windows\\Start Menu\\Programs"));

  auto runs = recordedPowerShellRuns(log);
  ASSERT_EQ(runs.size(), 1u);
  auto args = runs[0];
  std::vector<std::wstring> want{L"-NoProfile", L"-NonInteractive", L"-WindowStyle", L"Hidden", L"-Command",
                                 shortcutCommand(shortcut, target, profile.installDir())};
  EXPECT_EQ(args, want);
  // The command as PowerShell reads it: apostrophes doubled inside the quoted paths.
  EXPECT_NE(args.back().find(L"O''Brien \u2019\u2019s é"), std::wstring::npos) << utf8(args.back());

  // A non-zero exit from the fake becomes an error carrying the status and the message it printed.
  ScopedEnv failing(L"VUN_FAKE_PS_EXIT", L"3");
  auto r = createStartMenuShortcut(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), L"exit status 3: fake powershell says no");
}

TEST(Shortcut, MissingPowerShellIsAnError) {
  TempProfile profile;
  ScopedEnv pathEnv(L"PATH", profile.home);
  // With PATH holding only an empty folder, PowerShell cannot be found and creation must fail.
  EXPECT_FALSE(createStartMenuShortcut(profile.installDir() + L"\\vun.exe"));
}

TEST(Shortcut, RemoveDeletesTheFile) {
  TempProfile profile;
  // Removal with no shortcut file present is reported as an error, not taken as done.
  EXPECT_FALSE(removeStartMenuShortcut()) << "no file is an error";
  std::wstring folder = profile.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs";
  ASSERT_TRUE(createDirectories(folder));
  writeZeros(folder + L"\\VUN.lnk", 10);
  EXPECT_TRUE(removeStartMenuShortcut());
  EXPECT_FALSE(exists(folder + L"\\VUN.lnk"));
}

}  // namespace
}  // namespace vun
