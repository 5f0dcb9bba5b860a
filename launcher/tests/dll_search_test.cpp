// vun.exe run from a downloads folder that also holds DLLs named like system ones, in every
// mode and with its message boxes: none of those DLLs is ever loaded.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fs.h"
#include "install_support.h"

namespace vun {
namespace {

using namespace vun::testing;


// DLLs that setup, the message box, the console, WinHTTP, CNG, the CLI start and uninstall may
// load by name, beside the ones of the system that are not KnownDLLs.
const wchar_t* const PLANTED_NAMES[] = {
    L"version.dll",  L"uxtheme.dll",  L"winhttp.dll",  L"bcrypt.dll",   L"dwmapi.dll",   L"comctl32.dll",
    L"cryptbase.dll", L"userenv.dll", L"profapi.dll",  L"propsys.dll",  L"sspicli.dll",  L"winmm.dll",
    L"actxprxy.dll", L"iphlpapi.dll", L"dnsapi.dll",   L"secur32.dll",  L"crypt32.dll",  L"ncrypt.dll",
    L"wldp.dll",     L"textinputframework.dll", L"msctf.dll",
};

// Dismisses the message box of the started program once it shows; false when none showed
// before the program ended or the time ran out.
bool dismissBox(const StartedProgram& program, DWORD timeoutMs) {
  const DWORD pid = GetProcessId(program.process());
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (GetTickCount64() < deadline) {
    for (HWND box = FindWindowExW(nullptr, nullptr, L"#32770", L"VUN"); box;
         box = FindWindowExW(nullptr, box, L"#32770", L"VUN")) {
      DWORD owner = 0;
      GetWindowThreadProcessId(box, &owner);
      if (owner != pid) continue;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return true;
    }
    if (WaitForSingleObject(program.process(), 50) != WAIT_TIMEOUT) return false;
  }
  return false;
}

class PlantedDlls : public ::testing::Test {
 protected:
  TempProfile profile_{L"planted"};
  SavedRegistryValue path_{HKEY_CURRENT_USER, L"Environment", L"Path"};
  DeletedKeyAfter key_{HKEY_CURRENT_USER, UNINSTALL};
  std::wstring downloads_ = profile_.home + L"\\Downloads";
  std::wstring exe_ = downloads_ + L"\\vun.exe";
  std::wstring log_ = profile_.root + L"\\planted.log";
  EnvChanges env_{
      {L"PATH", fakePowerShellDir() + L";" + envValue(L"PATH")},
      {L"VUN_FAKE_PS_LOG", profile_.root + L"\\ps.log"},
      {L"VUN_FAKE_RUNTIME_LOG", profile_.root + L"\\runs.log"},
      {L"VUN_PLANTED_LOG", log_},
      {L"VUN_RUNTIME", std::nullopt},
  };

  // Wine takes its own builtin DLLs before any file of the same name. Native first for the
  // planted names, for programs named vun.exe, makes it search the folders as Windows does:
  // the executable's folder first.
  static constexpr wchar_t WINE_APP_KEY[] = L"Software\\Wine\\AppDefaults\\vun.exe";

  void SetUp() override {
    HKEY overrides;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(WINE_APP_KEY) + L"\\DllOverrides").c_str(), 0, nullptr,
                              0, KEY_SET_VALUE, nullptr, &overrides, nullptr),
              ERROR_SUCCESS);
    for (const wchar_t* name : PLANTED_NAMES) {
      std::wstring module(name);
      module.resize(module.size() - 4);
      RegSetValueExW(overrides, module.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(L"native,builtin"),
                     sizeof L"native,builtin");
    }
    RegCloseKey(overrides);
    ASSERT_TRUE(createDirectories(downloads_));
    ASSERT_TRUE(CopyFileW(requiredEnv(L"VUN_TEST_EXE").c_str(), exe_.c_str(), FALSE));
    const std::wstring planted = testBin(L"planted\\planted.dll");
    for (const wchar_t* name : PLANTED_NAMES)
      ASSERT_TRUE(CopyFileW(planted.c_str(), (downloads_ + L"\\" + name).c_str(), FALSE)) << utf8(name);
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, WINE_APP_KEY); }
};

TEST_F(PlantedDlls, NoneIsLoadedInAnyMode) {
  struct Row {
    const char* what;
    std::vector<std::wstring> args;
    bool box;
  };
  const Row rows[] = {
      {"setup with its box", {}, true},
      {"quiet setup", {L"/S"}, false},
      {"CLI mode", {L"--version"}, false},
      {"uninstall with its box", {L"uninstall"}, true},
      {"quiet uninstall", {L"uninstall", L"/S"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StartedProgram program(exe_, row.args, env_, profile_.home);
    if (row.box) {
      EXPECT_TRUE(dismissBox(program, 60000)) << "no message box";
    }
    RunResult r = program.finish(60000);
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_EQ(readBytes(log_), "");
    writeBytes(log_, "");
  }
  EXPECT_EQ(readFakeRuns(profile_.root + L"\\runs.log").size(), 1u);  // the CLI ran
}

}  // namespace
}  // namespace vun
