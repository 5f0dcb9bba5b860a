/*
 * Unit tests for the path helpers and for how the install, runtime and CLI cache folders are
 * derived from LOCALAPPDATA, USERPROFILE and TMP. ScopedEnv sets or unsets one variable for a
 * block. Each check inside that block sees the changed environment, and later blocks see it
 * restored. The refusal tests check that the install and runtime lookups return the same error
 * text, naming the variable the user should change.
 */
#include <gtest/gtest.h>

#include "fs.h"
#include "paths.h"
#include "testing.h"
#include "text.h"

namespace vun {
namespace {

using testing::ScopedEnv;
using testing::TempProfile;
using testing::utf8;

TEST(CleanPath, CleansLexically) {
  // Cleaning is purely lexical. An empty path becomes ".", and a bare drive becomes "C:.". A ".."
  // above an absolute root is dropped, but on a relative path it is kept. Slashes become
  // backslashes, and repeated or trailing separators are removed except on a root.
  const std::pair<std::wstring, std::wstring> rows[] = {
      {L"", L"."},
      {L".", L"."},
      {L"a/b", L"a\\b"},
      {L"a//b\\\\c", L"a\\b\\c"},
      {L"a\\.\\b\\", L"a\\b"},
      {L"a\\b\\..\\c", L"a\\c"},
      {L"..\\a", L"..\\a"},
      {L"a\\..\\..\\b", L"..\\b"},
      {L"C:\\", L"C:\\"},
      {L"C:/", L"C:\\"},
      {L"C:\\..\\x", L"C:\\x"},
      {L"C:\\Users\\me\\", L"C:\\Users\\me"},
      {L"C:", L"C:."},
      {L"C:a\\..", L"C:."},
      {L"\\", L"\\"},
      {L"\\\\server\\share\\x\\..\\y", L"\\\\server\\share\\y"},
      {L"C:\\a\\.\\b\\..\\..\\..", L"C:\\"},
      {L"C:\\VUN\\runtime\\\\", L"C:\\VUN\\runtime"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(utf8(cleanPath(in)), utf8(want)) << "input " << utf8(in);
}

TEST(JoinPath, JoinsAndSplits) {
  // Joining cleans the result, so ".." in the added part can climb above the base, as "C:\x" plus
  // "..\..\y" giving "C:\y".
  EXPECT_EQ(utf8(joinPath(L"C:\\x", L"Programs", L"VUN")), "C:\\x\\Programs\\VUN");
  EXPECT_EQ(utf8(joinPath(L"C:\\x\\", L"a/b/../c.txt")), "C:\\x\\a\\c.txt");
  EXPECT_EQ(utf8(joinPath(L"C:\\x", L"..\\..\\y")), "C:\\y");
  EXPECT_EQ(utf8(parentPath(L"C:\\r\\vun-runtime.exe")), "C:\\r");
  EXPECT_EQ(utf8(parentPath(L"C:\\vun.exe")), "C:\\");
  // The parent of a root-level file keeps the root's backslash. A bare name has "." as its parent.
  EXPECT_EQ(utf8(parentPath(L"bun.exe")), ".");
  EXPECT_EQ(utf8(baseName(L"a/b\\bun.exe")), "bun.exe");
  // A path ending in a separator has an empty base name.
  EXPECT_EQ(utf8(baseName(L"a/b/")), "");
}

TEST(InstallLayout, FollowsTheEnvironment) {
  {
    ScopedEnv local(L"LOCALAPPDATA", L"C:\\Users\\Zoë O'Neil\\AppData\\Local");
    EXPECT_EQ(utf8(*installDirPath()), utf8(L"C:\\Users\\Zoë O'Neil\\AppData\\Local\\Programs\\VUN"));
    EXPECT_EQ(utf8(*runtimeDirPath()), utf8(L"C:\\Users\\Zoë O'Neil\\AppData\\Local\\Programs\\VUN\\runtime"));
    EXPECT_EQ(utf8(*cliCacheRoot()), utf8(L"C:\\Users\\Zoë O'Neil\\AppData\\Local\\vun"));
  }
  // An empty LOCALAPPDATA is treated the same as an unset one.
  for (std::optional<std::wstring> local : {std::optional<std::wstring>(L""), std::optional<std::wstring>()}) {
    ScopedEnv l(L"LOCALAPPDATA", local);
    {
      ScopedEnv home(L"USERPROFILE", L"D:\\home\\u");
      // With no usable LOCALAPPDATA, the install folder falls back to USERPROFILE\AppData\Local,
      // while the CLI cache goes under TMP instead.
      EXPECT_EQ(utf8(*installDirPath()), "D:\\home\\u\\AppData\\Local\\Programs\\VUN");
      ScopedEnv tmp(L"TMP", L"D:\\tmp\\t");
      EXPECT_EQ(utf8(*cliCacheRoot()), "D:\\tmp\\t\\vun");
    }
    ScopedEnv home(L"USERPROFILE", std::nullopt);
    auto dir = installDirPath();
    // Without LOCALAPPDATA or USERPROFILE there is no install folder, and so no runtime folder
    // either.
    ASSERT_FALSE(dir);
    EXPECT_FALSE(runtimeDirPath());
  }
}

TEST(InstallLayout, UnusableFoldersAreRefusedWithTheVariableToFix) {
  // A base folder of exactly the longest length that works, and one character more.
  const std::wstring suffix = L"\\Programs\\VUN";
  // The suffix is 13 characters and "C:\" is 3, so this base plus the suffix is exactly
  // MAX_INSTALL_DIR_LENGTH.
  const std::wstring longest = L"C:\\" + std::wstring(MAX_INSTALL_DIR_LENGTH - 3 - suffix.size(), L'a');
  ASSERT_EQ(longest.size() + suffix.size(), 207u);  // MAX_PATH less the deepest path below it and a folder's room
  ScopedEnv tmp(L"TMP", L"D:\\tmp");
  struct Row {
    std::optional<std::wstring> local, home;
    std::string error;  // empty: accepted
    bool cacheRefused = false;
  };
  // "C:appdata" is drive-relative and "\Users..." is rooted with no drive, so both count as not
  // full paths. A UNC share is accepted. Errors name USERPROFILE only when that variable supplied
  // the base.
  const Row rows[] = {
      {L"rel\\appdata", L"C:\\Users\\u",
       "LOCALAPPDATA is \"rel\\appdata\", not a full path: set LOCALAPPDATA to a full path such as "
       "C:\\Users\\<name>\\AppData\\Local",
       true},
      {L"C:appdata", std::nullopt,
       "LOCALAPPDATA is \"C:appdata\", not a full path: set LOCALAPPDATA to a full path such as "
       "C:\\Users\\<name>\\AppData\\Local",
       true},
      {L"\\Users\\u\\AppData\\Local", std::nullopt,
       "LOCALAPPDATA is \"\\Users\\u\\AppData\\Local\", not a full path: set LOCALAPPDATA to a full path such as "
       "C:\\Users\\<name>\\AppData\\Local",
       true},
      {L"", L"home\\u",
       "USERPROFILE is \"home\\u\", not a full path: set USERPROFILE to a full path such as C:\\Users\\<name>"},
      {L"C:\\Users\\a;b\\AppData\\Local", std::nullopt,
       "install folder \"C:\\Users\\a;b\\AppData\\Local\\Programs\\VUN\" contains \";\" and cannot be added to Path: "
       "set LOCALAPPDATA to a folder without \";\""},
      {std::nullopt, L"D:\\x;y",
       "install folder \"D:\\x;y\\AppData\\Local\\Programs\\VUN\" contains \";\" and cannot be added to Path: "
       "set USERPROFILE to a folder without \";\""},
      {longest + L"b", std::nullopt,
       "install folder \"" + utf8(longest) + "b\\Programs\\VUN\" is too long (208 characters, at most 207): "
       "set LOCALAPPDATA to a shorter folder"},
      {longest, std::nullopt, ""},
      {L"\\\\server\\share\\u", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(utf8(row.local.value_or(L"(unset)")) + " " + utf8(row.home.value_or(L"(unset)")));
    ScopedEnv local(L"LOCALAPPDATA", row.local), home(L"USERPROFILE", row.home);
    auto dir = usableInstallDirPath();
    auto runtime = runtimeDirPath();
    if (row.error.empty()) {
      ASSERT_TRUE(dir) << utf8(dir.error().text());
      EXPECT_EQ(*dir, *installDirPath());
      EXPECT_TRUE(runtime);
      continue;
    }
    ASSERT_FALSE(dir);
    EXPECT_EQ(utf8(dir.error().text()), row.error);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(utf8(runtime.error().text()), row.error);
    // The CLI cache lies under LOCALAPPDATA too: a relative one is refused there as well.
    EXPECT_EQ(!cliCacheRoot(), row.cacheRefused);
  }
}

TEST(ResolvedPath, PlainFormOrAnError) {
  TempProfile profile(L"resolve");
  ASSERT_TRUE(createDirectories(profile.root + L"\\sub"));
  testing::writeBytes(profile.root + L"\\a.txt", "x");
  auto resolved = resolvedPath(profile.root + L"\\sub\\..\\a.txt");
  ASSERT_TRUE(resolved) << utf8(resolved.error().text());
  EXPECT_TRUE(equalsIgnoreCase(*resolved, profile.root + L"\\a.txt")) << utf8(*resolved);
  EXPECT_FALSE(resolved->starts_with(L"\\\\?\\"));
  auto missing = resolvedPath(profile.root + L"\\missing.exe");
  ASSERT_FALSE(missing);
  // A failed lookup carries the non-zero system error code.
  EXPECT_NE(missing.error().systemCode(), 0u);
}

}  // namespace
}  // namespace vun
