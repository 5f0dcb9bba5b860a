// One user's install changed by one process at a time.
#pragma once

#include "handles.h"
#include "result.h"

namespace vun {

// Ownership of the install's named mutex; released on destruction. The mutex counts
// recursive ownership, so a holder may take it again (setup around ensureRuntime).
class InstallLock {
 public:
  InstallLock() = default;
  InstallLock(InstallLock&&) = default;
  InstallLock& operator=(InstallLock&&) = default;
  ~InstallLock() {
    if (mutex_) ReleaseMutex(mutex_.get());
  }

 private:
  friend Result<InstallLock> lockInstall();
  UniqueHandle mutex_;
};

// Waits for the install folder's mutex (Local\ namespace, named after the folder, or after the
// CLI cache root when the install folder cannot be used): the runtime's provisioning, the CLI
// cache's files and setup's writes go under it. A waiter says so on standard error when that
// is a terminal, and gives up after a bound longer than a download may last.
[[nodiscard]] Result<InstallLock> lockInstall();

}  // namespace vun
