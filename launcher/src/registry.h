// The registry primitives of the current user's hive that the shell integration shares.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace vun {

struct RegistryString {
  std::wstring text;
  DWORD kind = REG_SZ;  // REG_SZ or REG_EXPAND_SZ
};
// A string value with its kind; ERROR_FILE_NOT_FOUND (as systemCode) when missing, an
// error for any kind other than REG_SZ or REG_EXPAND_SZ.
[[nodiscard]] Result<RegistryString> readRegistryString(HKEY key, const wchar_t* name);
[[nodiscard]] Status writeRegistryString(HKEY key, const wchar_t* name, std::wstring_view text, DWORD kind);
[[nodiscard]] Status writeRegistryDword(HKEY key, const wchar_t* name, std::uint32_t value);
// An LSTATUS as a result: the system's error with context, or success.
[[nodiscard]] Status registryStatus(LSTATUS rc, std::wstring_view context);

}  // namespace vun
