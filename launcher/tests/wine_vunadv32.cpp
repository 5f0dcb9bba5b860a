// vunadv32.dll for the test wine prefix: advapi32 as the test runtime copy needs it. wine 8's
// advapi32 lacks SaferiIsExecutableFileType, which the runtime calls when it searches for a
// program; its delayed load then fails and the process dies (0xC06D007F). This DLL answers it
// as Windows does by default and forwards the rest (wine_vunadv32.def). Tests only.
#include <windows.h>

#include <cwchar>

namespace {

// Windows' default list of executable file types (Safer\CodeIdentifiers\ExecutableTypes).
constexpr const wchar_t* EXECUTABLE_TYPES[] = {
    L"ADE", L"ADP", L"BAS", L"BAT", L"CHM", L"CMD", L"COM", L"CPL", L"CRT", L"EXE", L"HLP",
    L"HTA", L"INF", L"INS", L"ISP", L"LNK", L"MDB", L"MDE", L"MSC", L"MSI", L"MSP", L"MST",
    L"OCX", L"PCD", L"PIF", L"REG", L"SCR", L"SHS", L"URL", L"VB",  L"WSC"};

}  // namespace

// TRUE when the file's extension is an executable type; ".exe" does not count for a caller
// that says it comes from ShellExecute, which runs those itself.
extern "C" BOOL WINAPI SaferiIsExecutableFileType(LPCWSTR path, BOOLEAN fromShellExecute) {
  if (path == nullptr) return FALSE;
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p; ++p)
    if (*p == L'\\' || *p == L'/') name = p + 1;
  const wchar_t* dot = std::wcsrchr(name, L'.');
  if (dot == nullptr || dot[1] == L'\0') return FALSE;
  for (const wchar_t* type : EXECUTABLE_TYPES)
    if (_wcsicmp(dot + 1, type) == 0) return !(fromShellExecute && _wcsicmp(type, L"EXE") == 0);
  return FALSE;
}
