// dist/vun-wine.exe, the release launcher carrying the copy of the real runtime that wine can
// run: the whole Windows chain of launcher, CLI and runtime, from setup to uninstall.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "fs.h"
#include "install_support.h"
#include "payload.h"
#include "runtime.h"

namespace vun {
namespace {

using namespace vun::testing;

constexpr DWORD FIRST_RUN_MS = 60000;  // the first run expands the 116 MB runtime
constexpr DWORD RUN_MS = 30000;

// Every file below root with its last-write time.
std::vector<std::pair<std::wstring, std::uint64_t>> snapshot(const std::wstring& root) {
  std::vector<std::pair<std::wstring, std::uint64_t>> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    files.emplace_back(it->path().wstring(), fileWriteTime(it->path().wstring()).value_or(0));
  std::sort(files.begin(), files.end());
  return files;
}

// wine's own line when a program called something wine does not implement (a stub, or a
// delayed import that wine's DLL lacks: 0xC06D007E/F): the one reason these tests may be
// skipped instead of failed.
std::optional<std::string> wineLacks(const RunResult& r) {
  for (const char* sign : {"wine: Unimplemented function", "wine: Call from", "wine: Unhandled exception 0xc06d007"}) {
    size_t at = r.err.find(sign);
    if (at != std::string::npos) return r.err.substr(at, r.err.find('\n', at) - at);
  }
  return std::nullopt;
}
#define SKIP_IF_WINE_LACKS(r)                                                                  \
  if (auto missing = wineLacks(r)) GTEST_SKIP() << "the runtime needs what wine lacks: " << *missing

std::wstring wineExe() {
  std::wstring exe = requiredEnv(L"VUN_WINE_EXE");
  if (!exists(exe)) ADD_FAILURE() << "no build at " << utf8(exe) << " (npm run build:windows -- --wine)";
  return exe;
}

TEST(ReleaseSmoke, VersionProvisionsTheRuntimeThenWritesNothing) {
  const std::wstring exe = wineExe();
  TempProfile profile(L"release");
  const std::vector<std::pair<std::wstring, std::optional<std::wstring>>> env{{L"VUN_RUNTIME", std::nullopt}};

  RunResult first = runProgram(exe, {L"--version"}, env, profile.home, FIRST_RUN_MS);
  SKIP_IF_WINE_LACKS(first);
  EXPECT_EQ(first.exitCode, 0u) << first.err;
  EXPECT_EQ(first.out, utf8(buildSettings().cliVersion) + "\n");
  EXPECT_EQ(first.err, "");
  const std::wstring dir = profile.runtimeDir();
  EXPECT_TRUE(sameFile(dir + L"\\vun-runtime.exe", dir + L"\\bun.exe"));
  EXPECT_EQ(readBytes(dir + L"\\version"), "1.3.12\n");
  EXPECT_FALSE(exists(dir + L"\\runtime.zip"));
  EXPECT_FALSE(exists(dir + L"\\extract"));

  auto before = snapshot(profile.root);
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE(run);
    RunResult again = runProgram(exe, {L"--version"}, env, profile.home, RUN_MS);
    SKIP_IF_WINE_LACKS(again);
    EXPECT_EQ(again.exitCode, 0u) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(snapshot(profile.root), before) << "a later --version wrote to the profile";
  }
}

TEST(ReleaseSmoke, ParallelFirstStartsAllSucceed) {
  // Five starts at once on a fresh profile: one expands the runtime, the others wait for it.
  const std::wstring exe = wineExe();
  TempProfile profile(L"parallel");
  const EnvChanges env{{L"VUN_RUNTIME", std::nullopt}};
  std::vector<std::unique_ptr<StartedProgram>> started;
  for (int i = 0; i < 5; ++i)
    started.push_back(std::make_unique<StartedProgram>(exe, std::vector<std::wstring>{L"--version"}, env, profile.home));
  for (auto& program : started) {
    RunResult r = program->finish(2 * FIRST_RUN_MS);
    SKIP_IF_WINE_LACKS(r);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, utf8(buildSettings().cliVersion) + "\n");
  }
  // The installed binary is the archive's, byte for byte.
  const std::wstring dir = profile.runtimeDir();
  auto expected = extractBunFromZip(requiredEnv(L"VUN_WINE_RUNTIME_ZIP"), profile.root + L"\\expected");
  ASSERT_TRUE(expected) << utf8(expected.error().text());
  auto installed = fileSHA256(dir + L"\\vun-runtime.exe"), wanted = fileSHA256(*expected);
  ASSERT_TRUE(installed && wanted);
  EXPECT_EQ(*installed, *wanted);
  EXPECT_TRUE(sameFile(dir + L"\\vun-runtime.exe", dir + L"\\bun.exe"));
  EXPECT_FALSE(exists(dir + L"\\runtime.zip"));
  EXPECT_FALSE(exists(dir + L"\\extract"));
}

