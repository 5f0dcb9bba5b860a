// The release dist/vun.exe with its real embedded runtime. Only network-free runs: the Windows
// runtime crashes under wine 8 when it uses the network.
#include <gtest/gtest.h>

#include <filesystem>

#include "fs.h"
#include "payload.h"
#include "testing.h"

namespace vun {
namespace {

using namespace vun::testing;

// Every file below root with its last-write time.
std::vector<std::pair<std::wstring, std::uint64_t>> snapshot(const std::wstring& root) {
  // Each file is paired with its last-write time; if that time cannot be read it is recorded as 0,
  // so the file still shows up in the list.
  std::vector<std::pair<std::wstring, std::uint64_t>> files;
  std::error_code ec;
  // An error opening or advancing the walk ends it rather than throwing, so a missing root gives
  // an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    files.emplace_back(it->path().wstring(), fileWriteTime(it->path().wstring()).value_or(0));
  // Sorting lets two snapshots be compared with == whatever order the walk produced.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ReleaseSmoke, VersionProvisionsTheRuntimeThenWritesNothing) {
  const std::wstring exe = requiredEnv(L"VUN_RELEASE_EXE");
  if (!exists(exe)) GTEST_SKIP() << "no release build at " << utf8(exe) << " (npm run build:windows)";
  TempProfile profile(L"release");

  // No environment changes; the 300000 ms limit leaves room for the first run to expand the
  // embedded runtime.
  RunResult first = runProgram(exe, {L"--version"}, {}, profile.home, 300000);
  EXPECT_EQ(first.exitCode, 0u) << first.err;
  EXPECT_EQ(first.out, utf8(buildSettings().cliVersion) + "\n");
  EXPECT_EQ(first.err, "");
  const std::wstring dir = profile.runtimeDir();
  EXPECT_TRUE(sameFile(dir + L"\\vun-runtime.exe", dir + L"\\bun.exe"));
  EXPECT_EQ(readBytes(dir + L"\\version"), "1.3.12\n");
  // Neither the archive nor the extraction folder survives a successful first run.
  EXPECT_FALSE(exists(dir + L"\\runtime.zip"));
  EXPECT_FALSE(exists(dir + L"\\extract"));

  // Taken after provisioning, so the second run must leave every path and write time under the
  // local folder exactly as it was.
  auto before = snapshot(profile.local);
  RunResult second = runProgram(exe, {L"--version"}, {}, profile.home, 300000);
  EXPECT_EQ(second.exitCode, 0u) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(snapshot(profile.local), before);
}

}  // namespace
}  // namespace vun
