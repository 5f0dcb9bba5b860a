// The CLI's self-update of the installed vun.exe, interrupted or obstructed at its steps under
// wine, with the signed 1.1.9 and 1.2.0 wine builds: whatever happens, the next `vun --version`
// works (at once, or once the fallback script has run) and Add/Remove Programs names the
// version that is installed.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "fs.h"
#include "install_support.h"

namespace vun {
namespace {

using namespace vun::testing;

constexpr DWORD FIRST_RUN_MS = 60000;  // the first run expands the 116 MB runtime
constexpr DWORD RUN_MS = 30000;

// True once `done` holds, looking ten times a second for at most `seconds`.
bool waitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The running processes whose program is named `name`.
std::vector<PROCESSENTRY32W> processEntriesNamed(const wchar_t* name) {
  std::vector<PROCESSENTRY32W> found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry))
    if (_wcsicmp(entry.szExeFile, name) == 0) found.push_back(entry);
  CloseHandle(snap);
  return found;
}

std::vector<DWORD> processesNamed(const wchar_t* name) {
  std::vector<DWORD> ids;
  for (const PROCESSENTRY32W& entry : processEntriesNamed(name)) ids.push_back(entry.th32ProcessID);
  return ids;
}

// The file opened for reading and shared for reading only: no one may delete, rename or
// replace it while this lives.
class HeldOpen {
 public:
  explicit HeldOpen(const std::wstring& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr)) {}
  ~HeldOpen() { release(); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (held()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// Under wine the console host of a program killed from outside lives on, holding the test
// run's output open (ctest then waits until its time limit): those without a live parent go.
void endOrphanedConsoleHosts() {
  for (const PROCESSENTRY32W& entry : processEntriesNamed(L"conhost.exe")) {
    HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ParentProcessID);
    const bool parentGone = !parent || WaitForSingleObject(parent, 0) == WAIT_OBJECT_0;
    if (parent) CloseHandle(parent);
    if (!parentGone) continue;
    if (HANDLE host = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID)) {
      TerminateProcess(host, 0);
      CloseHandle(host);
    }
  }
}

class UpdateFaults : public ::testing::Test {
 protected:
  void TearDown() override { endOrphanedConsoleHosts(); }
  TempProfile profile_{L"faults"};
  SavedRegistryValue path_{HKEY_CURRENT_USER, L"Environment", L"Path"};
  DeletedKeyAfter key_{HKEY_CURRENT_USER, UNINSTALL};
  std::wstring project_ = profile_.home + L"\\project";
  EnvChanges env_{
      {L"PATH", fakePowerShellDir() + L";" + envValue(L"PATH")},
      {L"VUN_FAKE_PS_LOG", profile_.root + L"\\ps.log"},
      {L"VUN_RUNTIME", std::nullopt},
      {L"VUN_REGISTRY", std::nullopt},
      {L"VUN_TOKEN", std::nullopt},
  };
  std::string oldBytes_, newBytes_;

