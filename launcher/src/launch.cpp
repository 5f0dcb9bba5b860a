#include "launch.h"

#include <windows.h>

#include <algorithm>
#include <iterator>

#include "addRemovePrograms.h"
#include "benchTimer.h"
#include "fs.h"
#include "installLock.h"
#include "paths.h"
#include "payload.h"
#include "child.h"
#include "runtime.h"
#include "text.h"

namespace vun {

namespace {
bool nameIsPath(const std::wstring& entry, size_t eq) {
  return equalsIgnoreCase(std::wstring_view(entry).substr(0, eq), L"PATH");
}

Result<std::wstring> payloadFolder() {
  VUN_ASSIGN(std::wstring root, cliCacheRoot());
  return joinPath(root, L"cli", buildSettings().cliVersion);
}

bool holds(const std::wstring& path, std::span<const std::byte> content) {
  auto same = fileEquals(path, content);
  return same && *same;
}

// Leaves a file that holds exactly content alone; otherwise writes it through path.tmp, under
// the install lock (parallel first starts would share the temporary file). True when written.
Result<bool> keepContent(const std::wstring& path, std::span<const std::byte> content) {
  if (holds(path, content)) return false;
  VUN_ASSIGN(InstallLock lock, lockInstall());
  if (holds(path, content)) return false;
  VUN_TRY(createDirectories(parentPath(path), MODE_DIR));
  VUN_TRY(writeFileReplacing(path, content, MODE_DATA));
  return true;
}
}  // namespace

std::vector<std::wstring> withRuntimeOnPath(const std::wstring& runtime, const std::vector<std::wstring>& env) {
  const std::wstring d = parentPath(runtime);
  const std::wstring cleanD = cleanPath(d);
  std::vector<std::wstring> out;
  out.reserve(env.size() + 1);
  bool found = false;
  for (const auto& entry : env) {
    size_t eq = entry.find(L'=');
    if (eq == std::wstring::npos || eq == 0 || !nameIsPath(entry, eq)) {
      out.push_back(entry);
      continue;
    }
    if (found) continue;  // later search-path entries are dropped
    found = true;
    std::wstring value = entry.substr(eq + 1);
    std::wstring path = L"PATH=" + d;
    size_t start = 0;
    for (;;) {
      size_t semi = value.find(L';', start);
      std::wstring part = value.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
      if (!part.empty() && !equalsIgnoreCase(cleanPath(part), cleanD)) {
        path.push_back(L';');
        path += part;
      }
      if (semi == std::wstring::npos) break;
      start = semi + 1;
    }
    out.push_back(std::move(path));
  }
  if (!found) out.push_back(L"PATH=" + d);
  return out;
}

Result<CliFiles> ensureCLI() {
  VUN_ASSIGN(const std::wstring folder, payloadFolder());
  CliFiles files{joinPath(folder, L"vun.mjs"), joinPath(folder, L"bunfig.toml")};
  VUN_ASSIGN(files.bundleWritten, keepContent(files.bundle, cliBundle()));
  VUN_TRY(keepContent(files.config, {}));
  return files;
}

std::vector<std::wstring> cliStartSwitches(const CliFiles& files) {
  // One argument: the runtime reads "-c <file>" differently when the path holds a blank.
  return {L"--no-env-file", L"--config=" + files.config};
}

Status ensureBunShim(const std::wstring& runtime) {
  const std::wstring folder = parentPath(runtime);
  const std::wstring shim = joinPath(folder, RUNTIME_SHIM_NAME);
  if (sameFile(runtime, shim)) return {};
  VUN_ASSIGN(InstallLock lock, lockInstall());
  if (sameFile(runtime, shim)) return {};
  // Only our own runtime folder is ours to change; elsewhere (a runtime named by VUN_RUNTIME)
  // a bun.exe that is not this runtime is the user's and stays.
  auto ours = runtimeDirPath();
  const bool ownFolder = ours && equalsIgnoreCase(cleanPath(*ours), cleanPath(folder));
  if (!ownFolder && pathExists(shim)) return {};
  (void)deleteFile(shim);
  if (createHardLink(shim, runtime)) return {};
  // Volumes without hard links get a copy.
  return copyFile(runtime, shim, MODE_EXECUTABLE);
}

Status runCLI(const std::vector<std::wstring>& args) {
  BenchTimer timer;
  VUN_ASSIGN(std::wstring runtime, ensureRuntime(true));
  timer.mark(L"runtime");
  (void)ensureBunShim(runtime);
  timer.mark(L"shim");
  auto cli = ensureCLI();
  if (!cli) return fail(wrap(L"vun: failed to prepare CLI", std::move(cli).error()));
  // A new version's first start: a setup that ended early may have left the entry naming the
  // version before; the entry is written by setup alone otherwise.
  if (cli->bundleWritten) refreshAddRemovePrograms();

  std::vector<std::wstring> argv{runtime};
  std::ranges::move(cliStartSwitches(*cli), std::back_inserter(argv));
  argv.push_back(cli->bundle);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::wstring> env = currentEnvironment();
  env.push_back(L"VUN_RUNTIME=" + runtime);
  env = withRuntimeOnPath(runtime, env);
  timer.mark(L"cli");
  timer.report();

  auto status = runAndWait(runtime, composeCommandLine(argv), &env);
  if (!status) return fail(wrap(L"vun: failed to start VUN runtime", std::move(status).error()));
  if (!*status) return fail(exitCodeError(-1));
  if (**status == 0) return {};
  return fail(exitCodeError(static_cast<std::int64_t>(**status)));
}

}  // namespace vun
