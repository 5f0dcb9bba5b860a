#include "result.h"

namespace vun {

DWORD Error::systemCode() const {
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
  Error e(msg.empty() ? L"exit " + std::to_wstring(code) : std::move(msg));
  e.exitCode_ = code;
  return e;
}

std::wstring systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 && code >= 12000 && code < 12200) {
    // WinHTTP keeps its messages in its own module.
    if (HMODULE winhttp = GetModuleHandleW(L"winhttp.dll"))
      n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                         winhttp, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::wstring text;
  if (n && buffer) {
    text.assign(buffer, n);
    LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) text = L"system error " + std::to_wstring(code);
  return text;
}

Error systemError(DWORD code, std::wstring_view context) {
  std::wstring message = systemMessage(code);
  Error e(context.empty() ? message : std::wstring(context) + L": " + message);
  e.systemCode_ = code;
  return e;
}

}  // namespace vun
