// Stand-in for the runtime in launcher tests. Appends what it received to the file named by
// VUN_FAKE_RUNTIME_LOG (UTF-8, one record per line: "arg <text>", "cwd <text>", "pid <n>",
// "env <text>", then "end"), sleeps VUN_FAKE_RUNTIME_SLEEP_MS milliseconds when set, and exits
// with VUN_FAKE_RUNTIME_EXIT (decimal, 32-bit) or 0.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {
std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}
}  // namespace

int wmain() {
  std::string record;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 0; i < argc; ++i) record += "arg " + utf8(argv[i]) + "\n";
  wchar_t cwd[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  record += "cwd " + utf8(std::wstring(cwd, n)) + "\n";
  record += "pid " + std::to_string(GetCurrentProcessId()) + "\n";
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) record += "env " + utf8(p) + "\n";
    FreeEnvironmentStringsW(block);
  }
  record += "end\n";

  std::wstring log = variable(L"VUN_FAKE_RUNTIME_LOG");
  if (!log.empty()) {
    HANDLE h = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(h, record.data(), DWORD(record.size()), &written, nullptr);
      CloseHandle(h);
    }
  }
  std::wstring code = variable(L"VUN_FAKE_RUNTIME_EXIT");
  std::wstring out = variable(L"VUN_FAKE_RUNTIME_PRINT");
  if (!out.empty()) {
    std::string text = utf8(out) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
  }
  if (std::wstring sleep = variable(L"VUN_FAKE_RUNTIME_SLEEP_MS"); !sleep.empty())
    Sleep(DWORD(std::wcstoul(sleep.c_str(), nullptr, 10)));
  ExitProcess(code.empty() ? 0u : UINT(std::wcstoul(code.c_str(), nullptr, 10)));
}
