// CLI mode: write the CLI bundle to its cache folder and run it on the managed runtime.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace vun {

// Ensures runtime and CLI, runs "<runtime> <payload> args..." and waits. Success when the
// child ended with status 0; an exitCodeError (unwrapped) for any other status.
[[nodiscard]] Status runCLI(const std::vector<std::wstring>& args);

// <cliCacheRoot>\cli\<cliVersion>\vun.mjs, rewritten only when it differs from cliBundle.
[[nodiscard]] Result<std::wstring> ensureCLI();

// Places bun.exe beside the runtime binary: a hard link, or a copy where links fail.
[[nodiscard]] Status ensureBunShim(const std::wstring& runtime);

// The environment with the runtime's folder first on PATH (see launch.cpp for the rules).
std::vector<std::wstring> withRuntimeOnPath(const std::wstring& runtime, const std::vector<std::wstring>& env);

}  // namespace vun
