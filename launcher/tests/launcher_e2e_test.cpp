// The real vun.exe (test variants) in CLI mode, with the fake runtime standing in for the real one.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>

#include "fs.h"
#include "payload.h"
#include "testing.h"
#include "text.h"

namespace vun {
namespace {

using namespace vun::testing;

// Fixture for one run of the test launcher in CLI mode inside a throwaway profile. Each path below
// is where the launcher is expected to put the runtime, the CLI bundle and its empty config, so
// the tests can check those files directly. The payload and config sit under a folder named by the
// build's CLI version, so a different build would look in a different folder.
struct Launch : ::testing::Test {
  TempProfile profile{L"e2e"};
  std::wstring exe = requiredEnv(L"VUN_TEST_EXE");
  std::wstring log = profile.root + L"\\runs.log";
  std::wstring runtime = profile.runtimeDir() + L"\\vun-runtime.exe";
  std::wstring payload = profile.local + L"\\vun\\cli\\" + buildSettings().cliVersion + L"\\vun.mjs";
  std::wstring config = profile.local + L"\\vun\\cli\\" + buildSettings().cliVersion + L"\\bunfig.toml";

  // The child's whole argv: the runtime, its start switches, the payload, then the CLI's arguments.
  std::vector<std::string> childArgs(const std::vector<std::wstring>& cli, const std::wstring& rt = {}) const {
    std::vector<std::string> want = {utf8(rt.empty() ? runtime : rt), "--no-env-file", "--config=" + utf8(config),
                                     utf8(payload)};
    for (const auto& a : cli) want.push_back(utf8(a));
    return want;
  }

