/*
 * Sends the environment-change notice through SendMessageTimeoutW, looked up at run time in
 * user32, and does nothing when the lookup fails.
 */
#include "broadcast.h"

#include <windows.h>

#include "handles.h"

namespace vun {

void broadcastEnvChange() {
  UniqueModule user32 = loadSystemLibrary(L"user32.dll");
  auto send = systemProc<decltype(SendMessageTimeoutW)>(user32, "SendMessageTimeoutW");
  if (!send) return;
  send(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG, 5000,
       nullptr);
}

}  // namespace vun
