// Child processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace vun {

// The current environment as NAME=value entries, in the system's order.
std::vector<std::wstring> currentEnvironment();

// Removes repeated names (compared case-insensitively; "=C:"-style entries keyed
// with their leading "="), keeping the last occurrence, so the child sees the value
// appended last.
std::vector<std::wstring> dedupeEnvironment(const std::vector<std::wstring>& env);

// Starts program (an explicit path; empty: the first word of commandLine is looked up
// on the search path) with the caller's standard handles and console, optionally an
// explicit environment, and waits. The child is ended with this process (a kill-on-close
// job), and console control events are left to it while it runs. Returns the exit status as
// the system reports it, or nothing when no status is available.
Result<std::optional<std::uint32_t>> runAndWait(const std::wstring& program, const std::wstring& commandLine,
                                 const std::vector<std::wstring>* environment = nullptr);

struct CapturedRun {
  std::uint32_t exitCode = 0;
  std::string output;  // standard output and error, as bytes
};
// Runs with a hidden window, no console input, output captured; waits.
Result<CapturedRun> runHiddenCapture(const std::wstring& program, const std::wstring& commandLine);

// Starts with a hidden window and its own hidden console, standard handles on NUL, in
// workingDir (empty: the current folder), and does not wait.
Status startHiddenDetached(const std::wstring& program, const std::wstring& commandLine,
                           const std::wstring& workingDir = {});

}  // namespace vun