  RunResult run(const std::vector<std::wstring>& args, EnvChanges env = {}, const std::wstring& useExe = {}) {
    // Every run points the fake runtime at the same log. Each start adds a record, and lastRun and
    // readFakeRuns read those records back.
    env.emplace_back(L"VUN_FAKE_RUNTIME_LOG", log);
    return runProgram(useExe.empty() ? exe : useExe, args, env, profile.home);
  }
  FakeRun lastRun() {
    // Returns the last record, so after several runs sharing one log this is the latest child. A
    // missing run fails the test but still returns an empty record, so the calling test can go on.
    auto runs = readFakeRuns(log);
    if (runs.empty()) {
      ADD_FAILURE() << "the runtime did not run";
      return {};
    }
    return runs.back();
  }
  // What provisioning must leave behind, and nothing else.
  void expectInstalledRuntime() {
    const std::wstring dir = profile.runtimeDir();
    // The installed runtime and the bun.exe beside it must be the same file, not two copies.
    EXPECT_TRUE(exists(runtime));
    EXPECT_TRUE(sameFile(runtime, dir + L"\\bun.exe"));
    EXPECT_EQ(readBytes(dir + L"\\version"), utf8(buildSettings().runtimeVersion) + "\n");
    // Pins the marker to exactly seven bytes, the version text plus its single newline, so nothing
    // else is written into it.
    EXPECT_EQ(readBytes(dir + L"\\version").size(), 7u);
    // The download, the extract folder and the temporary binary are all gone after provisioning.
    EXPECT_FALSE(exists(dir + L"\\runtime.zip"));
    EXPECT_FALSE(exists(dir + L"\\extract"));
    EXPECT_FALSE(exists(dir + L"\\vun-runtime.exe.tmp"));
    const std::string expected = readBytes(requiredEnv(L"VUN_TEST_FAKE_RUNTIME"));
    EXPECT_TRUE(readBytes(runtime) == expected) << "the installed runtime is not the archive's";
    // The size file holds the runtime's byte count as decimal text plus a newline.
    EXPECT_EQ(readBytes(dir + L"\\vun-runtime.size"), std::to_string(expected.size()) + "\n");
  }
};

TEST_F(Launch, ArgumentsReachTheCLIUnchanged) {
  // Quotes, trailing backslashes, an empty argument, spaces and non-ASCII text all test how the
  // command line is quoted for the child.
  const std::vector<std::wstring> args = {L"run",        L"two words", L"say \"hi\"", L"trailing\\",
                                          L"",           L"C:\\dir with space\\", L"\\\"", L"Zoë – “x”",
                                          L"--flag=a b"};
  RunResult r = run(args);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.err, "");  // embedded archive: no download notice
  FakeRun child = lastRun();
  EXPECT_EQ(child.args, childArgs(args));
  EXPECT_EQ(child.cwd, utf8(profile.home));
  EXPECT_TRUE(exists(config));
  // The config file is created and left empty.
  EXPECT_EQ(readBytes(config), "");
  expectInstalledRuntime();
}

TEST_F(Launch, ExitStatusPassesThrough) {
  struct Row {
    std::wstring code;
    std::uint32_t want;
    std::string err;
  };
  // The last two rows are above INT_MAX, so the exit code must pass through as an unsigned 32-bit
  // value with no sign change or truncation. Only non-zero codes add an "exit N" line to standard
  // error.
  const Row rows[] = {{L"0", 0, ""}, {L"3", 3, "exit 3\n"}, {L"1", 1, "exit 1\n"},
                      {L"3221225477", 0xC0000005u, "exit 3221225477\n"}, {L"4294967295", 0xFFFFFFFFu, "exit 4294967295\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(utf8(row.code));
    RunResult r = run({L"test"}, {{L"VUN_FAKE_RUNTIME_EXIT", row.code}});
    EXPECT_EQ(r.exitCode, row.want);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST_F(Launch, ChildEnvironmentPutsTheRuntimeFirst) {
  const std::string dir = utf8(profile.runtimeDir());
  // Only the mixed-case Path is set. It holds an empty entry and the runtime folder with a
  // trailing backslash. The child must get a single PATH with the runtime folder first, and both
  // the empty entry and the duplicate dropped. A VUN_RUNTIME that names a missing file is replaced
  // by the installed runtime.
  RunResult r = run({L"x"}, {{L"PATH", std::nullopt},
                             {L"Path", L"C:\\a;;" + profile.runtimeDir() + L"\\;C:\\b"},
                             {L"VUN_RUNTIME", profile.root + L"\\missing\\bun.exe"},
                             {L"VUN_KEEP", L"kept=value"}});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  FakeRun child = lastRun();
  int pathEntries = 0;
  // Windows variable names ignore case, so any spelling of PATH counts toward the total that must
  // be one.
  for (const auto& e : child.env)
    if (e.size() > 5 && equalsIgnoreCase(wide(e.substr(0, 5)), L"PATH=")) ++pathEntries;
  EXPECT_EQ(pathEntries, 1);
  EXPECT_EQ(child.envValue("PATH"), dir + ";C:\\a;C:\\b");
  EXPECT_EQ(child.envValue("VUN_RUNTIME"), utf8(runtime));
  EXPECT_EQ(child.envValue("VUN_KEEP"), "kept=value");
}

TEST_F(Launch, VunRuntimeNamingAnExistingFileWins) {
  const std::wstring custom = profile.root + L"\\my runtime";
  ASSERT_TRUE(createDirectories(custom));
  ASSERT_TRUE(copyFile(requiredEnv(L"VUN_TEST_FAKE_RUNTIME"), custom + L"\\rt.exe", MODE_EXECUTABLE));
  RunResult r = run({L"--version"}, {{L"VUN_RUNTIME", custom + L"\\rt.exe"}});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  FakeRun child = lastRun();
  EXPECT_EQ(child.args, childArgs({L"--version"}, custom + L"\\rt.exe"));
  EXPECT_EQ(child.envValue("VUN_RUNTIME"), utf8(custom + L"\\rt.exe"));
  EXPECT_TRUE(child.envValue("PATH").value_or("").starts_with(utf8(custom) + ";"));
  // With no bun.exe beside the named runtime, a link to it is created there.
  EXPECT_TRUE(sameFile(custom + L"\\rt.exe", custom + L"\\bun.exe"));  // shim beside it: there was none
  // A runtime named by VUN_RUNTIME means nothing is provisioned into the install folder.
  EXPECT_FALSE(exists(profile.installDir()));
}

TEST_F(Launch, VunRuntimeNeverTouchesTheUsersBun) {
  // The user's folder holds a bun.exe of their own beside the runtime they name.
  const std::wstring tools = profile.home + L"\\tools";
  ASSERT_TRUE(createDirectories(tools));
  ASSERT_TRUE(copyFile(requiredEnv(L"VUN_TEST_FAKE_RUNTIME"), tools + L"\\rt.exe", MODE_EXECUTABLE));
  writeBytes(tools + L"\\bun.exe", "the user's own bun");
  RunResult r = run({L"--version"}, {{L"VUN_RUNTIME", tools + L"\\rt.exe"}});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lastRun().args, childArgs({L"--version"}, tools + L"\\rt.exe"));
  EXPECT_EQ(readBytes(tools + L"\\bun.exe"), "the user's own bun");

  // A folder is refused with its name, and the bun.exe beside it stays.
  writeBytes(log, "");
  r = run({L"--version"}, {{L"VUN_RUNTIME", tools}});
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.err, "VUN_RUNTIME names a folder, not the runtime binary: " + utf8(tools) + "\n");
  EXPECT_EQ(readBytes(tools + L"\\bun.exe"), "the user's own bun");
  // No bun.exe is written into the working folder either.
  EXPECT_EQ(readBytes(profile.home + L"\\bun.exe"), "");
  EXPECT_TRUE(readFakeRuns(log).empty());
}

TEST_F(Launch, KillingTheLauncherEndsTheRuntime) {
  StartedProgram launcher(exe, {L"serve"}, {{L"VUN_FAKE_RUNTIME_LOG", log}, {L"VUN_FAKE_RUNTIME_SLEEP_MS", L"60000"}},
                          profile.home);
  // The runtime records itself, then sleeps.
  std::vector<FakeRun> runs;
  // Polls the log every 50 ms for up to a minute. The loop stops early if the launcher exits
  // before the runtime has logged itself.
  for (ULONGLONG end = GetTickCount64() + 60000; runs.empty() && GetTickCount64() < end;) {
    if (WaitForSingleObject(launcher.process(), 50) != WAIT_TIMEOUT) break;
    runs = readFakeRuns(log);
  }
  ASSERT_EQ(runs.size(), 1u) << "the runtime did not start";
  // The child is opened by its logged process id before the launcher is killed, so it can still be
  // waited on after its parent is gone.
  UniqueHandle child(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, runs[0].pid));
  ASSERT_TRUE(child);
  ASSERT_TRUE(TerminateProcess(launcher.process(), 9));
  DWORD waited = WaitForSingleObject(child.get(), 10000);
  // A runtime that survives is killed here, so a failing run does not leave a process sleeping for
  // a minute.
  if (waited != WAIT_OBJECT_0) TerminateProcess(child.get(), 1);
  EXPECT_EQ(waited, DWORD(WAIT_OBJECT_0)) << "the runtime outlived the launcher";
}

TEST_F(Launch, CommonLaunchWritesNothing) {
  ASSERT_EQ(run({L"a"}).exitCode, 0u);
  const std::wstring files[] = {runtime, profile.runtimeDir() + L"\\bun.exe", profile.runtimeDir() + L"\\version",
                                payload, config};
  std::vector<std::uint64_t> before;
  for (const auto& f : files) {
    // Push the times into the past, so a rewrite would show even on a coarse clock.
    UniqueHandle h(CreateFileW(f.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr));
    // Only the last-write time is set; the null pointers leave the creation and access times
    // alone.
    FILETIME old{0, 30000000};
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &old));
    h.reset();
    // The time is read back after the handle is closed, so the value compared later is the one
    // stored on disk.
    before.push_back(*fileWriteTime(f));
  }
  ASSERT_EQ(run({L"b"}).exitCode, 0u);
  for (size_t i = 0; i < std::size(files); ++i) EXPECT_EQ(*fileWriteTime(files[i]), before[i]) << utf8(files[i]);
  // Both runs reached the runtime, so the second run did start the runtime but wrote none of these
  // files.
  EXPECT_EQ(readFakeRuns(log).size(), 2u);
}

