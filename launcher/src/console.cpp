/*
 * Writes to standard output or error according to what the handle is: a console receives UTF-16
 * through WriteConsoleW, and anything else (pipe or file) receives UTF-8 bytes through WriteFile,
 * looping until all is written.
 */
#include "console.h"

#include <windows.h>

#include "text.h"

namespace vun {

void writeText(Stream stream, std::wstring_view text) {
  HANDLE h = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    while (!text.empty()) {
      // At most 8192 characters go in one call, and a partial write advances by the count actually
      // taken.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 8192));
      DWORD written = 0;
      if (!WriteConsoleW(h, text.data(), chunk, &written, nullptr) || written == 0) return;
      text.remove_prefix(written);
    }
    return;
  }
  std::string bytes = toUtf8(text);
  std::string_view rest(bytes);
  while (!rest.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
        written == 0)
      return;
    rest.remove_prefix(written);
  }
}

void say(bool quiet, const ProgressFn& progress, const std::wstring& message) {
  if (progress) progress(message);
  if (!quiet) writeLine(Stream::out, message);
}

}  // namespace vun