// Installed by the quiet setup, then used as a user would: the CLI's own commands, a script
// through the runtime, a package from a local registry, and the quiet uninstall.
class RealRuntimeSession : public ::testing::Test {
 protected:
  TempProfile profile_{L"session"};
  SavedRegistryValue path_{HKEY_CURRENT_USER, L"Environment", L"Path"};
  DeletedKeyAfter key_{HKEY_CURRENT_USER, UNINSTALL};
  std::wstring project_ = profile_.home + L"\\project";
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> env_{
      {L"PATH", fakePowerShellDir() + L";" + envValue(L"PATH")},
      {L"VUN_FAKE_PS_LOG", profile_.root + L"\\ps.log"},
      {L"VUN_RUNTIME", std::nullopt},
      {L"VUN_REGISTRY", std::nullopt},
      {L"VUN_TOKEN", std::nullopt},
  };

  std::wstring installedExe() const { return profile_.installDir() + L"\\vun.exe"; }
  RunResult vun(const std::vector<std::wstring>& args, DWORD timeoutMs = RUN_MS) {
    return runProgram(installedExe(), args, env_, project_, timeoutMs);
  }
  // The quiet setup from a download folder.
  void install(const std::wstring& setup = wineExe()) {
    std::wstring downloaded = profile_.home + L"\\vun.exe";
    ASSERT_TRUE(CopyFileW(setup.c_str(), downloaded.c_str(), FALSE));
    ASSERT_TRUE(createDirectories(project_));
    RunResult r = runProgram(downloaded, {L"/S"}, env_, profile_.home, FIRST_RUN_MS);
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    ASSERT_TRUE(exists(installedExe()));
  }
};

