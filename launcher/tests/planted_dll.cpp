// Planted beside vun.exe under the names of system DLLs. Loading it appends its own path to the
// file named by VUN_PLANTED_LOG, then fails the load, so nothing of it runs further.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t log[1024];
  DWORD n = GetEnvironmentVariableW(L"VUN_PLANTED_LOG", log, 1024);
  if (n > 0 && n < 1024) {
    wchar_t name[MAX_PATH + 1];
    DWORD len = GetModuleFileNameW(self, name, MAX_PATH);
    name[len++] = L'\n';
    char bytes[4 * (MAX_PATH + 1)];
    int size = WideCharToMultiByte(CP_UTF8, 0, name, int(len), bytes, sizeof bytes, nullptr, nullptr);
    HANDLE h = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(h, bytes, DWORD(size), &written, nullptr);
      CloseHandle(h);
    }
  }
  return FALSE;
}