TEST_F(Launch, DamagedPayloadAndMissingBinaryAreRepaired) {
  ASSERT_EQ(run({L"a"}).exitCode, 0u);
  const std::string bundle = readBytes(payload);
  ASSERT_FALSE(bundle.empty());
  // Replaces only the last byte, so the damaged bundle keeps its size and only a check of the
  // content can notice it.
  writeBytes(payload, bundle.substr(0, bundle.size() - 1) + "!");
  ASSERT_TRUE(deleteFile(runtime));
  ASSERT_EQ(run({L"b"}).exitCode, 0u);
  EXPECT_EQ(readBytes(payload), bundle);
  expectInstalledRuntime();

  // An older version in the marker must force a fresh install even though the binary itself is
  // intact.
  writeBytes(profile.runtimeDir() + L"\\version", "1.0.0\n");
  ASSERT_EQ(run({L"c"}).exitCode, 0u);
  expectInstalledRuntime();
}

TEST_F(Launch, DamagedRuntimeBehindACorrectMarkerIsRepaired) {
  ASSERT_EQ(run({L"a"}).exitCode, 0u);
  const std::string good = readBytes(runtime);
  ASSERT_GT(good.size(), 1000u);
  std::string random(4096, '\0');
  // A fixed-seed xorshift generator makes the random bytes the same on every run.
  std::uint32_t x = 2463534242u;
  for (char& c : random) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  struct Row {
    const char* what;
    std::string bytes;
  };
  // Each row damages the runtime while the version marker still names the right version, so the
  // check must look at the binary itself.
  const Row rows[] = {{"truncated", good.substr(0, good.size() / 2)}, {"empty", ""}, {"random", random}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    writeBytes(runtime, row.bytes);
    writeBytes(log, "");
    RunResult r = run({L"b"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    // Each repair still ends with exactly one start of the runtime.
    EXPECT_EQ(readFakeRuns(log).size(), 1u);
    expectInstalledRuntime();
  }
}

TEST_F(Launch, ErrorsAreUtf8WhenRedirected) {
  // A cache folder that cannot be created, under a profile path with non-ASCII letters.
  const std::wstring local = profile.root + L"\\Zoë – Ünïcode";
  ASSERT_TRUE(createDirectories(local));
  // A file sits where the cache folder must go, so creating that folder fails.
  writeBytes(local + L"\\vun", "a file where the cache folder belongs");
  RunResult r = run({L"x"}, {{L"LOCALAPPDATA", local}, {L"VUN_RUNTIME", requiredEnv(L"VUN_TEST_FAKE_RUNTIME")}});
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(r.err.starts_with("vun: failed to prepare CLI: ")) << r.err;
  EXPECT_NE(r.err.find(utf8(local)), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  // The error is exactly one line, with the non-ASCII path intact as UTF-8.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_TRUE(readFakeRuns(log).empty());
}

TEST_F(Launch, UnstartableRuntimeIsReported) {
  const std::wstring bogus = profile.root + L"\\bogus.exe";
  writeBytes(bogus, "this is not a program");
  RunResult r = run({L"x"}, {{L"VUN_RUNTIME", bogus}});
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(r.err.starts_with("vun: failed to start VUN runtime: ")) << r.err;
  // The system's message in words, naming the program, with no insert left as "%1".
  EXPECT_NE(r.err.find(utf8(bogus)), std::string::npos) << r.err;
  // The system message must have its insert filled with the program path.
  EXPECT_EQ(r.err.find('%'), std::string::npos) << r.err;
}

TEST_F(Launch, ParallelFirstStartsAllSucceed) {
  // Five at once on a fresh profile, as an editor and terminals do: one provisions, the
  // others wait for it and take the fast path.
  constexpr int N = 5;
  std::vector<std::unique_ptr<StartedProgram>> started;
  // Each launcher gets its own log, so every one can be checked to have started exactly one
  // runtime.
  for (int i = 0; i < N; ++i)
    started.push_back(std::make_unique<StartedProgram>(
        exe, std::vector<std::wstring>{L"--version"},
        EnvChanges{{L"VUN_FAKE_RUNTIME_LOG", log + std::to_wstring(i)}}, profile.home));
  for (int i = 0; i < N; ++i) {
    // Waits up to 60 s for each launcher in turn.
    RunResult r = started[i]->finish(60000);
    EXPECT_EQ(r.exitCode, 0u) << i << ": " << r.err;
    EXPECT_EQ(r.err, "") << i;  // standard error is a pipe: no waiting notice
    EXPECT_EQ(readFakeRuns(log + std::to_wstring(i)).size(), 1u) << i;
  }
  expectInstalledRuntime();
  const auto bundle = cliBundle();  // this test binary carries the same test bundle
  EXPECT_EQ(readBytes(payload), std::string(reinterpret_cast<const char*>(bundle.data()), bundle.size()));
  // The temporary bundle file used while writing the payload is gone once it is in place.
  EXPECT_FALSE(exists(payload + L".tmp"));
}

TEST_F(Launch, UnusableInstallFoldersAreRefusedBeforeAnythingIsWritten) {
  const std::wstring semicolon = profile.root + L"\\Local;x";
  const std::wstring suffix = L"\\Programs\\VUN";
  // Sized so that the install folder, root plus backslash plus the run of letters plus the suffix,
  // is exactly 208 characters, one more than allowed.
  const std::wstring tooLong = profile.root + L"\\" + std::wstring(208 - profile.root.size() - 1 - suffix.size(), L'l');
  struct Row {
    std::wstring local;
    std::string err;
    std::wstring mustNotExist;
  };
  const Row rows[] = {
      {L"rel\\appdata",
       "LOCALAPPDATA is \"rel\\appdata\", not a full path: set LOCALAPPDATA to a full path such as "
       "C:\\Users\\<name>\\AppData\\Local\n",
       profile.home + L"\\rel"},
      {semicolon,
       "install folder \"" + utf8(semicolon) + "\\Programs\\VUN\" contains \";\" and cannot be added to Path: "
       "set LOCALAPPDATA to a folder without \";\"\n",
       semicolon},
      {tooLong,
       "install folder \"" + utf8(tooLong) + "\\Programs\\VUN\" is too long (208 characters, at most 207): "
       "set LOCALAPPDATA to a shorter folder\n",
       tooLong},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(utf8(row.local));
    RunResult r = run({L"--version"}, {{L"LOCALAPPDATA", row.local}});
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.err, row.err);
    EXPECT_FALSE(exists(row.mustNotExist));
    // No row may start the runtime, so the shared log stays empty across all three.
    EXPECT_TRUE(readFakeRuns(log).empty());
  }
  // With a runtime of its own the CLI's cache is still not written to a relative folder.
  RunResult r = run({L"--version"}, {{L"LOCALAPPDATA", L"rel\\appdata"}, {L"VUN_RUNTIME", requiredEnv(L"VUN_TEST_FAKE_RUNTIME")}});
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(r.err.starts_with("vun: failed to prepare CLI: LOCALAPPDATA is \"rel\\appdata\", not a full path")) << r.err;
  EXPECT_FALSE(exists(profile.home + L"\\rel"));
  EXPECT_TRUE(readFakeRuns(log).empty());
}

TEST_F(Launch, SwitchesAreDroppedBeforeTheCLIRuns) {
  struct Row {
    std::vector<std::wstring> args, cli;
  };
  // The -s and -S switches are removed wherever they appear. "/q", ordinary words and an empty
  // argument pass through unchanged.
  const Row rows[] = {{{L"-s", L"--help"}, {L"--help"}},
                      {{L"run", L"build", L"-S"}, {L"run", L"build"}},
                      {{L"/q"}, {L"/q"}},
                      {{L"install"}, {L"install"}},
                      {{L""}, {L""}}};
  for (const Row& row : rows) {
    writeBytes(log, "");
    RunResult r = run(row.args);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(lastRun().args, childArgs(row.cli));
  }
}

TEST_F(Launch, UninstallSwitchAnywhereStopsTheCLI) {
  // Nothing is installed, so the quiet uninstall succeeds without touching anything.
  RunResult r = run({L"add", L"left-pad", L"-x", L"/S"});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(readFakeRuns(log).empty());
  // The runtime folder is not created by the uninstall.
  EXPECT_FALSE(exists(profile.runtimeDir()));
}

struct OnlineLaunch : Launch {
  LoopbackServer server;
  std::string archive = readBytes(testBin(L"..\\fake-runtime.zip"));
  RunResult runOnline(const std::string& path) {
    // Uses the online build, with the download address pointed at the loopback server.
    return run({L"hello"}, {{L"VUN_TEST_RUNTIME_URL", server.url(path)}}, requiredEnv(L"VUN_TEST_EXE_ONLINE"));
  }
  void expectNothingInstalled() {
    const std::wstring dir = profile.runtimeDir();
    EXPECT_FALSE(exists(runtime));
    EXPECT_FALSE(exists(dir + L"\\version"));
    EXPECT_FALSE(exists(dir + L"\\bun.exe"));
    EXPECT_TRUE(readFakeRuns(log).empty());
  }
};

const std::string NOTICE = "Installing VUN runtime\xE2\x80\xA6\n";

TEST_F(OnlineLaunch, DownloadsTheRuntime) {
  ASSERT_FALSE(archive.empty());
  server.route("/bun-windows-x64.zip", {200, archive, ""});
  RunResult r = runOnline("/bun-windows-x64.zip");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.err, NOTICE);
  expectInstalledRuntime();
  // Exactly one request reached the server, with the path and the string it records for it.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /bun-windows-x64.zip vun-runtime-installer"});
  // Ready now: no second download, no notice.
  r = runOnline("/bun-windows-x64.zip");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OnlineLaunch, FollowsARedirect) {
  // The redirect names the host as "localhost", while the first request used the address runOnline
  // gave.
  server.route("/latest", {302, "", "Location: " + utf8(server.url("/assets/rt.zip", "localhost")) + "\r\n"});
  server.route("/assets/rt.zip", {200, archive, ""});
  RunResult r = runOnline("/latest");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  expectInstalledRuntime();
}

TEST_F(OnlineLaunch, NotFoundInstallsNothing) {
  server.route("/missing.zip", {404, "no such asset", ""});
  RunResult r = runOnline("/missing.zip");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.err, NOTICE + "VUN runtime download failed: HTTP 404\n");
  EXPECT_FALSE(exists(profile.runtimeDir() + L"\\runtime.zip"));
  expectNothingInstalled();
}