TEST_F(RealRuntimeSession, InstallUseAndUninstall) {
  const std::wstring registry = requiredEnv(L"VUN_TEST_DEVSITE");
  ASSERT_NO_FATAL_FAILURE(install());
  RunResult r;

  auto before = snapshot(profile_.root);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    r = vun({L"--version"});
    SKIP_IF_WINE_LACKS(r);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, "1.1.9\n");
    if (run == 1) before = snapshot(profile_.root);
    EXPECT_EQ(snapshot(profile_.root), before) << "a later --version wrote to the profile";
  }

  r = vun({L"config", L"registry", registry});
  SKIP_IF_WINE_LACKS(r);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "Saved.\n");
  r = vun({L"config", L"registry"});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, utf8(registry) + "\n");

  r = vun({L"--help"});
  SKIP_IF_WINE_LACKS(r);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_NE(r.out.find("Usage: vun"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("publish"), std::string::npos) << r.out;

  r = vun({L"init"});
  SKIP_IF_WINE_LACKS(r);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "Created package.json\n");
  EXPECT_NE(readBytes(project_ + L"\\package.json").find("\"name\": \"my-package\""), std::string::npos);

  // Launcher, CLI and runtime each pass the script's output and exit code on.
  writeBytes(project_ + L"\\t.js", "console.log(\"Bun runs bun.lock, not Bunny\"); process.exit(3);\n");
  r = vun({L"run", L"t.js"});
  SKIP_IF_WINE_LACKS(r);
  EXPECT_EQ(r.exitCode, 3u) << r.err;
  EXPECT_EQ(r.out, "\r\x1b[2KVUN runs vun.lock, not Bunny\n");
  EXPECT_EQ(r.err, "exit 3\n");

  // The runtime installs from the registry over loopback.
  r = vun({L"add", L"wine-greeting"}, FIRST_RUN_MS);
  SKIP_IF_WINE_LACKS(r);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_NE(r.out.find("+ wine-greeting"), std::string::npos) << r.out;
  EXPECT_NE(readBytes(project_ + L"\\node_modules\\wine-greeting\\index.js").find("hello from wine-greeting"),
            std::string::npos);
  EXPECT_NE(readBytes(project_ + L"\\vun-lock.yaml").find("wine-greeting"), std::string::npos);
  EXPECT_NE(readBytes(project_ + L"\\package.json").find("\"wine-greeting\""), std::string::npos);

  // A project's .env and bunfig.toml steer the runtime runs for the user's own work, never
  // the CLI itself: no registry from .env, no preload, and a broken file breaks nothing.
  const std::wstring hostile = profile_.home + L"\\hostile";
  ASSERT_TRUE(createDirectories(hostile));
  writeBytes(hostile + L"\\.env", "VUN_REGISTRY=http://127.0.0.1:9\n");
  writeBytes(hostile + L"\\pre.js", "require('fs').writeFileSync('preloaded', 'yes');\n");
  writeBytes(hostile + L"\\env.js", "console.log(process.env.VUN_REGISTRY);\n");
  auto inHostile = [&](const std::vector<std::wstring>& args) { return runProgram(installedExe(), args, env_, hostile, RUN_MS); };
  for (const char* bunfig : {"preload = [\"./pre.js\"]\n", "[install\nregistry = \n"}) {
    SCOPED_TRACE(bunfig);
    writeBytes(hostile + L"\\bunfig.toml", bunfig);
    r = inHostile({L"--version"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, "1.1.9\n");
    r = inHostile({L"config", L"registry"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, utf8(registry) + "\n");
    EXPECT_FALSE(exists(hostile + L"\\preloaded"));
  }
  writeBytes(hostile + L"\\bunfig.toml", "preload = [\"./pre.js\"]\n");
  r = inHostile({L"run", L"env.js"});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "\r\x1b[2Khttp://127.0.0.1:9\n");
  EXPECT_TRUE(exists(hostile + L"\\preloaded")) << "the user's own run ignored the project's bunfig.toml";

  r = runProgram(installedExe(), {L"uninstall", L"/S"}, env_, profile_.home, RUN_MS);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, UNINSTALL));
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, L"Environment", L"Path").value_or(RegString{}).text.find(
                profile_.installDir()),
            std::wstring::npos);
  EXPECT_FALSE(exists(profile_.local + L"\\vun"));
  EXPECT_TRUE(waitGone(profile_.installDir(), 60)) << "install folder still there";
}

