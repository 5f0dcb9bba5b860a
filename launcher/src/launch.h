// CLI mode: write the CLI bundle to its cache folder and run it on the managed runtime.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace vun {

// Ensures runtime and CLI, runs "<runtime> <start switches> <payload> args..." and waits.
// Success when the child ended with status 0; an exitCodeError (unwrapped) for any other status.
[[nodiscard]] Status runCLI(const std::vector<std::wstring>& args);

// The CLI's files in <cliCacheRoot>\cli\<cliVersion>.
struct CliFiles {
  std::wstring bundle;  // vun.mjs, the payload
  std::wstring config;  // bunfig.toml, empty: the runtime's settings for the CLI's own process
  bool bundleWritten = false;  // the bundle was missing or differed and is written now
};
// Writes the payload when it differs from cliBundle and the empty settings file when it is
// missing or not empty; a current folder is left as it is.
[[nodiscard]] Result<CliFiles> ensureCLI();

// The runtime's switches before the payload: no .env and no bunfig.toml of the current
// folder may reach the CLI's own process, only the empty settings file beside the bundle.
std::vector<std::wstring> cliStartSwitches(const CliFiles& files);

// Places bun.exe beside the runtime binary: a hard link, or a copy where links fail. Outside
// our runtime folder a bun.exe that exists already is left alone.
[[nodiscard]] Status ensureBunShim(const std::wstring& runtime);

// The environment with the runtime's folder first on PATH (see launch.cpp for the rules).
std::vector<std::wstring> withRuntimeOnPath(const std::wstring& runtime, const std::vector<std::wstring>& env);

}  // namespace vun
