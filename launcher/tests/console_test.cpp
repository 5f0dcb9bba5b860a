/*
 * Checks console output. Text written to a standard error that is a file arrives as UTF-8. say
 * hands each message to a receiver whenever there is one, but prints it to standard output only
 * when not quiet. Each test swaps a standard handle for a file and restores it before closing the
 * file.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "console.h"
#include "testing.h"

namespace vun {
namespace {

using testing::utf8;

// Standard error redirected to a file: the text arrives as UTF-8 bytes.
TEST(ConsoleText, RedirectedOutputIsUtf8) {
  testing::TempProfile profile(L"console");
  const std::wstring file = profile.root + L"\\err.txt";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE old = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, h);
  writeLine(Stream::err, L"Installing VUN runtime\u2026");
  writeText(Stream::err, L"C:\\Users\\Zoë\\ü");
  SetStdHandle(STD_ERROR_HANDLE, old);
  CloseHandle(h);
  // writeLine ends with a bare LF and writeText adds nothing; "…" becomes three bytes, and "ë" and
  // "ü" two each.
  EXPECT_EQ(testing::readBytes(file), "Installing VUN runtime\xE2\x80\xA6\nC:\\Users\\Zo\xC3\xAB\\\xC3\xBC");
}

TEST(Say, ReceiverFirstThenStdoutUnlessQuiet) {
  testing::TempProfile profile(L"say");
  const std::wstring file = profile.root + L"\\out.txt";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  HANDLE old = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, h);
  std::vector<std::wstring> got;
  ProgressFn receiver = [&](const std::wstring& m) { got.push_back(m); };
  say(true, receiver, L"quiet one");
  say(false, receiver, L"loud two");
  say(false, {}, L"no receiver");
  say(true, {}, L"nothing at all");
  SetStdHandle(STD_OUTPUT_HANDLE, old);
  CloseHandle(h);
  EXPECT_EQ(got, (std::vector<std::wstring>{L"quiet one", L"loud two"}));
  // Without a receiver a loud message still reaches standard output, while quiet with no receiver
  // produces nothing.
  EXPECT_EQ(testing::readBytes(file), "loud two\nno receiver\n");
}

}  // namespace
}  // namespace vun