TEST_F(OnlineLaunch, ShortDownloadIsADownloadFailure) {
  // The connection ends before the announced length: a failed download, not a digest mismatch.
  server.route("/cut.zip", {200, archive.substr(0, archive.size() / 2), "", archive.size()});
  RunResult r = runOnline("/cut.zip");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.err, NOTICE + "VUN runtime download failed: download incomplete: received " +
                       std::to_string(archive.size() / 2) + " of " + std::to_string(archive.size()) + " bytes\n");
  EXPECT_FALSE(exists(profile.runtimeDir() + L"\\runtime.zip"));
  expectNothingInstalled();
}

TEST_F(OnlineLaunch, SilentServerEndsTheDownloadWithinItsLimit) {
  // The server accepts and never answers; this test build gives up after 5 s of silence.
  server.route("/silent.zip", {200, archive, "", std::nullopt, 0});
  const ULONGLONG start = GetTickCount64();
  RunResult r = runOnline("/silent.zip");
  const ULONGLONG elapsed = GetTickCount64() - start;
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.err, NOTICE + "VUN runtime download failed: the server sent nothing for 5 seconds\n");
  EXPECT_GE(elapsed, 4500u);
  EXPECT_LT(elapsed, 20000u);
  EXPECT_FALSE(exists(profile.runtimeDir() + L"\\runtime.zip"));
  expectNothingInstalled();
}

