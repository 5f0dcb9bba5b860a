/*
 * Wraps registry calls on an open key in Result values, turning each LSTATUS into an error that
 * carries the system code and a "read" or "write" context naming the value. Reading a string asks
 * for its size and kind first, then fetches it, and starts over when the value grew between the
 * two queries. Writers convert the text or the number into the byte layout that RegSetValueExW
 * takes.
 */
#include "registry.h"

namespace vun {

Status registryStatus(LSTATUS rc, std::wstring_view context) {
  if (rc == ERROR_SUCCESS) return {};
  return fail(systemError(static_cast<DWORD>(rc), context));
}

Result<RegistryString> readRegistryString(HKEY key, const wchar_t* name) {
  std::wstring context = std::wstring(L"read ") + name;
  for (;;) {
    DWORD kind = 0, size = 0;
    // The first query passes no buffer, so only the kind and the byte size come back.
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &kind, nullptr, &size);
    if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc), context));
    if (kind != REG_SZ && kind != REG_EXPAND_SZ)
      return fail(systemError(ERROR_UNSUPPORTED_TYPE, context + L" (kind " + std::to_wstring(kind) + L")"));
    // The size is in bytes; one extra character leaves room for a terminator the stored data may
    // lack, so 10 bytes gives 6 characters.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key, name, nullptr, &kind, reinterpret_cast<BYTE*>(text.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;  // grew between the two reads
    if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc), context));
    if (kind != REG_SZ && kind != REG_EXPAND_SZ)
      return fail(systemError(ERROR_UNSUPPORTED_TYPE, context + L" (kind " + std::to_wstring(kind) + L")"));
    // got holds the bytes actually copied; the nulls left at the end (terminator, spare room) are
    // then stripped.
    text.resize(got / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return RegistryString{std::move(text), kind};
  }
}

Status writeRegistryString(HKEY key, const wchar_t* name, std::wstring_view text, DWORD kind) {
  std::wstring data(text);
  return registryStatus(RegSetValueExW(key, name, 0, kind, reinterpret_cast<const BYTE*>(data.c_str()),
                                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                        std::wstring(L"write ") + name);
}

Status writeRegistryDword(HKEY key, const wchar_t* name, std::uint32_t value) {
  // Little-endian, as REG_DWORD stores it: 0x01020304 becomes the bytes 04 03 02 01.
  BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                   static_cast<BYTE>(value >> 24)};
  return registryStatus(RegSetValueExW(key, name, 0, REG_DWORD, bytes, sizeof bytes),
                        std::wstring(L"write ") + name);
}

}  // namespace vun
