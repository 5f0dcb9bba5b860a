/*
 * Tests the installer's shell integration: the version and install-size helpers, adding and
 * removing a folder in a semicolon-separated Path list, the user Path value under
 * HKCU\Environment, the Start Menu shortcut made through PowerShell, and the Add/Remove Programs
 * uninstall key. Pure functions are checked against tables of inputs and results. Registry tests
 * act on the real current-user values, and a hidden window counts environment-change broadcasts to
 * show that one is sent only after an actual write.
 */
#include "shell.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "install_support.h"
#include "paths.h"
#include "payload.h"

namespace vun {
namespace {

using namespace vun::testing;

// --- versionParts, estimateInstallSizeKB ---

TEST(VersionParts, Table) {
  // Each row pairs an input with its expected major and minor. One lowercase v prefix is skipped.
  // A part that is not plain digits (an uppercase V, a sign, a second v, a value past 4294967295)
  // reads as 0 while the other part is still read. An empty part is 0, and surrounding spaces are
  // trimmed.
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
  // The rows show bytes divided by 1024 and rounded down (2047 gives 1), raised to at least 1 (0
  // gives 1) and capped at 4294967295, so 4294967296 KiB and 5 TiB both report the cap.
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
  EXPECT_EQ(estimateInstallSizeKB(dir), 1u) << "empty folder";
  // A folder that does not exist is not an error; it reports the same floor of 1 as an empty one.
  EXPECT_EQ(estimateInstallSizeKB(dir + L"\\missing"), 1u) << "missing folder";

  writeZeros(dir + L"\\a.bin", 1023);
  EXPECT_EQ(estimateInstallSizeKB(dir), 1u);
  CreateDirectoryW((dir + L"\\sub").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\sub\\deeper").c_str(), nullptr);
  // The two files sit on different levels and total 1023 + 1025 = 2048 bytes, exactly 2 KiB, which
  // is reached only if subfolders are counted.
  writeZeros(dir + L"\\sub\\b.bin", 1025);
  EXPECT_EQ(estimateInstallSizeKB(dir), 2u) << "1023 + 1025 bytes";
  writeZeros(dir + L"\\sub\\deeper\\c.bin", 3 * 1024);
  EXPECT_EQ(estimateInstallSizeKB(dir), 5u);
}

TEST(InstallSize, HugeFolderIsClamped) {
  TempProfile profile(L"huge");
  // A sparse 5 TiB file: costs no disk space where the file system allows it.
  std::wstring big = profile.home + L"\\big.bin";
  HANDLE h = CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD ignored = 0;
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER size;
  size.QuadPart = 5LL << 40;
  // Moving the file pointer to 5 TiB and ending the file there gives it that length without
  // writing data.
  bool sized = SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  if (!sized) GTEST_SKIP() << "file system refuses a 5 TiB sparse file";
  // 5 TiB is 5 × 2^30 = 5368709120 KiB, above the 32-bit limit, so the estimate must come back
  // capped.
  EXPECT_EQ(estimateInstallSizeKB(profile.home), 4294967295u);
}

// --- Path list edits ---

constexpr wchar_t DIR[] = L"C:\\Users\\Ann\\AppData\\Local\\Programs\\VUN";

// pathListWithFolder returns the list with the folder appended, or nullopt when an entry already
// names it. A blank list becomes the folder alone, and trailing empty entries go before the
// separator is added. Other entries are kept untrimmed. Matching ignores case, slash direction, a
// trailing backslash, padding and . or .. segments, and environment references are never expanded.
TEST(PathList, AddTable) {
  struct Case {
    std::wstring list;
    std::optional<std::wstring> want;  // nullopt: already listed, nothing to write
  } cases[] = {
      {L"", std::wstring(DIR)},
      {L"   ", std::wstring(DIR)},
      {L";;", std::wstring(L";") + DIR},  // not blank: trailing ";" collapse into the one separator
      {L"C:\\A", std::wstring(L"C:\\A;") + DIR},
      {L"C:\\A;;", std::wstring(L"C:\\A;") + DIR},
      {L"C:\\A; ", std::wstring(L"C:\\A; ;") + DIR},
      {L"%USERPROFILE%\\bin", std::wstring(L"%USERPROFILE%\\bin;") + DIR},
      {L"%LOCALAPPDATA%\\Programs\\VUN", std::wstring(L"%LOCALAPPDATA%\\Programs\\VUN;") + DIR},
      {L"C:\\A;c:\\users\\ann\\appdata\\local\\programs\\vun", std::nullopt},
      {L"C:/Users/Ann/AppData/Local/Programs/VUN", std::nullopt},
      {L"C:\\Users\\Ann\\AppData\\Local\\Programs\\VUN\\", std::nullopt},
      {L"  C:\\Users\\Ann\\AppData\\Local\\Programs\\VUN  ;C:\\B", std::nullopt},
      {L"C:\\Users\\Ann\\AppData\\Local\\Programs\\.\\VUN\\..\\VUN", std::nullopt},
      {L"C:\\Users\\Ann\\AppData\\Local\\Programs\\VUN2", std::wstring(L"C:\\Users\\Ann\\AppData\\Local\\Programs\\VUN2;") + DIR},
  };
  for (const auto& c : cases) EXPECT_EQ(pathListWithFolder(c.list, DIR), c.want) << c.list;
  // The folder itself is cleaned before it is added.
  EXPECT_EQ(pathListWithFolder(L"C:\\A", L"C:/Users/Ann/AppData/Local/Programs/VUN/"),
            std::wstring(L"C:\\A;") + DIR);
}

// pathListWithoutFolder always rebuilds the list: it drops empty entries, trims the kept ones and
// removes entries that match under the same rules as adding. Removing the only entry gives an
// empty string.
TEST(PathList, RemoveTable) {
  struct Case {
    std::wstring list, want;
  } cases[] = {
      {L"", L""},
      {L" C:\\A ;;C:\\B", L"C:\\A;C:\\B"},
      {DIR, L""},
      {std::wstring(L"C:\\A;") + DIR + L";C:\\B", L"C:\\A;C:\\B"},
      {L"C:\\A;c:/users/ann/appdata/local/programs/vun/;%USERPROFILE%\\bin", L"C:\\A;%USERPROFILE%\\bin"},
      {L"%LOCALAPPDATA%\\Programs\\VUN", L"%LOCALAPPDATA%\\Programs\\VUN"},
      {L"C:\\A\\;C:\\A", L"C:\\A\\;C:\\A"},  // kept entries are trimmed, never cleaned
  };
  for (const auto& c : cases) EXPECT_EQ(pathListWithoutFolder(c.list, DIR), c.want) << c.list;
}

// --- The user Path value in HKCU\Environment ---

// A hidden top-level window of this process that counts the "Environment" change broadcasts.
class BroadcastListener {
 public:
  // Starts the window thread and waits until loop has stored window_ and then set ready_, so
  // listening gives the right answer as soon as construction returns.
  BroadcastListener() {
    thread_ = std::thread([this] { loop(); });
    while (!ready_) std::this_thread::yield();
  }
  // WM_CLOSE goes to DefWindowProcW, which destroys the window; the resulting WM_DESTROY posts the
  // quit that ends the message loop, letting join return. Without a window, loop has already
  // returned.
  ~BroadcastListener() {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  bool listening() const { return window_ != nullptr; }
  int count() const { return count_; }

 private:
  // The object pointer is stored in GWLP_USERDATA only after CreateWindowExW returns, so messages
  // sent during creation find it null and are not counted. A WM_SETTINGCHANGE counts only when
  // lParam is the string Environment, and every message still goes on to DefWindowProcW.
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<BroadcastListener*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_SETTINGCHANGE && self && lp && std::wstring(reinterpret_cast<const wchar_t*>(lp)) == L"Environment")
      ++self->count_;
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  // Runs on the listener thread because a window's messages are delivered to the thread that
  // created it, and that thread must pump them. The window has no parent, so broadcasts to all
  // top-level windows reach it; it is never shown.
  void loop() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VunBroadcastListener";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                wc.hInstance, nullptr);
    if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window_ = hwnd;
    ready_ = true;
    if (!hwnd) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  }
  std::thread thread_;
  // These are written on the listener thread and read on the test thread, hence atomic; count_ is
  // raised only in proc.
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> ready_{false};
  std::atomic<int> count_{0};
};

class UserPath : public ::testing::Test {
 protected:
  SavedRegistryValue saved_{HKEY_CURRENT_USER, L"Environment", L"Path"};
};

// The count is read right after each call returns, so a broadcast must have reached the listener
// by then. An add writes once and a repeated add finds the folder listed. A remove writes again,
// and a remove with no value present writes nothing.
TEST_F(UserPath, BroadcastsOnlyWhenWritten) {
  BroadcastListener listener;
  // Wine makes windows only with a display (for example under xvfb-run).
  if (!listener.listening()) GTEST_SKIP() << "no window station with a display";
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"C:\\A", REG_SZ);
  ASSERT_TRUE(ensureUserPath(DIR));
  EXPECT_EQ(listener.count(), 1);
  ASSERT_TRUE(ensureUserPath(DIR));  // listed: no write, no broadcast
  EXPECT_EQ(listener.count(), 1);
  ASSERT_TRUE(removeFromUserPath(DIR));
  EXPECT_EQ(listener.count(), 2);
  deleteRegistryValue(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(removeFromUserPath(DIR));  // no value: nothing written, nothing broadcast
  EXPECT_EQ(listener.count(), 2);
}

TEST_F(UserPath, MissingValueIsCreatedAsPlainString) {
  deleteRegistryValue(HKEY_CURRENT_USER, L"Environment", L"Path");
  // The folder is given with forward slashes and a trailing slash, and it is stored cleaned, so
  // the value equals DIR. The outer result is success, and the inner bool tells whether anything
  // was written.
  auto added = ensureUserPath(L"C:/Users/Ann/AppData/Local/Programs/VUN/");
  ASSERT_TRUE(added) << utf8(added.error().text());
  EXPECT_TRUE(*added);
  auto v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, DWORD(REG_SZ));
  EXPECT_EQ(v->text, DIR);

