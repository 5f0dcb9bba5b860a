// Per-user installation of the running vun.exe.
#pragma once

#include "console.h"

namespace vun {

// Copies this executable into the install folder (unless it runs from there), unpacks
// the CLI, installs the embedded runtime, adds the folder to the user Path, creates the
// Start Menu shortcut and registers Add/Remove Programs. 0 on success, 1 on failure;
// progress and failure texts go through say.
int runSetup(bool quiet, const ProgressFn& progress);

}  // namespace vun