TEST_F(OnlineLaunch, WrongDigestInstallsNothing) {
  // A well-formed archive whose bytes differ from the pinned digest.
  server.route("/other.zip", {200, ZipBuilder().file("bun-windows-x64/bun.exe", "not the pinned runtime").bytes(), ""});
  RunResult r = runOnline("/other.zip");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(r.err.starts_with(NOTICE + "VUN runtime archive digest mismatch")) << r.err;
  EXPECT_FALSE(exists(profile.runtimeDir() + L"\\extract"));
  expectNothingInstalled();
}

TEST_F(OnlineLaunch, WrongDigestKeepsAnOlderInstall) {
  ASSERT_TRUE(createDirectories(profile.runtimeDir()));
  writeBytes(runtime, "older runtime");
  writeBytes(profile.runtimeDir() + L"\\version", "1.0.0\n");
  server.route("/other.zip", {200, ZipBuilder().file("bun.exe", "tampered").bytes(), ""});
  RunResult r = runOnline("/other.zip");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(readBytes(runtime), "older runtime");
  EXPECT_EQ(readBytes(profile.runtimeDir() + L"\\version"), "1.0.0\n");
  // The failed update leaves the older files as they were and adds no bun.exe link.
  EXPECT_FALSE(exists(profile.runtimeDir() + L"\\bun.exe"));
}

}  // namespace
}  // namespace vun