  // Removing the only entry leaves the value, empty, of the same kind.
  ASSERT_TRUE(removeFromUserPath(DIR));
  v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, DWORD(REG_SZ));
  EXPECT_EQ(v->text, L"");
}

TEST_F(UserPath, ExpandableValueKeepsItsKindAndReferences) {
  // The reference must survive unexpanded and the kind must stay REG_EXPAND_SZ, while the two
  // trailing separators are dropped before the folder is appended.
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"%USERPROFILE%\\bin;;", REG_EXPAND_SZ);
  auto added = ensureUserPath(DIR);
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  auto v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(v->text, std::wstring(L"%USERPROFILE%\\bin;") + DIR);

  // Listed already (other case, trailing backslash): nothing written.
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"x; C:\\USERS\\ANN\\APPDATA\\LOCAL\\PROGRAMS\\VUN\\ ",
                      REG_EXPAND_SZ);
  added = ensureUserPath(DIR);
  ASSERT_TRUE(added);
  // The padded upper-case entry with a trailing backslash still counts as the folder, so nothing
  // is added and the value stays byte for byte.
  EXPECT_FALSE(*added);
  v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  EXPECT_EQ(v->text, L"x; C:\\USERS\\ANN\\APPDATA\\LOCAL\\PROGRAMS\\VUN\\ ");

  ASSERT_TRUE(removeFromUserPath(DIR));
  v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  EXPECT_EQ(v->kind, DWORD(REG_EXPAND_SZ));
  // Removing drops the matching entry and trims what is left, so the value shrinks to x and keeps
  // its kind.
  EXPECT_EQ(v->text, L"x");
}

