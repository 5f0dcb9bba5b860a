// Text helpers: UTF-8/UTF-16, trimming, case-insensitive comparison, argument quoting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vun {

std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);

// Removes leading and trailing white space (Unicode white space as iswspace sees it).
std::wstring trim(std::wstring_view text);
// Lower-cases with the system's simple case mapping (invariant locale).
std::wstring lowerCase(std::wstring_view text);
// Ordinal comparison ignoring case (CompareStringOrdinal with IgnoreCase).
bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b);

// The pieces between ";" (empty ones included), as in a Path value.
std::vector<std::wstring_view> splitList(std::wstring_view list);

// Decimal digits only (no sign, no blanks) as a number up to max; nothing otherwise.
std::optional<std::uint64_t> tryParseUnsigned(std::wstring_view text, std::uint64_t max = UINT64_MAX);

// One argument quoted so that CommandLineToArgvW / the C runtime yield it unchanged.
std::wstring quoteArgument(std::wstring_view arg);
// Program plus arguments, each quoted as needed, joined by blanks.
std::wstring composeCommandLine(const std::vector<std::wstring>& argv);
// A command line split by CommandLineToArgvW's rules (the program name first), without
// loading SHELL32, which costs a launch tens of milliseconds under wine.
std::vector<std::wstring> splitCommandLine(std::wstring_view line);

}  // namespace vun
