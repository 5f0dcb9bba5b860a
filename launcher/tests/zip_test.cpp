/*
 * Tests extractBunFromZip and fileSHA256. extractBunFromZip unpacks a zip into a destination
 * folder and returns the path of the extracted bun binary. Archives are built by ZipBuilder from
 * stored or deflate entries and written into a fresh TempProfile for each case. The cases cover
 * the release layout, emptying the destination first, choosing among several binaries, checksum
 * and path-escape errors, damaged archives, and which files remain after a failure. The SHA-256
 * test checks lowercase hex digests, and failure on a missing file.
 */
#include <gtest/gtest.h>

#include "fs.h"
#include "runtime.h"
#include "testing.h"
#include "zip.h"

namespace vun {
namespace {

using testing::TempProfile;
using testing::utf8;
using testing::ZipBuilder;
using M = ZipBuilder::Method;

std::string sample(size_t n) {
  std::string s;
  // A deterministic letter pattern, for example i=0 gives 'a' and i=1 gives 7919 % 26 = 15, which
  // is 'p'. This makes large contents repeatable without being a single repeated byte.
  for (size_t i = 0; i < n; ++i) s.push_back(char('a' + (i * 7919 % 26)));
  return s;
}

// dest sits two levels below root, so an entry escaping one level lands in root\runtime, where the
// failure rows look for x.txt.
struct Fixture {
  TempProfile profile{L"zip"};
  std::wstring archive = profile.root + L"\\a.zip";
  std::wstring dest = profile.root + L"\\runtime\\extract";
};

TEST(ExtractBunFromZip, ReleaseLayoutWithStoredAndDeflateEntries) {
  Fixture f;
  const std::string bin = sample(300000);
  ZipBuilder()
      .folder("bun-windows-x64/")
      .file("bun-windows-x64/bun.exe", bin, M::deflate)
      .file("bun-windows-x64/LICENSE", "stored text", M::stored)
      .write(f.archive);
  // Creates runtime so the sibling file next to extract has a folder to go in.
  ASSERT_TRUE(createDirectories(f.profile.root + L"\\runtime"));
  // "extract-sibling" shares the destination's name as a prefix, so clearing the destination must
  // not sweep it up.
  testing::writeBytes(f.dest + L"-sibling", "keep");  // a file next to the destination stays
  auto found = extractBunFromZip(f.archive, f.dest);
  ASSERT_TRUE(found) << utf8(found.error().text());
  EXPECT_EQ(utf8(*found), utf8(f.dest + L"\\bun-windows-x64\\bun.exe"));
  EXPECT_EQ(testing::readBytes(*found), bin);
  EXPECT_EQ(testing::readBytes(f.dest + L"\\bun-windows-x64\\LICENSE"), "stored text");
  EXPECT_EQ(testing::readBytes(f.dest + L"-sibling"), "keep");
}

// Anything already under the destination, including nested folders, is gone after extraction.
TEST(ExtractBunFromZip, EmptiesTheDestinationFirst) {
  Fixture f;
  ASSERT_TRUE(createDirectories(f.dest + L"\\old"));
  testing::writeBytes(f.dest + L"\\old\\left.txt", "leftover");
  ZipBuilder().file("bun.exe", "x").write(f.archive);
  ASSERT_TRUE(extractBunFromZip(f.archive, f.dest));
  EXPECT_FALSE(testing::exists(f.dest + L"\\old"));
}

TEST(ExtractBunFromZip, Failures) {
  struct Row {
    const char* what;
    ZipBuilder zip;
    std::string error;  // start of the error text
  };
  const std::string big = sample(5000);
  Row rows[] = {
      {"wrong CRC on a deflate entry", ZipBuilder().file("bun-windows-x64/bun.exe", big, M::deflate, 0x10),
       "zip: checksum error"},
      {"wrong CRC on a stored entry", ZipBuilder().file("bun.exe", big, M::stored, 1), "zip: checksum error"},
      {"no binary", ZipBuilder().folder("bun-windows-x64/").file("bun-windows-x64/README.md", "hi"),
       "runtime archive missing binary"},
      {"entry outside the folder", ZipBuilder().file("ok.txt", "fine").file("../x.txt", "escape"), "invalid zip path"},
      {"backslash escape", ZipBuilder().file("a\\..\\..\\x.txt", "escape"), "invalid zip path"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.zip.write(f.archive);
    auto r = extractBunFromZip(f.archive, f.dest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(utf8(r.error().text()).starts_with(row.error)) << utf8(r.error().text());
    EXPECT_FALSE(testing::exists(f.profile.root + L"\\runtime\\x.txt"));
  }
}

// Extraction stops at the escaping entry without undoing earlier ones, so ok.txt stays.
TEST(ExtractBunFromZip, EntriesBeforeAnEscapeStay) {
  Fixture f;
  ZipBuilder().file("ok.txt", "fine").file("../x.txt", "escape").write(f.archive);
  EXPECT_FALSE(extractBunFromZip(f.archive, f.dest));
  EXPECT_EQ(testing::readBytes(f.dest + L"\\ok.txt"), "fine");
}

// When several entries are named bun.exe in any letter case, the last one is returned. A bare
// "bun" name is also accepted as the binary.
TEST(ExtractBunFromZip, PicksTheLastBinaryCaseInsensitively) {
  Fixture f;
  ZipBuilder().file("a/bun.exe", "first").file("b/BUN.EXE", "second").file("c/notes.txt", "n").write(f.archive);
  auto found = extractBunFromZip(f.archive, f.dest);
  ASSERT_TRUE(found);
  EXPECT_EQ(utf8(*found), utf8(f.dest + L"\\b\\BUN.EXE"));
  EXPECT_EQ(testing::readBytes(*found), "second");

  Fixture g;
  ZipBuilder().file("x/bun", "unix name").write(g.archive);
  found = extractBunFromZip(g.archive, g.dest);
  ASSERT_TRUE(found);
  EXPECT_EQ(testing::readBytes(*found), "unix name");
}

TEST(ZipReader, RejectsDamagedArchives) {
  Fixture f;
  // Noise barely compresses, so the compressed stream is long enough to damage in the middle.
  std::string noise(4000, '\0');
  std::uint32_t x = 12345;
  // A fixed 32-bit recurrence, keeping its top byte, gives the same noisy bytes on every run.
  for (auto& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
  const std::string good = ZipBuilder().file("bun.exe", noise).bytes();
  // Guarantees the archive extends well past byte 300, so overwriting bytes 100 to 299 damages
  // data rather than running off the end.
  ASSERT_GT(good.size(), 3000u);
  std::string damaged = good;
  for (size_t i = 100; i < 300; ++i) damaged[i] = char(0xFF);
  const std::pair<const char*, std::string> rows[] = {
      {"not a zip", "hello world, this is not an archive at all"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"damaged compressed data", damaged},
  };
  for (const auto& [what, bytes] : rows) {
    SCOPED_TRACE(what);
    testing::writeBytes(f.archive, bytes);
    EXPECT_FALSE(extractBunFromZip(f.archive, f.dest));
  }
  testing::writeBytes(f.archive, good);
  auto found = extractBunFromZip(f.archive, f.dest);
  ASSERT_TRUE(found);
  EXPECT_EQ(testing::readBytes(*found), noise);
}

// Digests are lowercase hex. The first row covers zero-length content.
TEST(Sha256, KnownDigests) {
  TempProfile profile(L"sha");
  const std::pair<std::string, std::string> rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [content, digest] : rows) {
    testing::writeBytes(profile.root + L"\\f", content);
    auto d = fileSHA256(profile.root + L"\\f");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, digest);
  }
  // A missing file yields an error rather than a digest.
  EXPECT_FALSE(fileSHA256(profile.root + L"\\missing"));
}

}  // namespace
}  // namespace vun
