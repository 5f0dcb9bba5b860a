/*
 * Tests the Add/Remove Programs support. They cover version splitting, the size estimate and its
 * clamping, and the ordered value list. They also cover writing and deleting the uninstall key
 * under HKEY_CURRENT_USER, and when refreshAddRemovePrograms rewrites an existing entry. Tests
 * that touch disk run inside a TempProfile, and those writing the key hold a DeletedKeyAfter for
 * UNINSTALL_KEY.
 */
#include "addRemovePrograms.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <optional>
#include <string>
#include <vector>

#include "fs.h"
#include "install_support.h"
#include "payload.h"

namespace vun {
namespace {

using namespace vun::testing;

TEST(VersionParts, Table) {
  // Expected rules: surrounding blanks are trimmed and one lower-case "v" is stripped. Each of the
  // first two dot-separated parts is a plain unsigned 32-bit decimal or else 0, independently of
  // the other. So "4294967296.5" gives 0 and 5, "1..2" gives 1 and 0, and a third part is ignored.
  struct Case {
    const wchar_t* text;
    VersionParts want;
  } cases[] = {
      {L"1.1.9", {1, 1}}, {L"v2.10", {2, 10}},       {L"V2.10", {0, 10}},      {L"3", {3, 0}},
      {L"", {0, 0}},      {L"1.x", {1, 0}},          {L"4294967296.5", {0, 5}}, {L" 7.8.9 ", {7, 8}},
      {L"-1.2", {0, 2}},  {L"+1.2", {0, 2}},         {L"4294967295.0", {4294967295u, 0}},
      {L"1..2", {1, 0}},  {L"vv1.2", {0, 2}},
  };
  for (const auto& c : cases) {
    VersionParts got = versionParts(c.text);
    EXPECT_EQ(got.major, c.want.major) << std::wstring(c.text);
    EXPECT_EQ(got.minor, c.want.minor) << std::wstring(c.text);
  }
}

TEST(InstallSize, KiBFromBytesTable) {
  // Bytes are floored to whole KiB, with a minimum of 1 and a ceiling of 4294967295: 2047 gives 1,
  // 2048 gives 2, and 5 TiB (5·2^30 KiB) is clamped.
  struct Case {
    std::int64_t bytes;
    std::uint32_t kib;
  } cases[] = {
      {0, 1},
      {1023, 1},
      {1024, 1},
      {2047, 1},
      {2048, 2},
      {4294967295LL * 1024, 4294967295u},
      {4294967296LL * 1024, 4294967295u},
      {5LL << 40, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(installSizeKBFromBytes(c.bytes), c.kib) << c.bytes;
}

TEST(InstallSize, WalksTheWholeTree) {
  TempProfile profile(L"size");
  std::wstring dir = profile.home;
  // An empty folder and a missing one both report the floor of 1.
  EXPECT_EQ(estimateInstallSizeKB(dir), 1u) << "empty folder";
  EXPECT_EQ(estimateInstallSizeKB(dir + L"\\missing"), 1u) << "missing folder";

  writeZeros(dir + L"\\a.bin", 1023);
  EXPECT_EQ(estimateInstallSizeKB(dir), 1u);
  CreateDirectoryW((dir + L"\\sub").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\sub\\deeper").c_str(), nullptr);
  writeZeros(dir + L"\\sub\\b.bin", 1025);
  // Files in subfolders count: 1023 + 1025 = 2048 bytes is exactly 2 KiB.
  EXPECT_EQ(estimateInstallSizeKB(dir), 2u) << "1023 + 1025 bytes";
  writeZeros(dir + L"\\sub\\deeper\\c.bin", 3 * 1024);
  // Adding 3072 bytes two levels down makes 5120 bytes, which is 5 KiB.
  EXPECT_EQ(estimateInstallSizeKB(dir), 5u);
}

TEST(InstallSize, HugeFolderIsClamped) {
  TempProfile profile(L"huge");
  // A sparse 5 TiB file: costs no disk space where the file system allows it.
  std::wstring big = profile.home + L"\\big.bin";
  HANDLE h = CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD ignored = 0;
  // The result is ignored: without sparse support the file may still be sized, and the skip below
  // covers a refusal.
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER size;
  size.QuadPart = 5LL << 40;
  bool sized = SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  if (!sized) GTEST_SKIP() << "file system refuses a 5 TiB sparse file";
  // 5 TiB in KiB exceeds a 32-bit count, so the estimate comes out clamped.
  EXPECT_EQ(estimateInstallSizeKB(profile.home), 4294967295u);
}

TEST(AddRemovePrograms, ValuesInOrder) {
  auto values = addRemoveProgramsValues(L"C:\\P\\VUN\\vun.exe", L"C:\\P\\VUN", L"1.1.9", L"https://vun.example", 321);
  struct Want {
    const wchar_t* name;
    DWORD kind;
    const wchar_t* text;
    std::uint32_t number;
  } want[] = {
      {L"DisplayName", REG_SZ, L"VUN - Quarn Package Manager", 0},
      {L"Publisher", REG_SZ, L"Quarn-IT", 0},
      {L"DisplayVersion", REG_SZ, L"1.1.9", 0},
      {L"DisplayIcon", REG_SZ, L"C:\\P\\VUN\\vun.exe", 0},
      {L"InstallLocation", REG_SZ, L"C:\\P\\VUN", 0},
      {L"UninstallString", REG_SZ, L"\"C:\\P\\VUN\\vun.exe\" uninstall", 0},
      {L"QuietUninstallString", REG_SZ, L"\"C:\\P\\VUN\\vun.exe\" uninstall /S", 0},
      {L"URLInfoAbout", REG_SZ, L"https://vun.example", 0},
      {L"HelpLink", REG_SZ, L"https://vun.example", 0},
      {L"InstallSource", REG_SZ, L"C:\\P\\VUN\\vun.exe", 0},
      {L"NoModify", REG_DWORD, L"", 1},
      {L"NoRepair", REG_DWORD, L"", 1},
      {L"VersionMajor", REG_DWORD, L"", 1},
      {L"VersionMinor", REG_DWORD, L"", 1},
      {L"EstimatedSize", REG_DWORD, L"", 321},
  };
  // Fifteen values in a fixed order; a change of order fails here even if every value is present.
  ASSERT_EQ(values.size(), std::size(want));
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].name, want[i].name) << i;
    EXPECT_EQ(values[i].kind, want[i].kind) << i;
    EXPECT_EQ(values[i].text, want[i].text) << i;
    EXPECT_EQ(values[i].number, want[i].number) << i;
  }
  auto v2 = addRemoveProgramsValues(L"x", L"y", L"v12.34.5", L"s", 1);
  // Entries 12 and 13 are VersionMajor and VersionMinor, parsed from "v12.34.5" with the leading
  // "v" dropped.
  EXPECT_EQ(v2[12].number, 12u);
  EXPECT_EQ(v2[13].number, 34u);
}

TEST(AddRemovePrograms, WritesTheKeyAndLeavesOtherValues) {
  DeletedKeyAfter cleanup{HKEY_CURRENT_USER, UNINSTALL_KEY};
  TempProfile profile;
  std::wstring dir = profile.home;
  writeZeros(dir + L"\\vun.exe", 3000);
  // Values set beforehand: Comments must survive and DisplayName must be overwritten, so
  // registration updates values in place instead of recreating the key.
  writeRegistry(HKEY_CURRENT_USER, UNINSTALL_KEY, L"Comments", L"kept", REG_SZ);
  writeRegistry(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayName", L"old", REG_SZ);
  std::wstring exe = dir + L"\\vun.exe";
  ASSERT_TRUE(registerAddRemovePrograms(exe, dir));

  const BuildSettings& s = buildSettings();
  auto sz = [&](const wchar_t* name) { return readRegistry(HKEY_CURRENT_USER, UNINSTALL_KEY, name); };
  EXPECT_EQ(sz(L"DisplayName")->text, L"VUN - Quarn Package Manager");
  EXPECT_EQ(sz(L"DisplayName")->kind, DWORD(REG_SZ));
  EXPECT_EQ(sz(L"DisplayVersion")->text, s.cliVersion);
  EXPECT_EQ(sz(L"InstallLocation")->text, dir);
  EXPECT_EQ(sz(L"QuietUninstallString")->text, L"\"" + exe + L"\" uninstall /S");
  EXPECT_EQ(sz(L"HelpLink")->text, s.productSite);
  EXPECT_EQ(sz(L"Comments")->text, L"kept");
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL_KEY, L"NoModify"), 1u);
  // 3000 bytes is about 2.93 KiB, floored to 2.
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL_KEY, L"EstimatedSize"), 2u);  // 3000 bytes
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL_KEY, L"VersionMajor"), versionParts(s.cliVersion).major);

  ASSERT_TRUE(deleteUninstallKey());
  HKEY key;
  // deleteUninstallKey removes the whole key, so opening it afterwards finds nothing.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// A stale entry of this install is written again only from the installed executable; an entry
