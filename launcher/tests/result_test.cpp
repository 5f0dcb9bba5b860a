/*
 * Checks how Error values compose and print: wrap puts its own text before the cause's text and
 * keeps the cause and its system code, and exitCodeError prints "exit N" unless it is given its
 * own text.
 */
#include <gtest/gtest.h>

#include "result.h"
#include "testing.h"

namespace vun {
namespace {

using testing::utf8;

TEST(Errors, WrapKeepsTheCause) {
  Error inner = systemError(ERROR_FILE_NOT_FOUND, L"open C:\\x");
  Error outer = wrap(L"vun: failed to prepare CLI", inner);
  EXPECT_EQ(utf8(outer.text()), "vun: failed to prepare CLI: " + utf8(inner.text()));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), inner.text());
  EXPECT_EQ(outer.systemCode(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(outer.isExitCode());
  EXPECT_TRUE(utf8(inner.text()).starts_with("open C:\\x: "));
}

TEST(Errors, ExitCodeErrorText) {
  EXPECT_EQ(utf8(exitCodeError(2).text()), "exit 2");
  EXPECT_EQ(utf8(exitCodeError(-1).text()), "exit -1");
  // The unsigned value 0xC0000005 is kept as 3221225477 rather than turning negative, while -1
  // above still prints as -1.
  EXPECT_EQ(utf8(exitCodeError(3221225477LL).text()), "exit 3221225477");
  EXPECT_EQ(utf8(exitCodeError(7, L"custom").text()), "custom");
  EXPECT_TRUE(exitCodeError(0xC0000005u).isExitCode());
  EXPECT_EQ(exitCodeError(0xC0000005u).exitCode(), 3221225477LL);
}

}  // namespace
}  // namespace vun
