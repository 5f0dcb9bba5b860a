// Console output: UTF-16 through WriteConsoleW on a console, UTF-8 bytes to a pipe or file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vun {

enum class Stream { out, err };

// Writes text as it stands (no line feed added). Failures are ignored.
void writeText(Stream stream, std::wstring_view text);
inline void writeLine(Stream stream, std::wstring_view text) {
  writeText(stream, std::wstring(text) + L"\n");
}

// Receives setup/uninstall progress messages; an empty function means none.
using ProgressFn = std::function<void(const std::wstring&)>;

// Calls progress (when given, also when quiet), then, unless quiet, prints the
// message and a line feed on standard output.
void say(bool quiet, const ProgressFn& progress, const std::wstring& message);

}  // namespace vun
