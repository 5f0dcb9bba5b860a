/*
 * Tests how ensureRuntime chooses between an override path, an existing install and provisioning,
 * and how downloadFile handles the HTTP status, short bodies, redirects, silence and dead ports.
 * Each test makes a TempProfile, and ensureRuntime, which is given no folder, finds its folders
 * through it. This binary embeds no runtime archive, so any case that has to provision ends in the
 * "offline installer" error, and the tests read that error as proof that provisioning was
 * attempted. Download cases use a LoopbackServer whose routes set the status, body, extra headers,
 * an optional announced length and an optional stall point.
 */
#include <gtest/gtest.h>

#include "fs.h"
#include "payload.h"
#include "runtime.h"
#include "testing.h"

namespace vun {
namespace {

using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::TempProfile;
using testing::utf8;

// This test binary embeds no runtime archive, so provisioning needs a download.
TEST(EnsureRuntime, OfflineWithoutEmbeddedArchiveFails) {
  TempProfile profile(L"offline");
  // Precondition: if an archive were embedded, the offline error below could not be reached.
  ASSERT_TRUE(embeddedRuntime().empty());
  auto r = ensureRuntime(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(utf8(r.error().text()),
            "offline installer is missing embedded runtime (rebuild with npm run build:windows)");
  // A failed provisioning leaves no version marker, and that marker is what the fast path reads.
  EXPECT_FALSE(testing::exists(profile.runtimeDir() + L"\\version"));
}

TEST(EnsureRuntime, OverrideWinsWhenThePathExists) {
  TempProfile profile(L"override");
  const std::wstring other = profile.root + L"\\elsewhere\\my-bun.exe";
  ASSERT_TRUE(createDirectories(profile.root + L"\\elsewhere"));
  testing::writeBytes(other, "x");
  {
    // ScopedEnv holds the variable only for this block, so each case starts from the state before
    // it.
    ScopedEnv env(L"VUN_RUNTIME", other);
    auto r = ensureRuntime(false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, other);
    EXPECT_FALSE(testing::exists(profile.installDir()));  // nothing created
  }
  {
    // A folder is no runtime: an error that names it, and nothing is created.
    ScopedEnv env(L"VUN_RUNTIME", profile.root + L"\\elsewhere");
    auto r = ensureRuntime(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(utf8(r.error().text()),
              "VUN_RUNTIME names a folder, not the runtime binary: " + utf8(profile.root + L"\\elsewhere"));
    EXPECT_FALSE(testing::exists(profile.installDir()));
  }
  // A VUN_RUNTIME that names a missing file raises no error of its own. ensureRuntime falls back
  // to normal provisioning, which fails here as offline.
  ScopedEnv env(L"VUN_RUNTIME", profile.root + L"\\missing.exe");
  auto r = ensureRuntime(false);
  ASSERT_FALSE(r);  // ignored: normal provisioning, which has nothing to install from here
  EXPECT_TRUE(utf8(r.error().text()).starts_with("offline installer"));
}

TEST(EnsureRuntime, ReadyMarkerIsAcceptedWithBlanksAround) {
  const std::string version = utf8(buildSettings().runtimeVersion);
  // Trailing LF, trailing CRLF, and spaces or tabs on both sides are each trimmed before the
  // marker is compared with the runtime version.
  for (const std::string& marker : {version + "\n", version + "\r\n", "  " + version + " \t"}) {
    // Each marker gets a fresh profile, so no file from one case carries into the next.
    TempProfile profile(L"marker");
    ASSERT_TRUE(createDirectories(profile.runtimeDir()));
    const std::wstring binary = profile.runtimeDir() + L"\\vun-runtime.exe";
    testing::writeBytes(binary, "installed");
    testing::writeBytes(profile.runtimeDir() + L"\\version", marker);
    auto r = ensureRuntime(false);
    ASSERT_TRUE(r) << utf8(r.error().text());
    EXPECT_EQ(*r, binary);
    // The second name, bun.exe, is created only when provisioning; an install accepted through its
    // marker gets none.
    EXPECT_FALSE(testing::exists(profile.runtimeDir() + L"\\bun.exe"));  // the fast path writes nothing
  }
}

TEST(EnsureRuntime, TheSizeRecordDecidesOnceItIsThere) {
  TempProfile profile(L"size");
  const std::wstring dir = profile.runtimeDir(), record = dir + L"\\vun-runtime.size";
  ASSERT_TRUE(createDirectories(dir));
  testing::writeBytes(dir + L"\\vun-runtime.exe", "installed");
  testing::writeBytes(dir + L"\\version", "1.3.12\n");
  // An install from before sizes were recorded is taken as it is, and its size recorded.
  auto r = ensureRuntime(false);
  ASSERT_TRUE(r) << utf8(r.error().text());
  // "installed" is 9 bytes long, so the record written on acceptance reads "9\n".
  EXPECT_EQ(testing::readBytes(record), "9\n");
  // From then on a binary of another size is provisioned again (which this build cannot).
  for (const char* damaged : {"install", "installed and more", ""}) {
    SCOPED_TRACE(damaged);
    testing::writeBytes(dir + L"\\vun-runtime.exe", damaged);
    r = ensureRuntime(false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(utf8(r.error().text()).starts_with("offline installer")) << utf8(r.error().text());
  }
  // And an empty binary is never taken, recorded or not.
  ASSERT_TRUE(deleteFile(record));
  EXPECT_FALSE(ensureRuntime(false));
  EXPECT_FALSE(testing::exists(record));
}

TEST(EnsureRuntime, StaleOrIncompleteInstallProvisionsAgain) {
  struct Row {
    const char* what;
    std::string marker;
    bool binary;
  };
  // Each row breaks exactly one condition: the marker matches the version, the binary exists, the
  // marker exists.
  const Row rows[] = {{"other version", "1.2.0\n", true}, {"binary missing", "1.3.12\n", false}, {"no marker", "", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempProfile profile(L"stale");
    ASSERT_TRUE(createDirectories(profile.runtimeDir()));
    if (row.binary) testing::writeBytes(profile.runtimeDir() + L"\\vun-runtime.exe", "old");
    // An empty marker in a row means the version file is never written.
    if (!row.marker.empty()) testing::writeBytes(profile.runtimeDir() + L"\\version", row.marker);
    auto r = ensureRuntime(false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(utf8(r.error().text()).starts_with("offline installer"));
  }
}

TEST(DownloadFile, SavesTheBodyOf200AndSendsTheUserAgent) {
  TempProfile profile(L"dl");
  LoopbackServer server;
  // 300000 bytes with a single 'q' at offset 1234, so a chunk that is dropped or out of order
  // fails the comparison.
  std::string body(300000, 'z');
  body[1234] = 'q';
  server.route("/bun.zip", {200, body, ""});
  const std::wstring dest = profile.root + L"\\runtime.zip";
  auto r = downloadFile(server.url("/bun.zip"), dest);
  ASSERT_TRUE(r) << utf8(r.error().text());
  EXPECT_EQ(testing::readBytes(dest), body);
  ASSERT_EQ(server.requests().size(), 1u);
  // The server logs each request as method, path and User-Agent.
  EXPECT_EQ(server.requests()[0], "GET /bun.zip vun-runtime-installer");
}

TEST(DownloadFile, StatusOtherThan200LeavesTheDestinationAlone) {
  TempProfile profile(L"dl404");
  LoopbackServer server;
  server.route("/gone", {404, "not found", ""});
  // 204 counts as success in HTTP but is not 200, and downloadFile still refuses it.
  server.route("/teapot-ok", {204, "", ""});
  const std::wstring dest = profile.root + L"\\runtime.zip";
  auto r = downloadFile(server.url("/gone"), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(utf8(r.error().text()), "HTTP 404");
  EXPECT_FALSE(testing::exists(dest));

  // A file already at the destination shows that a refused response neither overwrites nor deletes
  // it.
  testing::writeBytes(dest, "previous");
  r = downloadFile(server.url("/teapot-ok"), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(utf8(r.error().text()), "HTTP 204");
  EXPECT_EQ(testing::readBytes(dest), "previous");
}

TEST(DownloadFile, ShortBodyIsAFailureAndNothingIsKept) {
  TempProfile profile(L"dlshort");
  LoopbackServer server;
  // The route sends 1000 bytes but announces 5000, so the body ends short.
  server.route("/short.zip", {200, std::string(1000, 'z'), "", 5000});
  const std::wstring dest = profile.root + L"\\runtime.zip";
  // An earlier file at the destination is removed as well, so no partial or stale download is
  // left.
  testing::writeBytes(dest, "an earlier, damaged download");
  auto r = downloadFile(server.url("/short.zip"), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(utf8(r.error().text()), "download incomplete: received 1000 of 5000 bytes");
  EXPECT_FALSE(testing::exists(dest));
}

TEST(DownloadFile, FollowsRedirectsToAnotherHost) {
  TempProfile profile(L"dlredir");
  LoopbackServer server;
  // The redirect names the host "localhost" instead of the address in the first URL, so the client
  // has to follow it to another host name; that takes two requests.
  server.route("/start", {302, "", "Location: " + utf8(server.url("/final", "localhost")) + "\r\n"});
  server.route("/final", {200, "payload", ""});
  const std::wstring dest = profile.root + L"\\runtime.zip";
  auto r = downloadFile(server.url("/start"), dest);
  ASSERT_TRUE(r) << utf8(r.error().text());
  EXPECT_EQ(testing::readBytes(dest), "payload");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(DownloadFile, SilentServerEndsWithinTheSilenceLimit) {
  // Silent once it has accepted; silent after the headers and the start of the body.
  const unsigned limit = buildSettings().downloadSilenceSeconds;
  // The limit comes from build settings; a larger one would make each row wait that long.
  ASSERT_LE(limit, 10u) << "the test build waits seconds, not minutes";
  struct Row {
    const char* what;
    size_t stallAfter;
  };
  // With stallAfter 0 the server goes quiet as soon as it accepts; with 500 it stalls after 500
  // bytes of headers and body.
  for (const Row& row : {Row{"no answer", 0}, Row{"headers, then part of the body", 500}}) {
    SCOPED_TRACE(row.what);
    TempProfile profile(L"dlsilent");
    LoopbackServer server;
    server.route("/slow.zip", {200, std::string(100000, 'z'), "", std::nullopt, row.stallAfter});
    const std::wstring dest = profile.root + L"\\runtime.zip";
    const ULONGLONG start = GetTickCount64();
    auto r = downloadFile(server.url("/slow.zip"), dest);
    const ULONGLONG elapsed = GetTickCount64() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(utf8(r.error().text()), "the server sent nothing for " + std::to_string(limit) + " seconds");
    // 500 ms of slack for timer granularity: with a 5 s limit, elapsed must be at least 4500 ms.
    EXPECT_GE(elapsed + 500, limit * 1000ull);
    EXPECT_LT(elapsed, (limit + 10) * 1000ull);  // a silence ends at once, not at the 300 s limit
    EXPECT_FALSE(testing::exists(dest));
  }
}

TEST(DownloadFile, DeadPortFails) {
  TempProfile profile(L"dldead");
  int port;
  {
    // The server is created and destroyed inside this block to get a port that nothing listens on
    // afterward.
    LoopbackServer closed;
    port = closed.port();
  }
  const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/x";
  auto r = downloadFile(url, profile.root + L"\\f");
  ASSERT_FALSE(r);
  EXPECT_FALSE(testing::exists(profile.root + L"\\f"));
  // What failed, in words, then the code.
  const std::string text = utf8(r.error().text()), prefix = "Get " + utf8(url) + ": ", code = " (WinHTTP error 12029)";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with(code)) << text;
  // The extra 5 characters require a real message between the prefix and the code, not the two
  // pasted together.
  EXPECT_GT(text.size(), prefix.size() + code.size() + 5) << text;
  EXPECT_EQ(text.find("system error"), std::string::npos) << text;
}

}  // namespace
}  // namespace vun