// of another folder, a current one, a missing one and a run from another install stay as they are.
TEST(AddRemovePrograms, RefreshedOnlyFromTheInstalledExecutable) {
  DeletedKeyAfter cleanup{HKEY_CURRENT_USER, UNINSTALL_KEY};
  TempProfile other(L"arp-other");  // first: LinkedInstall's LOCALAPPDATA goes over its own
  LinkedInstall install(L"arp-linked-");
  if (!install.linked()) GTEST_SKIP() << "no hard link beside the test binary";
  const std::wstring current = buildSettings().cliVersion;
  const std::wstring otherDir = other.installDir();
  struct Case {
    const char* what;
    bool runFromOther;     // LOCALAPPDATA names another install, whose vun.exe is not this one
    std::wstring location;  // the entry's InstallLocation; empty: no entry
    std::wstring version;
    bool refreshed;
  } cases[] = {
      {"stale entry of this install", false, install.dir(), L"1.0.0", true},
      {"the same folder spelled otherwise", false, install.dir() + L"\\", L"", true},
      {"current entry", false, install.dir(), current, false},
      {"another folder's entry", false, L"C:\\Elsewhere\\VUN", L"1.0.0", false},
      {"no entry", false, L"", L"", false},
      {"run from another install", true, otherDir, L"1.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no key, so values from the previous case cannot leak in.
    RegDeleteKeyW(HKEY_CURRENT_USER, UNINSTALL_KEY);
    if (!c.location.empty()) {
      writeRegistry(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayName", L"old", REG_SZ);
      writeRegistry(HKEY_CURRENT_USER, UNINSTALL_KEY, L"InstallLocation", c.location, REG_SZ);
      // The second case writes no DisplayVersion yet expects a refresh: a missing version counts
      // as stale.
      if (!c.version.empty()) writeRegistry(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayVersion", c.version, REG_SZ);
    }
    {
      // Scoped so that LOCALAPPDATA is restored before the values are checked.
      std::optional<ScopedEnv> elsewhere;
      if (c.runFromOther) elsewhere.emplace(L"LOCALAPPDATA", other.local);
      refreshAddRemovePrograms();
    }
    auto value = [](const wchar_t* name) {
      return readRegistry(HKEY_CURRENT_USER, UNINSTALL_KEY, name).value_or(RegString{L"(none)"}).text;
    };
    if (c.location.empty()) {
      // Refresh never creates the key when no entry exists.
      EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, UNINSTALL_KEY));
    } else if (c.refreshed) {
      EXPECT_EQ(value(L"DisplayName"), L"VUN - Quarn Package Manager");
      EXPECT_EQ(value(L"DisplayVersion"), current);
      EXPECT_EQ(value(L"InstallLocation"), install.dir());
      EXPECT_EQ(value(L"UninstallString"), L"\"" + install.exe() + L"\" uninstall");
    } else {
      EXPECT_EQ(value(L"DisplayName"), L"old");
      // Left alone: DisplayName stays "old", and DisplayVersion stays what was written or remains
      // absent.
      EXPECT_EQ(value(L"DisplayVersion"), c.version.empty() ? L"(none)" : c.version);
    }
  }
}

}  // namespace
}  // namespace vun