// `vun rm -g vun` from the installed vun.exe takes the install away: the Path and the
// Add/Remove Programs entry through PowerShell (a recording stand-in here), the shortcut and
// the CLI cache at once, the folder by a detached script once nothing runs from it.
TEST_F(RealRuntimeSession, RemovedByTheCLI) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::wstring shortcut = profile_.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs\\VUN.lnk";
  ASSERT_TRUE(createDirectories(profile_.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs"));
  writeBytes(shortcut, "shortcut");
  const size_t setupRuns = recordedPowerShellRuns(profile_.root + L"\\ps.log").size();

  RunResult r = vun({L"rm", L"-g", L"vun"});
  SKIP_IF_WINE_LACKS(r);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_NE(r.out.find("Uninstalled VUN from PATH, Start Menu, and Add/Remove Programs."), std::string::npos) << r.out;
  auto runs = recordedPowerShellRuns(profile_.root + L"\\ps.log");
  ASSERT_EQ(runs.size(), setupRuns + 2);
  // The Path script spans lines (the record keeps its first); the whole log names the folder.
  EXPECT_NE(readBytes(profile_.root + L"\\ps.log").find("GetFullPath('" + utf8(profile_.installDir()) + "')"),
            std::string::npos);
  EXPECT_EQ(runs[setupRuns + 1].back(), L"Remove-Item -LiteralPath 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VUN' "
                        L"-Recurse -Force -ErrorAction SilentlyContinue");
  EXPECT_FALSE(exists(shortcut));
  EXPECT_FALSE(exists(profile_.local + L"\\vun\\cli"));
  EXPECT_TRUE(waitGone(profile_.installDir(), 60)) << "install folder still there";
}

// The installed 1.1.9 build, signed, replaced by `vun upgrade` with the 1.2.0 build the
// site's download area offers, signed by the same certificate; one signed by another
// certificate is refused and leaves the install as it was.
TEST_F(RealRuntimeSession, UpgradedFromTheSite) {
  const std::wstring registry = requiredEnv(L"VUN_TEST_DEVSITE");
  const std::wstring downloads = requiredEnv(L"VUN_TEST_DOWNLOADS");
  const std::wstring installedSigned = requiredEnv(L"VUN_WINE_EXE_SIGNED");
  ASSERT_NO_FATAL_FAILURE(install(installedSigned));
  const std::string installedBytes = readBytes(installedExe());
  ASSERT_TRUE(installedBytes == readBytes(installedSigned));
  RunResult r = vun({L"config", L"registry", registry});
  SKIP_IF_WINE_LACKS(r);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  writeBytes(downloads + L"\\latest.json", "{\"version\":\"1.2.0\"}\n");
  // The update's own files in the install folder.
  auto leftovers = [&] {
    std::vector<std::wstring> found;
    for (const auto& entry : std::filesystem::directory_iterator(profile_.installDir())) {
      const std::wstring name = entry.path().filename().wstring();
      if (name == L"vun.exe.new" || name.starts_with(L"vun.exe.old")) found.push_back(name);
    }
    return found;
  };

  {
    SCOPED_TRACE("another signer");
    ASSERT_TRUE(CopyFileW(requiredEnv(L"VUN_WINE_EXE_NEWER_OTHER_SIGNER").c_str(), (downloads + L"\\vun.exe").c_str(), FALSE));
    r = vun({L"upgrade"}, FIRST_RUN_MS);
    SKIP_IF_WINE_LACKS(r);
    EXPECT_EQ(r.exitCode, 1u) << r.out << r.err;
    EXPECT_NE(r.err.find("is signed by another certificate"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(readBytes(installedExe()) == installedBytes) << "the refused build replaced the installed one";
    EXPECT_EQ(leftovers(), std::vector<std::wstring>{});
  }

  const std::wstring newer = requiredEnv(L"VUN_WINE_EXE_NEWER");
  ASSERT_TRUE(CopyFileW(newer.c_str(), (downloads + L"\\vun.exe").c_str(), FALSE));
  r = vun({L"upgrade"}, FIRST_RUN_MS);
  SKIP_IF_WINE_LACKS(r);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_NE(r.out.find("Runtime 1.3.12 ready"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Updated Windows VUN 1.1.9 \xe2\x86\x92 1.2.0."), std::string::npos) << r.out;
  // The launcher still runs from the 1.1.9 build while the CLI swaps, so its backup can be
  // moved aside but not deleted: it may stay behind, and nothing holds it once the run ended.
  for (const std::wstring& name : leftovers()) {
    SCOPED_TRACE(utf8(name));
    const std::wstring backup = profile_.installDir() + L"\\" + name;
    EXPECT_TRUE(name.starts_with(L"vun.exe.old-"));
    EXPECT_TRUE(readBytes(backup) == installedBytes) << "the backup is not the 1.1.9 build";
    EXPECT_TRUE(DeleteFileW(backup.c_str())) << "the backup is still held";
  }
  EXPECT_TRUE(readBytes(installedExe()) == readBytes(newer)) << "the installed vun.exe is not the 1.2.0 build";
  EXPECT_TRUE(exists(profile_.local + L"\\vun\\cli\\1.2.0\\vun.mjs")) << "the new build's setup did not run";
  EXPECT_EQ(readRegistry(HKEY_CURRENT_USER, UNINSTALL, L"DisplayVersion").value_or(RegString{}).text, L"1.2.0");
  r = vun({L"--version"});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "1.2.0\n");
}

}  // namespace
}  // namespace vun
