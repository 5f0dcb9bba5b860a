#include "installLock.h"

#include <windows.h>

#include <chrono>

#include "console.h"
#include "paths.h"
#include "runtime.h"
#include "text.h"

namespace vun {

namespace {
// A waiter stays silent this long: most holders are done by then.
constexpr DWORD QUIET_WAIT_MS = 1000;
// The longest a holder may need: a whole download and then its expansion.
constexpr auto LOCK_WAIT_LIMIT = DOWNLOAD_LIMIT + std::chrono::seconds(120);

bool stderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}
}  // namespace

Result<InstallLock> lockInstall() {
  // The CLI cache alone (a runtime named by VUN_RUNTIME) needs no install folder: its own
  // folder names the lock then.
  auto folder = usableInstallDirPath();
  if (!folder) {
    auto cache = cliCacheRoot();
    if (!cache) return fail(std::move(folder).error());
    folder = std::move(cache);
  }
  const std::wstring& dir = *folder;
  // The folder's digest: a name of fixed length, without the backslashes a name may not hold.
  const std::string key = toUtf8(lowerCase(cleanPath(dir)));
  VUN_ASSIGN(const std::string digest, bytesSHA256(key.data(), key.size()));
  const std::wstring name = L"Local\\VUN-install-" + fromUtf8(digest);

  InstallLock lock;
  lock.mutex_.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!lock.mutex_) return fail(lastError(L"create install lock"));
  const Error timedOut(L"another VUN process has been changing " + dir + L" for more than " +
                       std::to_wstring(std::chrono::duration_cast<std::chrono::minutes>(LOCK_WAIT_LIMIT).count()) +
                       L" minutes; try again once it has ended");
  DWORD waited = WaitForSingleObject(lock.mutex_.get(), QUIET_WAIT_MS);
  if (waited == WAIT_TIMEOUT) {
    if (stderrIsTerminal()) writeLine(Stream::err, L"Waiting for another VUN process to finish installing\u2026");
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(LOCK_WAIT_LIMIT).count() - QUIET_WAIT_MS;
    waited = WaitForSingleObject(lock.mutex_.get(), static_cast<DWORD>(rest));
  }
  // An abandoned mutex is owned all the same: its holder was ended midway, and every step
  // under the lock checks the state it finds before it writes.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return lock;
  Error e = waited == WAIT_TIMEOUT ? timedOut : lastError(L"wait for install lock");
  lock.mutex_.reset();  // not owned: nothing to release
  return fail(std::move(e));
}

}  // namespace vun