TEST_F(UserPath, RemoveNormalisesEvenWithoutAMatch) {
  // The folder is not listed, yet remove still rewrites the value, dropping the empty entry and
  // the padding.
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L" C:\\A ;;C:\\B", REG_SZ);
  ASSERT_TRUE(removeFromUserPath(DIR));
  auto v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, L"C:\\A;C:\\B");
}

TEST_F(UserPath, FolderWithSemicolonIsRefused) {
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"C:\\A", REG_SZ);
  // A semicolon inside the folder would split it into two entries when Path is read.
  // ensureUserPath therefore fails with this message and writes nothing.
  auto r = ensureUserPath(L"C:\\Users\\a;b\\Programs\\VUN");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), L"install folder \"C:\\Users\\a;b\\Programs\\VUN\" contains \";\" and cannot be added to Path");
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path")->text, L"C:\\A");
}

TEST_F(UserPath, MissingValueIsNotCreatedByRemove) {
  deleteRegistryValue(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(removeFromUserPath(DIR));
  EXPECT_FALSE(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path"));
}

// A Path value of a non-string kind makes both calls fail, and neither replaces it: the REG_DWORD
// 1 is read back unchanged.
TEST_F(UserPath, OtherKindIsAnErrorAndLeftAlone) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  DWORD one = 1;
  RegSetValueExW(key, L"Path", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
  RegCloseKey(key);
  EXPECT_FALSE(ensureUserPath(DIR));
  EXPECT_FALSE(removeFromUserPath(DIR));
  DWORD kind = 0, value = 0, size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Environment", L"Path", RRF_RT_ANY, &kind, &value, &size), ERROR_SUCCESS);
  EXPECT_EQ(kind, DWORD(REG_DWORD));
  EXPECT_EQ(value, 1u);
}

// --- Start Menu shortcut ---

TEST(Shortcut, PowerShellQuotingTable) {
  // powerShellQuoted doubles each apostrophe and each typographic single quote from U+2018 to
  // U+201B, since PowerShell ends a single-quoted string at any of them. All other characters pass
  // through.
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
  // The command makes the shortcut through the WScript.Shell COM object. Each path goes inside
  // single quotes after powerShellQuoted, and the working folder is the install folder.
  EXPECT_EQ(shortcutCommand(L"C:\\Users\\O'Neil\\Start\\VUN.lnk", L"C:\\Users\\O'Neil\\VUN\\vun.exe",
                            L"C:\\Users\\O'Neil\\VUN"),
            L"$ws = New-Object -ComObject WScript.Shell; $s = $ws.CreateShortcut('C:\\Users\\O''Neil\\Start\\VUN.lnk'); "
            L"$s.TargetPath = 'C:\\Users\\O''Neil\\VUN\\vun.exe'; $s.WorkingDirectory = 'C:\\Users\\O''Neil\\VUN'; "
            L"$s.Description = 'Quarn Package Manager'; $s.Save()");
}

TEST(Shortcut, PathNeedsAppData) {
  // startMenuShortcutPath appends the per-user Start Menu Programs folder and the shortcut file
  // name to APPDATA. An unset or empty APPDATA is an error, and create and remove report the same
  // text.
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

  // ScopedEnv objects nest: each records the value current when it is made, so as they are
  // destroyed in reverse order APPDATA returns step by step to its value before the test.
  ScopedEnv empty(L"APPDATA", L"");
  EXPECT_FALSE(startMenuShortcutPath());
  ScopedEnv set(L"APPDATA", L"C:\\Users\\Ann\\AppData\\Roaming");
  auto q = startMenuShortcutPath();
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, L"C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\VUN.lnk");
}

TEST(Shortcut, RunsPowerShellWithTheCommand) {
  // The name hint puts an apostrophe, a typographic quote and a non-ASCII letter into every
  // profile path, so the recorded command shows quoting and wide text surviving the trip.
  TempProfile profile(L"O'Brien \u2019s é");
  std::wstring appData = profile.roaming;
  std::wstring log = profile.root + L"\\ps.log";
  // The fake PowerShell, put first on PATH below, logs each run to this file. The next variable,
  // cleared for now, sets its exit status.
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

  ScopedEnv failing(L"VUN_FAKE_PS_EXIT", L"3");
  auto r = createStartMenuShortcut(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), L"exit status 3: fake powershell says no");
}

