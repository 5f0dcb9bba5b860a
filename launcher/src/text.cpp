/*
 * Converts text between UTF-8 and UTF-16, trims and lowercases it, and compares it without case.
 * It also quotes arguments into a Windows command line and splits such a line back into arguments,
 * parses bounded decimal numbers, and splits semicolon lists. composeCommandLine builds on
 * quoteArgument, and splitCommandLine reads the same backslash and quote rules back, treating the
 * program name apart.
 */
#include "text.h"

#include <windows.h>

#include <cwctype>

namespace vun {

std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  // The first call, with no buffer, returns the byte count needed; the second fills a string of
  // exactly that size.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring fromUtf8(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::wstring trim(std::wstring_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::iswspace(text[begin])) ++begin;
  while (end > begin && std::iswspace(text[end - 1])) --end;
  return std::wstring(text.substr(begin, end - begin));
}

std::wstring lowerCase(std::wstring_view text) {
  if (text.empty()) return {};
  // Lowercasing can change the length, so the buffer is twice the input plus slack; n is the
  // length actually written.
  std::wstring out(text.size() * 2 + 8, L'\0');
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(),
                        static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()),
                        nullptr, nullptr, 0);
  // If the mapping fails, towlower is applied to each character instead, which keeps the length
  // unchanged.
  if (n <= 0) {
    out.assign(text);
    for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
    return out;
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  // An ordinal compare with case ignored, so no locale rules apply: "PATH" equals "path".
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring quoteArgument(std::wstring_view arg) {
  // An argument without blanks or quotes passes unchanged; an empty one becomes "" so that it
  // still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so they stay literal.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring composeCommandLine(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line.push_back(L' ');
    line += quoteArgument(argv[i]);
  }
  return line;
}

std::optional<std::uint64_t> tryParseUnsigned(std::wstring_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
    // This checks for overflow before multiplying: with max 255, "255" passes because 25 ≤
    // (255-5)/10, while "256" fails because 25 > (255-6)/10 = 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::wstring_view> splitList(std::wstring_view list) {
  std::vector<std::wstring_view> pieces;
  size_t start = 0;
  for (;;) {
    // Empty pieces are kept: "" gives one empty piece, and "a;;b;" gives a, empty, b, empty.
    size_t end = list.find(L';', start);
    if (end == std::wstring_view::npos) {
      pieces.push_back(list.substr(start));
      return pieces;
    }
    pieces.push_back(list.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  std::vector<std::wstring> args;
  std::wstring arg;
  size_t i = 0;
  // The program name ends at its closing quote or at the first blank; no escapes in it.
  if (i < line.size() && line[i] == L'"') {
    // Example: "C:\a b\x.exe" -q makes C:\a b\x.exe the first argument, and the closing quote is
    // skipped.
    for (++i; i < line.size() && line[i] != L'"'; ++i) arg.push_back(line[i]);
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !blank(line[i]); ++i) arg.push_back(line[i]);
  }
  args.push_back(std::move(arg));
  arg.clear();

  // Then: 2n backslashes and a quote are n backslashes and a quote that opens or closes; 2n+1
  // backslashes and a quote are n backslashes and a literal quote; a third quote in a row is
  // a literal quote.
  bool inArg = false;
  // quotes is 0 outside a quoted span and 1 inside it; blanks split arguments only while it is 0.
  int quotes = 0;
  size_t backslashes = 0;
  while (i < line.size()) {
    const wchar_t c = line[i];
    if (blank(c) && quotes == 0) {
      if (inArg) args.push_back(std::move(arg));
      arg.clear();
      inArg = false;
      backslashes = 0;
      ++i;
      continue;
    }
    inArg = true;
    if (c == L'\\') {
      arg.push_back(c);
      ++backslashes;
      ++i;
    } else if (c == L'"') {
      // Backslashes were already pushed as they came, so half of them are dropped here: for a\\"b
      // one backslash stays and the quote opens a span, while for a\"b the backslash goes and a
      // literal quote is kept.
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg.push_back(L'"');
      }
      backslashes = 0;
      for (++i; i < line.size() && line[i] == L'"'; ++i) {
        if (++quotes == 3) {
          arg.push_back(L'"');
          quotes = 0;
        }
      }
      // Two quote marks close the span. Example: a"b c"d is the single argument ab cd.
      if (quotes == 2) quotes = 0;
    } else {
      arg.push_back(c);
      backslashes = 0;
      ++i;
    }
  }
  // inArg, not whether arg is empty, decides the push, so a lone "" still yields an empty
  // argument.
  if (inArg) args.push_back(std::move(arg));
  return args;
}

}  // namespace vun
