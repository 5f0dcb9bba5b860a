/*
 * Builds Error values from plain messages, child exit codes and Win32 codes, and turns Win32 codes
 * into text. A wrapped error keeps its inner error as a shared cause, so systemCode can walk the
 * chain to the first non-zero code. systemMessage looks codes in WinHTTP's range up in
 * winhttp.dll's own message table, with a short built-in list behind it, and all other codes in
 * the system table, where each %1 to %9 insert is filled with the subject.
 */
#include "result.h"

namespace vun {

DWORD Error::systemCode() const {
  // Outermost first, so a wrapper's own code would win; wrap leaves the wrapper's code at 0, so
  // the inner code is found.
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->systemCode_) return e->systemCode_;
  return 0;
}

Error wrap(std::wstring_view prefix, Error inner) {
  Error outer(std::wstring(prefix) + L": " + inner.text());
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

Error exitCodeError(std::int64_t code, std::wstring msg) {
  // An empty msg gives the text "exit 3" for code 3; the code is kept either way for isExitCode
  // and exitCode.
  Error e(msg.empty() ? L"exit " + std::to_wstring(code) : std::move(msg));
  e.exitCode_ = code;
  return e;
}

namespace {
// The numeric range that systemMessage sends to winhttp.dll instead of the system table.
constexpr DWORD WINHTTP_FIRST = 12000, WINHTTP_LAST = 12199;

// What a download meets, for a winhttp.dll without its message table (wine's).
const wchar_t* winHttpFallbackText(DWORD code) {
  switch (code) {
    case 12002: return L"the operation timed out";
    case 12005: return L"the URL is invalid";
    case 12006: return L"the URL does not use a recognized protocol";
    case 12007: return L"the server name could not be resolved";
    case 12029: return L"cannot connect to the server";
    case 12030: return L"the connection with the server was ended abnormally";
    case 12037: return L"the server's certificate has expired or is not yet valid";
    case 12038: return L"the server's certificate does not name this host";
    case 12045: return L"the server's certificate is not issued by a trusted authority";
    case 12152: return L"the server's response could not be understood";
    case 12156: return L"the redirect failed";
    case 12169: return L"the server's certificate is invalid";
    case 12170: return L"the server's certificate was revoked";
    case 12175: return L"a secure connection could not be established";
    default: return nullptr;
  }
}

std::wstring formatMessage(DWORD flags, HMODULE module, DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address through the pointer
  // passed in lpBuffer's place; LocalFree releases it below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | flags, module, code, 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  // n counts characters without the terminator; on failure it is 0, text stays empty and callers
  // read that as no message.
  if (n && buffer) text.assign(buffer, n);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text;
}

// FormatMessage leaves inserts as they stand when told to ignore them (it must: no arguments
// are given); they are filled in here.
std::wstring fillInserts(const std::wstring& text, std::wstring_view subject) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Any % followed by a digit 1 to 9 is replaced and the digit consumed: "%1 is not a valid
    // Win32 application." with subject "x.exe" reads "x.exe is not a valid Win32 application."
    if (text[i] == L'%' && i + 1 < text.size() && text[i + 1] >= L'1' && text[i + 1] <= L'9') {
      out += subject.empty() ? std::wstring_view(L"the file") : subject;
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}
}  // namespace

std::wstring systemMessage(DWORD code, std::wstring_view subject) {
  if (code >= WINHTTP_FIRST && code <= WINHTTP_LAST) {
    // WinHTTP keeps its texts in its own module, which is loaded when it reported the error.
    std::wstring text;
    // GetModuleHandleW does not load the module; when it is not loaded, text stays empty and the
    // fallback list is used.
    if (HMODULE winhttp = GetModuleHandleW(L"winhttp.dll")) text = formatMessage(FORMAT_MESSAGE_FROM_HMODULE, winhttp, code);
    if (!text.empty() && text.back() == L'.') text.pop_back();  // the code follows
    if (text.empty()) {
      const wchar_t* fallback = winHttpFallbackText(code);
      text = fallback ? fallback : L"network failure";
    }
    return text + L" (WinHTTP error " + std::to_wstring(code) + L")";
  }
  std::wstring text = formatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  // With no system text the bare code is shown, "system error " plus the number; otherwise inserts
  // are filled.
  return text.empty() ? L"system error " + std::to_wstring(code) : fillInserts(text, subject);
}

Error systemError(DWORD code, std::wstring_view context, std::wstring_view subject) {
  std::wstring message = systemMessage(code, subject);
  // Context "open C:\x" gives "open C:\x: " followed by the system's text; the code is stored for
  // systemCode.
  Error e(context.empty() ? message : std::wstring(context) + L": " + message);
  e.systemCode_ = code;
  return e;
}

}  // namespace vun