TEST(Shortcut, MissingPowerShellIsAnError) {
  TempProfile profile;
  ScopedEnv pathEnv(L"PATH", profile.home);
  EXPECT_FALSE(createStartMenuShortcut(profile.installDir() + L"\\vun.exe"));
}

TEST(Shortcut, RemoveDeletesTheFile) {
  TempProfile profile;
  EXPECT_FALSE(removeStartMenuShortcut()) << "no file is an error";
  std::wstring folder = profile.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs";
  ASSERT_TRUE(createDirectories(folder));
  writeZeros(folder + L"\\VUN.lnk", 10);
  EXPECT_TRUE(removeStartMenuShortcut());
  EXPECT_FALSE(exists(folder + L"\\VUN.lnk"));
}

// --- Add/Remove Programs ---

TEST(AddRemovePrograms, ValuesInOrder) {
  // The values come back as an ordered list of name, kind, text and number. String values carry
  // number 0, and DWORD values carry empty text. Version 1.1.9 gives a major and minor of 1, and
  // 321 passes straight through as EstimatedSize.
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
  ASSERT_EQ(values.size(), std::size(want));
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].name, want[i].name) << i;
    EXPECT_EQ(values[i].kind, want[i].kind) << i;
    EXPECT_EQ(values[i].text, want[i].text) << i;
    EXPECT_EQ(values[i].number, want[i].number) << i;
  }
  auto v2 = addRemoveProgramsValues(L"x", L"y", L"v12.34.5", L"s", 1);
  // Entries 12 and 13 are VersionMajor and VersionMinor; v12.34.5 reads as 12 and 34 because one
  // lowercase v prefix is skipped.
  EXPECT_EQ(v2[12].number, 12u);
  EXPECT_EQ(v2[13].number, 34u);
}

TEST(AddRemovePrograms, WritesTheKeyAndLeavesOtherValues) {
  // Declared first so it is destroyed last, removing the uninstall key after the profile is gone,
  // even when a check fails.
  DeletedKeyAfter cleanup{HKEY_CURRENT_USER, UNINSTALL_KEY};
  TempProfile profile;
  std::wstring dir = profile.home;
  // This 3000-byte file is the whole install folder, so EstimatedSize must be 3000 / 1024 rounded
  // down, which is 2.
  writeZeros(dir + L"\\vun.exe", 3000);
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
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL_KEY, L"EstimatedSize"), 2u);  // 3000 bytes
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, UNINSTALL_KEY, L"VersionMajor"), versionParts(s.cliVersion).major);

  ASSERT_TRUE(deleteUninstallKey());
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vun