  std::wstring installDir() const { return profile_.installDir(); }
  std::wstring installedExe() const { return installDir() + L"\\vun.exe"; }
  RunResult vun(const std::vector<std::wstring>& args, DWORD timeoutMs = RUN_MS) {
    return runProgram(installedExe(), args, env_, project_, timeoutMs);
  }
  std::wstring displayVersion() const {
    return readRegistry(HKEY_CURRENT_USER, UNINSTALL, L"DisplayVersion").value_or(RegString{}).text;
  }
  // Names in the install folder that the update makes.
  std::vector<std::wstring> updateFiles() const {
    std::vector<std::wstring> found;
    for (const auto& entry : std::filesystem::directory_iterator(installDir())) {
      const std::wstring name = entry.path().filename().wstring();
      if (name.starts_with(L"vun.exe.")) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::vector<std::wstring> scripts() const {
    std::vector<std::wstring> found;
    for (const auto& entry : std::filesystem::directory_iterator(profile_.temp))
      if (entry.path().filename().wstring().starts_with(L"vun-update-")) found.push_back(entry.path().filename().wstring());
    return found;
  }

  // The signed 1.1.9 build installed by its quiet setup, pointed at the site, which offers the
  // signed 1.2.0 build.
  void SetUp() override {
    const std::wstring downloaded = profile_.home + L"\\vun.exe";
    ASSERT_TRUE(CopyFileW(requiredEnv(L"VUN_WINE_EXE_SIGNED").c_str(), downloaded.c_str(), FALSE));
    ASSERT_TRUE(createDirectories(project_));
    RunResult r = runProgram(downloaded, {L"/S"}, env_, profile_.home, FIRST_RUN_MS);
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    oldBytes_ = readBytes(installedExe());
    newBytes_ = readBytes(requiredEnv(L"VUN_WINE_EXE_NEWER"));
    ASSERT_FALSE(oldBytes_.empty());
    r = vun({L"config", L"registry", requiredEnv(L"VUN_TEST_DEVSITE")});
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    const std::wstring downloads = requiredEnv(L"VUN_TEST_DOWNLOADS");
    writeBytes(downloads + L"\\latest.json", "{\"version\":\"1.2.0\"}\n");
    ASSERT_TRUE(CopyFileW(requiredEnv(L"VUN_WINE_EXE_NEWER").c_str(), (downloads + L"\\vun.exe").c_str(), FALSE));
  }

  void expectNewBuildRuns();
  // The installed build works and is the one Add/Remove Programs names.
  void expectWorking(const std::string& version) {
    EXPECT_TRUE(readBytes(installedExe()) == (version == "1.2.0" ? newBytes_ : oldBytes_))
        << "vun.exe is not the " << version << " build";
    EXPECT_EQ(utf8(displayVersion()), version);
    RunResult r = vun({L"--version"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, version + "\n");
  }
};

// An interrupted silent setup leaves the 1.2.0 build in place and working, and its first start
// brings Add/Remove Programs up to 1.2.0, which the setup did not get to.
void UpdateFaults::expectNewBuildRuns() {
  EXPECT_TRUE(readBytes(installedExe()) == newBytes_) << "vun.exe is not the 1.2.0 build";
  RunResult r = vun({L"--version"});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "1.2.0\n");
  EXPECT_EQ(utf8(displayVersion()), "1.2.0");
}

// Stopped after the download: the staged name cannot be written. Nothing is installed and
// the update leaves nothing of its own behind.
TEST_F(UpdateFaults, StagingBlocked) {
  const std::wstring staged = installDir() + L"\\vun.exe.new";
  {
    HeldOpen blocker(staged);
    ASSERT_TRUE(blocker.held());
    RunResult r = vun({L"upgrade"}, FIRST_RUN_MS);
    EXPECT_EQ(r.exitCode, 1u) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot stage the update"), std::string::npos) << r.err;
  }
  EXPECT_EQ(updateFiles(), std::vector<std::wstring>{L"vun.exe.new"});  // the blocker's own empty file
  EXPECT_EQ(readBytes(staged), "");
  EXPECT_EQ(scripts(), std::vector<std::wstring>{});
  expectWorking("1.1.9");
}

// The installed vun.exe held open without delete sharing: it can be neither moved aside nor
// replaced, so the fallback script finishes the swap once it is let go.
TEST_F(UpdateFaults, InstalledHeldOpen) {
  auto blocker = std::make_unique<HeldOpen>(installedExe());
  ASSERT_TRUE(blocker->held());
  RunResult r = vun({L"upgrade"}, FIRST_RUN_MS);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_NE(r.out.find("VUN 1.2.0 downloaded \xe2\x80\x94 close this terminal"), std::string::npos) << r.out;
  EXPECT_EQ(updateFiles(), std::vector<std::wstring>{L"vun.exe.new"});
  // Meanwhile the installed build still works.
  r = vun({L"--version"});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "1.1.9\n");
  blocker.reset();
  EXPECT_TRUE(waitUntil([&] { return scripts().empty() && displayVersion() == L"1.2.0"; }, 90))
      << "the fallback script did not finish: " << scripts().size() << " script(s) left";
  EXPECT_EQ(updateFiles(), std::vector<std::wstring>{});
  expectWorking("1.2.0");
}

// The terminal closed while the new build's silent setup runs: the launcher and the CLI end
// at once, the setup (outside their job) completes.
TEST_F(UpdateFaults, StoppedDuringTheSilentSetup) {
  StartedProgram upgrade(installedExe(), {L"upgrade"}, env_, project_);
  const DWORD launcher = GetProcessId(upgrade.process());
  DWORD setup = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (DWORD id : processesNamed(L"vun.exe"))
          if (id != launcher) setup = id;
        return setup != 0 || WaitForSingleObject(upgrade.process(), 0) == WAIT_OBJECT_0;
      },
      FIRST_RUN_MS / 1000))
      << "no setup run seen";
  ASSERT_NE(setup, 0u) << "the upgrade ended before any setup ran";
  HANDLE setupProcess = OpenProcess(SYNCHRONIZE, FALSE, setup);
  ASSERT_TRUE(TerminateProcess(upgrade.process(), 1));
  RunResult stopped = upgrade.finish(RUN_MS);
  if (setupProcess) {
    // The setup may provision the runtime again: as long as a first run may take.
    EXPECT_EQ(WaitForSingleObject(setupProcess, FIRST_RUN_MS), WAIT_OBJECT_0) << "the setup did not end";
    CloseHandle(setupProcess);
  }
  // The backup the stopped launcher ran from is free now; nothing else of the update is left.
  for (const std::wstring& name : updateFiles()) {
    SCOPED_TRACE(utf8(name));
    EXPECT_TRUE(name.starts_with(L"vun.exe.old-"));
    EXPECT_TRUE(readBytes(installDir() + L"\\" + name) == oldBytes_);
  }
  expectNewBuildRuns();
}

// The silent setup itself killed: the new build is in place, and the next run of it works.
TEST_F(UpdateFaults, SilentSetupKilled) {
  StartedProgram upgrade(installedExe(), {L"upgrade"}, env_, project_);
  const DWORD launcher = GetProcessId(upgrade.process());
  bool killed = false;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (DWORD id : processesNamed(L"vun.exe")) {
          if (id == launcher) continue;
          HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, id);
          if (p && TerminateProcess(p, 1)) killed = true;
          if (p) CloseHandle(p);
        }
        return killed || WaitForSingleObject(upgrade.process(), 0) == WAIT_OBJECT_0;
      },
      FIRST_RUN_MS / 1000))
      << "no setup run seen";
  ASSERT_TRUE(killed) << "the upgrade ended before any setup ran";
  RunResult r = upgrade.finish(FIRST_RUN_MS);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_NE(r.out.find("Updated Windows VUN 1.1.9 \xe2\x86\x92 1.2.0."), std::string::npos) << r.out;
  expectNewBuildRuns();
}

}  // namespace
}  // namespace vun
