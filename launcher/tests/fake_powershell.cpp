// Stands in for powershell.exe under wine: appends its command line and each argument
// (UTF-8, one per line) to the file named by VUN_FAKE_PS_LOG, prints a line on standard
// error and exits with VUN_FAKE_PS_EXIT (0 when unset).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

static std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t log[4096];
  if (GetEnvironmentVariableW(L"VUN_FAKE_PS_LOG", log, 4096)) {
    if (FILE* f = _wfopen(log, L"ab")) {
      std::string record = "cmdline " + utf8(GetCommandLineW()) + "\n";
      for (int i = 1; i < argc; ++i) record += "arg " + utf8(argv[i]) + "\n";
      std::fwrite(record.data(), 1, record.size(), f);
      std::fclose(f);
    }
  }
  std::fputs("  fake powershell says no  \n", stderr);
  wchar_t code[32];
  if (GetEnvironmentVariableW(L"VUN_FAKE_PS_EXIT", code, 32)) return _wtoi(code);
  return 0;
}
