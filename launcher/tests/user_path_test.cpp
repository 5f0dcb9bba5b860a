/*
 * Tests the code that adds an install folder to, or removes it from, a semicolon-separated Path
 * list, and the functions that apply this to the HKCU Environment Path value. The table tests call
 * pathListWithFolder and pathListWithoutFolder directly. In them, matching ignores case, slash
 * style, trailing backslashes, surrounding spaces and "." or ".." segments, but it does not expand
 * environment references. The registry tests check the value's kind, how errors are handled, and
 * that an "Environment" change broadcast is counted only when the value is actually rewritten.
 */
#include "userPath.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "install_support.h"

namespace vun {
namespace {

using namespace vun::testing;

// The cleaned form of the folder: several table rows expect exactly this text to be appended, so
// any input form that cleans to it must compare equal.
constexpr wchar_t DIR[] = L"C:\\Users\\Ann\\AppData\\Local\\Programs\\VUN";

// A blank or all-space list gets the folder alone. Only empty trailing entries collapse, so "C:\A;
// " keeps its " " entry. The "%LOCALAPPDATA%" and "VUN2" rows show that an unexpanded reference
// and a longer name that merely starts the same are not matches.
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
  // Streaming c.list names the failing input row, since every row shares one EXPECT.
  for (const auto& c : cases) EXPECT_EQ(pathListWithFolder(c.list, DIR), c.want) << c.list;
  // The folder itself is cleaned before it is added.
  EXPECT_EQ(pathListWithFolder(L"C:\\A", L"C:/Users/Ann/AppData/Local/Programs/VUN/"),
            std::wstring(L"C:\\A;") + DIR);
}

// Removal trims each remaining entry, drops empty ones and drops every entry that cleans to the
// folder. A list holding only the folder becomes "".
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
  // Spinning on ready_ means listening() is settled once the constructor returns. loop stores
  // window_ before ready_, and both are sequentially consistent atomics, so window_ is visible
  // here.
  BroadcastListener() {
    thread_ = std::thread([this] { loop(); });
    while (!ready_) std::this_thread::yield();
  }
  // WM_CLOSE reaches DefWindowProcW, which destroys the window. WM_DESTROY then posts the quit
  // message that ends GetMessageW, so join returns. Without a window, loop has already returned.
  ~BroadcastListener() {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  bool listening() const { return window_ != nullptr; }
  int count() const { return count_; }

 private:
  // GWLP_USERDATA is still zero for messages sent during CreateWindowExW, hence the null check on
  // self. For WM_SETTINGCHANGE, lp points to the section name, and only "Environment" is counted.
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<BroadcastListener*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_SETTINGCHANGE && self && lp && std::wstring(reinterpret_cast<const wchar_t*>(lp)) == L"Environment")
      ++self->count_;
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  // RegisterClassW's result is ignored. A second listener in the same process gets a failure here,
  // but CreateWindowExW still finds the class already registered with the same proc. The window
  // has no parent and is never shown.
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
  // These fields are written on the listener thread and read on the test thread, hence atomics.
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> ready_{false};
  std::atomic<int> count_{0};
};

// Every test below writes or deletes the real user Path value. saved_ is built before and
// destroyed after each test body.
class UserPath : public ::testing::Test {
 protected:
  SavedRegistryValue saved_{HKEY_CURRENT_USER, L"Environment", L"Path"};
};

// Traced: "C:\A" gains the folder, which is one write and count 1. A second ensure finds it
// listed, so there is no write. Remove writes "C:\A", giving 2. Removing with the value deleted
// writes nothing, so the count stays 2.
TEST_F(UserPath, BroadcastsOnlyWhenWritten) {
  BroadcastListener listener;
  // Wine makes windows only with a display (for example under xvfb-run).
  if (!listener.listening()) GTEST_SKIP() << "no window station with a display";
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"C:\\A", REG_SZ);
  // The result is an expected-like value: ASSERT_TRUE checks success, and the bool inside says
  // whether a write happened.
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
  // The slash form with a trailing slash is cleaned, so the stored text equals DIR.
  auto added = ensureUserPath(L"C:/Users/Ann/AppData/Local/Programs/VUN/");
  ASSERT_TRUE(added) << utf8(added.error().text());
  EXPECT_TRUE(*added);
  auto v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, DWORD(REG_SZ));
  EXPECT_EQ(v->text, DIR);

  // Removing the only entry leaves the value, empty, of the same kind.
  ASSERT_TRUE(removeFromUserPath(DIR));
  // Removing the last entry leaves the value present but empty, rather than deleting it.
  v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, DWORD(REG_SZ));
  EXPECT_EQ(v->text, L"");
}

TEST_F(UserPath, ExpandableValueKeepsItsKindAndReferences) {
  // The trailing ";;" collapses into the one separator before the folder. The %USERPROFILE%
  // reference stays unexpanded, and the kind stays REG_EXPAND_SZ.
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
  // The listed entry matches only after trimming, case folding and dropping the trailing
  // backslash. *added is then false, and the text keeps its odd spacing.
  added = ensureUserPath(DIR);
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  EXPECT_EQ(v->text, L"x; C:\\USERS\\ANN\\APPDATA\\LOCAL\\PROGRAMS\\VUN\\ ");

  ASSERT_TRUE(removeFromUserPath(DIR));
  v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  EXPECT_EQ(v->kind, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(v->text, L"x");
}

TEST_F(UserPath, RemoveNormalisesEvenWithoutAMatch) {
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L" C:\\A ;;C:\\B", REG_SZ);
  // Even with no matching entry, remove rewrites " C:\A ;;C:\B" in its trimmed, compacted form.
  ASSERT_TRUE(removeFromUserPath(DIR));
  auto v = readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, L"C:\\A;C:\\B");
}

TEST_F(UserPath, FolderWithSemicolonIsRefused) {
  writeRegistry(HKEY_CURRENT_USER, L"Environment", L"Path", L"C:\\A", REG_SZ);
  // A ";" inside the folder would split it into two Path entries, so the call fails and the value
  // stays "C:\A".
  auto r = ensureUserPath(L"C:\\Users\\a;b\\Programs\\VUN");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), L"install folder \"C:\\Users\\a;b\\Programs\\VUN\" contains \";\" and cannot be added to Path");
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path")->text, L"C:\\A");
}

TEST_F(UserPath, MissingValueIsNotCreatedByRemove) {
  deleteRegistryValue(HKEY_CURRENT_USER, L"Environment", L"Path");
  // A missing value counts as success for remove and is not created.
  ASSERT_TRUE(removeFromUserPath(DIR));
  EXPECT_FALSE(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path"));
}

TEST_F(UserPath, OtherKindIsAnErrorAndLeftAlone) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  DWORD one = 1;
  RegSetValueExW(key, L"Path", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
  RegCloseKey(key);
  // A REG_DWORD Path makes both calls fail, and the value must stay as it was.
  EXPECT_FALSE(ensureUserPath(DIR));
  EXPECT_FALSE(removeFromUserPath(DIR));
  DWORD kind = 0, value = 0, size = sizeof value;
  // RRF_RT_ANY lets the DWORD be read back to confirm its kind and value are unchanged.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Environment", L"Path", RRF_RT_ANY, &kind, &value, &size), ERROR_SUCCESS);
  EXPECT_EQ(kind, DWORD(REG_DWORD));
  EXPECT_EQ(value, 1u);
}

}  // namespace
}  // namespace vun
