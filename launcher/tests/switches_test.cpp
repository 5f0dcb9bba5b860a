/*
 * Checks parseInstallerArgs and isInstallerMode together against a table of argument lists. Each
 * row gives the expected flags, the arguments left once recognised switches are removed, and
 * whether the launcher acts as an installer.
 */
#include <gtest/gtest.h>

#include "switches.h"

namespace vun {
namespace {

struct Row {
  std::vector<std::wstring> args;
  bool installer, quiet, uninstall, setup;
  std::vector<std::wstring> remaining;
};

TEST(InstallerSwitches, ClassifiesEveryEdgeCase) {
  // The rows show switches matched ignoring case and surrounding whitespace, with /, - or --
  // prefixes. A bare /q and a plain install are not recognised, and /x and -x count as uninstall.
  // A quiet switch turns installer mode off once other arguments remain, while uninstall keeps it
  // on even with leftovers.
  const Row rows[] = {
      {{}, true, false, false, false, {}},
      {{L"/S"}, true, true, false, false, {}},
      {{L"/s"}, true, true, false, false, {}},
      {{L"-S"}, true, true, false, false, {}},
      {{L"/q"}, false, false, false, false, {L"/q"}},
      {{L"/qn"}, true, true, false, false, {}},
      {{L"/QN"}, true, true, false, false, {}},
      {{L"/VerySilent"}, true, true, false, false, {}},
      {{L"-s", L"--help"}, false, true, false, false, {L"--help"}},
      {{L"run", L"build", L"-s"}, false, true, false, false, {L"run", L"build"}},
      {{L"uninstall"}, true, false, true, false, {}},
      {{L"uninstall", L"left-pad"}, true, false, true, false, {L"left-pad"}},
      {{L"setup", L"/x"}, true, false, true, true, {}},
      {{L"/X"}, true, false, true, false, {}},
      {{L"add", L"x", L"-x"}, true, false, true, false, {L"add", L"x"}},
      {{L"uninstall", L"/S"}, true, true, true, false, {}},
      {{L"  SETUP \t"}, true, false, false, true, {}},
      {{L"install"}, false, false, false, false, {L"install"}},
      {{L""}, false, false, false, false, {L""}},
      {{L"-q", L"/quiet", L"/silent", L"--silent", L"/passive"}, true, true, false, false, {}},
      {{L"/install"}, true, false, false, true, {}},
      {{L"--install"}, true, false, false, true, {}},
      {{L"install-cli"}, true, false, false, true, {}},
      {{L"Self-Install"}, true, false, false, true, {}},
      {{L"/uninstall"}, true, false, true, false, {}},
      {{L"--UNINSTALL"}, true, false, true, false, {}},
      {{L" Run ", L"-S", L"-s"}, false, true, false, false, {L" Run "}},
      {{L"--", L"/qx"}, false, false, false, false, {L"--", L"/qx"}},
  };
  for (const Row& row : rows) {
    std::wstring label;
    // Brackets around each argument make empty and padded arguments visible in the trace.
    for (const auto& a : row.args) label += L"[" + a + L"]";
    SCOPED_TRACE(testing::PrintToString(label));
    InstallerArgs parsed = parseInstallerArgs(row.args);
    EXPECT_EQ(parsed.quiet, row.quiet);
    EXPECT_EQ(parsed.uninstall, row.uninstall);
    EXPECT_EQ(parsed.setup, row.setup);
    EXPECT_EQ(parsed.remaining, row.remaining);
    EXPECT_EQ(isInstallerMode(row.args, parsed), row.installer);
  }
}

}  // namespace
}  // namespace vun