namespace vun {
namespace {

// DLLs the loader resolves before main run through the normal search order, which starts in
// the executable's folder; only KnownDLLs (always taken from the system folder) may be imported.
TEST(ImportTable, OnlyKnownSystemDlls) {
  using testing::requiredEnv;
  // Checks both the offline and the online test builds.
  for (const wchar_t* var : {L"VUN_TEST_EXE", L"VUN_TEST_EXE_ONLINE"}) {
    const std::wstring exe = requiredEnv(var);
    // Maps the file as an image without running it, so import RVAs can be added directly to the
    // base.
    HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << testing::utf8(exe);
    // A handle loaded as an image resource has its low two bits set as flags; clearing them gives
    // the mapped base.
    auto base = reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(image) & ~uintptr_t(3));
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::set<std::string> names;
    // The import descriptor array ends with an entry whose Name is zero.
    for (auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
      std::string name(reinterpret_cast<const char*>(base + d->Name));
      // Names are lowercased because the import table may store them in any case.
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      names.insert(name);
    }
    FreeLibrary(image);
    // SHELL32 is a KnownDLL, but its own imports are not all: it is bound after the search is restricted.
    const std::set<std::string> known = {"advapi32.dll", "kernel32.dll", "msvcrt.dll"};
    for (const auto& name : names) EXPECT_TRUE(known.count(name)) << name << " imported by " << testing::utf8(exe);
    EXPECT_FALSE(names.count("user32.dll"));
    EXPECT_FALSE(names.count("shell32.dll"));
  }
}

}  // namespace
}  // namespace vun
