/*
 * Tests the launcher helpers that run before the runtime starts. The first helper puts the runtime
 * folder at the head of the child's search path. Other helpers build and split command lines,
 * checked against CommandLineToArgvW, and remove duplicate environment entries. More tests cover
 * writing the CLI bundle and an empty settings file into the per-version cache, and the bun.exe
 * hard-link shim. sameFile, which several of these checks rely on, is tested last.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "child.h"
#include "fs.h"
#include "launch.h"
#include "paths.h"
#include "payload.h"
#include "testing.h"
#include "text.h"

namespace vun {
namespace {

using testing::TempProfile;
using testing::utf8;
using Env = std::vector<std::wstring>;

TEST(WithRuntimeOnPath, RewritesTheSearchPath) {
  const std::wstring rt = L"C:\\VUN\\runtime\\vun-runtime.exe";
  struct Row {
    const char* what;
    Env in, want;
  };
  // The runtime folder is the parent of rt. Its other spellings are dropped: different case, a
  // trailing backslash, forward slashes, "/.". In row two, three spellings go and only "C:\x"
  // stays after the new first entry. The variable is renamed PATH and stays where the first one
  // was.
  const Row rows[] = {
      {"empty part dropped, position kept",
       {L"A=1", L"Path=C:\\a;;C:\\b", L"Z=2"},
       {L"A=1", L"PATH=C:\\VUN\\runtime;C:\\a;C:\\b", L"Z=2"}},
      {"runtime folder in other case or with trailing backslash dropped",
       {L"PATH=c:\\vun\\RUNTIME\\;C:\\x;C:/VUN/runtime/.;C:\\VUN\\runtime"},
       {L"PATH=C:\\VUN\\runtime;C:\\x"}},
      {"no search path: appended last", {L"A=1", L"B=2"}, {L"A=1", L"B=2", L"PATH=C:\\VUN\\runtime"}},
      {"second search path dropped",
       {L"path=C:\\one", L"X=1", L"PATH=C:\\two"},
       {L"PATH=C:\\VUN\\runtime;C:\\one", L"X=1"}},
      {"=drive entries and entries without = untouched",
       {L"=C:=C:\\work", L"NOEQUALS", L"=::=::\\", L"PATH=C:\\a"},
       {L"=C:=C:\\work", L"NOEQUALS", L"=::=::\\", L"PATH=C:\\VUN\\runtime;C:\\a"}},
      {"blanks, quotes and other duplicates stay as they are",
       {L"PATH= C:\\a ;\"C:\\q\";C:\\a;C:\\a"},
       {L"PATH=C:\\VUN\\runtime; C:\\a ;\"C:\\q\";C:\\a;C:\\a"}},
      {"PATHEXT is not the search path", {L"PATHEXT=.exe"}, {L"PATHEXT=.exe", L"PATH=C:\\VUN\\runtime"}},
      {"empty value", {L"PATH="}, {L"PATH=C:\\VUN\\runtime"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(withRuntimeOnPath(rt, row.in), row.want);
  }
}

// composeCommandLine must quote so that the system split gives back the same list. This includes
// an empty argument, trailing backslashes, embedded quotes, a tab and non-ASCII text.
TEST(CommandLine, QuotedArgumentsParseBackUnchanged) {
  const Env args = {L"C:\\Program Files\\VUN\\runtime\\vun-runtime.exe",
                    L"plain",
                    L"",
                    L"two words",
                    L"say \"hi\"",
                    L"trailing\\",
                    L"trailing space\\",
                    L"\\\\server\\share\\",
                    L"back\\\\\"quote",
                    L"\"",
                    L"\\\"",
                    L"tab\there",
                    L"Zoë – “x”"};
  std::wstring line = composeCommandLine(args);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  // argv[0] is kept, so the program path also has to survive quoting.
  Env parsed(argv, argv + argc);
  // CommandLineToArgvW returns one LocalAlloc block, freed here with LocalFree.
  LocalFree(argv);
  EXPECT_EQ(parsed, args) << utf8(line);
}

TEST(CommandLine, SplitsAsCommandLineToArgvWDoes) {
  // The system's own splitting is the oracle, quirks included.
  const std::wstring lines[] = {
      L"vun.exe",
      L"vun.exe a b",
      L"\"C:\\Program Files\\vun.exe\" \"two words\" x",
      L"\"C:\\p q\\vun.exe\"next arg",
      L"C:\\vun.exe\t a\t\tb ",
      L"vun a\\\\\"b c\" d\\\"e a\\b\\\\",
      L"vun \"a\"\"b\" \"\"\"\" \"\"\"\"\"\" \"\" \"\"",
      L"vun \"unterminated \\\"quote",
      L"vun \"\"\"x\"\"\" \"a\"\"\"b\"",
      L"vun Zoë \"– “x”\"",
      L"\"vun\"",
      L"vun \"\"",
  };
  for (const auto& line : lines) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    Env expected(argv, argv + argc);
    LocalFree(argv);
    // splitCommandLine must match the system on every line, including doubled quotes and an
    // unterminated quote.
    EXPECT_EQ(splitCommandLine(line), expected) << utf8(line);
  }
}

TEST(Environment, LastOccurrenceWins) {
  // Names compare without case. An earlier duplicate is removed and the last one stays where it
  // is, "=C:" entries included.
  EXPECT_EQ(dedupeEnvironment({L"VUN_RUNTIME=old", L"A=1", L"=C:=C:\\", L"vun_runtime=new", L"=C:=D:\\"}),
            (Env{L"A=1", L"vun_runtime=new", L"=C:=D:\\"}));
}

// The cache path is LOCALAPPDATA\vun\cli\<cliVersion>\vun.mjs, with bunfig.toml beside it.
std::wstring payloadPath(const TempProfile& p) { return p.local + L"\\vun\\cli\\" + buildSettings().cliVersion + L"\\vun.mjs"; }
std::wstring configPath(const TempProfile& p) { return parentPath(payloadPath(p)) + L"\\bunfig.toml"; }

std::string bundleText() {
  auto b = cliBundle();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(EnsureCLI, WritesThePayloadOnlyWhenItDiffers) {
  TempProfile profile(L"cli");
  const std::wstring payload = payloadPath(profile);
  ASSERT_FALSE(bundleText().empty());

  // The first call writes the payload through a temporary file, which must be gone afterwards.
  auto first = ensureCLI();
  ASSERT_TRUE(first) << utf8(first.error().text());
  EXPECT_EQ(first->bundle, payload);
  EXPECT_EQ(testing::readBytes(payload), bundleText());
  EXPECT_FALSE(testing::exists(payload + L".tmp"));
  EXPECT_EQ(GetFileAttributesW(payload.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  // Equal: nothing written, the modification time stays.
  FILETIME old{1000, 30000000};
  {
    UniqueHandle h(CreateFileW(payload.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &old));
  }
  auto before = fileWriteTime(payload);
  ASSERT_TRUE(ensureCLI());
  EXPECT_EQ(*fileWriteTime(payload), *before);

  // One byte different, or shorter: rewritten.
  std::string changed = bundleText();
  // Flipping the low bit of the middle byte keeps the length the same, so only a content
  // comparison can find it.
  changed[changed.size() / 2] ^= 1;
  // Three damaged forms: one bit changed, one byte short, and empty. Each must be rewritten to the
  // bundle.
  for (const std::string& damaged : {changed, bundleText().substr(0, bundleText().size() - 1), std::string()}) {
    testing::writeBytes(payload, damaged);
    ASSERT_TRUE(ensureCLI());
    EXPECT_EQ(testing::readBytes(payload), bundleText());
  }
}

TEST(EnsureCLI, FallsBackToTheTemporaryFolder) {
  TempProfile profile(L"clitmp");
  // With LOCALAPPDATA unset, the cache goes under the profile's temporary folder.
  testing::ScopedEnv local(L"LOCALAPPDATA", std::nullopt);
  auto files = ensureCLI();
  ASSERT_TRUE(files);
  const std::wstring folder = profile.temp + L"\\vun\\cli\\" + buildSettings().cliVersion;
  EXPECT_EQ(utf8(files->bundle), utf8(folder + L"\\vun.mjs"));
  EXPECT_EQ(utf8(files->config), utf8(folder + L"\\bunfig.toml"));
  EXPECT_EQ(testing::readBytes(files->bundle), bundleText());
}

TEST(EnsureCLI, KeepsTheRuntimeSettingsFileEmpty) {
  TempProfile profile(L"clicfg");
  const std::wstring config = configPath(profile);
  auto files = ensureCLI();
  ASSERT_TRUE(files) << utf8(files.error().text());
  EXPECT_EQ(files->config, config);
  ASSERT_TRUE(testing::exists(config));
  EXPECT_EQ(testing::readBytes(config), "");

  // Empty: left alone.
  FILETIME old{1000, 30000000};
  {
    UniqueHandle h(CreateFileW(config.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &old));
  }
  auto before = fileWriteTime(config);
  ASSERT_TRUE(ensureCLI());
  EXPECT_EQ(*fileWriteTime(config), *before);

  // Something written into it, or a read-only one: emptied again through the temporary file.
  testing::writeBytes(config, "preload = [\"./evil.ts\"]\n");
  ASSERT_TRUE(ensureCLI());
  EXPECT_EQ(testing::readBytes(config), "");
  testing::writeBytes(config, "x");
  // A read-only settings file must be replaced too, with no ".tmp" left behind.
  SetFileAttributesW(config.c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(ensureCLI());
  EXPECT_EQ(testing::readBytes(config), "");
  EXPECT_FALSE(testing::exists(config + L".tmp"));
}

TEST(EnsureCLI, StartSwitchesNameTheSettingsFileInOneArgument) {
  const CliFiles files{L"C:\\Users\\Zoë O'Neil\\vun\\vun.mjs", L"C:\\Users\\Zoë O'Neil\\vun\\bunfig.toml"};
  // "--config=" and the path form one argument, so the blanks and the apostrophe need no separate
  // value.
  EXPECT_EQ(cliStartSwitches(files),
            (Env{L"--no-env-file", L"--config=C:\\Users\\Zoë O'Neil\\vun\\bunfig.toml"}));
}

TEST(EnsureCLI, ReplacesAReadOnlyPayload) {
  // The first rename cannot replace a read-only target; the payload is deleted and renamed again.
  TempProfile profile(L"clirename");
  const std::wstring payload = payloadPath(profile);
  ASSERT_TRUE(createDirectories(parentPath(payload)));
  // A read-only stale payload forces the second path: delete, then rename again.
  testing::writeBytes(payload, "stale");
  SetFileAttributesW(payload.c_str(), FILE_ATTRIBUTE_READONLY);
  auto r = ensureCLI();
  ASSERT_TRUE(r) << utf8(r.error().text());
  EXPECT_EQ(testing::readBytes(payload), bundleText());
}

TEST(EnsureCLI, ReportsAnUnwritableCacheFolder) {
  TempProfile profile(L"clifail");
  // A file where the cache folder should be.
  testing::writeBytes(profile.local + L"\\vun", "not a folder");
  auto r = ensureCLI();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().systemCode(), 0u);
}

// In our runtime folder the shim is ours: a different bun.exe there is replaced by a link.
TEST(BunShim, HardLinkInTheRuntimeFolder) {
  TempProfile profile(L"shim");
  const std::wstring runtime = profile.runtimeDir() + L"\\vun-runtime.exe";
  const std::wstring shim = profile.runtimeDir() + L"\\bun.exe";
  ASSERT_TRUE(createDirectories(profile.runtimeDir()));
  testing::writeBytes(runtime, "runtime v1");
  testing::writeBytes(shim, "an older copy");
  EXPECT_FALSE(sameFile(runtime, shim));

  // The older copy is replaced by a hard link. A second call finds the link and keeps it.
  ASSERT_TRUE(ensureBunShim(runtime));
  EXPECT_TRUE(sameFile(runtime, shim));
  EXPECT_EQ(testing::readBytes(shim), "runtime v1");
  ASSERT_TRUE(ensureBunShim(runtime));  // already linked: kept
  EXPECT_TRUE(sameFile(runtime, shim));
}

// Elsewhere (a runtime named by VUN_RUNTIME) a bun.exe that is not the runtime is the user's.
TEST(BunShim, AUsersBunIsNeverReplaced) {
  struct Row {
    const char* what;
    std::optional<std::string> bun;  // bun.exe beside the runtime before, nullopt: none
    bool linkFirst;                   // bun.exe is a hard link of the runtime
    bool linked;                      // afterwards bun.exe is the runtime
  };
  const Row rows[] = {
      {"no bun.exe: the shim is made", std::nullopt, false, true},
      {"bun.exe is the runtime already: kept", std::nullopt, true, true},
      {"a different bun.exe: left alone, no error", "the user's own bun", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempProfile profile(L"usershim");
    const std::wstring folder = profile.home + L"\\tools";
    const std::wstring runtime = folder + L"\\my-runtime.exe", shim = folder + L"\\bun.exe";
    ASSERT_TRUE(createDirectories(folder));
    testing::writeBytes(runtime, "custom runtime");
    if (row.bun) testing::writeBytes(shim, *row.bun);
    if (row.linkFirst) {
      ASSERT_TRUE(createHardLink(shim, runtime));
    }

    // ensureBunShim succeeds in every row, even when it leaves the user's bun.exe alone.
    EXPECT_TRUE(ensureBunShim(runtime));
    EXPECT_EQ(sameFile(runtime, shim), row.linked);
    // Afterwards bun.exe holds either the user's text or the runtime's bytes.
    EXPECT_EQ(testing::readBytes(shim), row.bun.value_or("custom runtime"));
  }

  // A runtime that is itself bun.exe needs no shim.
  TempProfile profile(L"selfshim");
  const std::wstring bun = profile.home + L"\\bun.exe";
  testing::writeBytes(bun, "bun itself");
  // A runtime named bun.exe is left as it is.
  EXPECT_TRUE(ensureBunShim(bun));
  EXPECT_EQ(testing::readBytes(bun), "bun itself");
}

TEST(SameFile, ComparesFileIdentity) {
  TempProfile profile(L"same");
  const std::wstring a = profile.root + L"\\a.txt", b = profile.root + L"\\b.txt", link = profile.root + L"\\l.txt";
  testing::writeBytes(a, "x");
  testing::writeBytes(b, "x");
  ASSERT_TRUE(createHardLink(link, a));
  EXPECT_TRUE(sameFile(a, link));
  // File identity ignores case and a "\.\" step in the path.
  EXPECT_TRUE(sameFile(a, profile.root + L"\\.\\A.TXT"));
  EXPECT_FALSE(sameFile(a, b));
  EXPECT_FALSE(sameFile(a, profile.root + L"\\missing"));
  // A missing path is never the same file, not even as itself.
  EXPECT_FALSE(sameFile(profile.root + L"\\missing", profile.root + L"\\missing"));
  // Names in different folders.
  ASSERT_TRUE(createDirectories(profile.root + L"\\sub"));
  // A hard link in another folder is still the same file.
  ASSERT_TRUE(createHardLink(profile.root + L"\\sub\\linked.txt", a));
  EXPECT_TRUE(sameFile(a, profile.root + L"\\sub\\linked.txt"));
  EXPECT_FALSE(sameFile(b, profile.root + L"\\sub\\linked.txt"));
}

}  // namespace
}  // namespace vun
