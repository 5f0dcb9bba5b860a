// Errors as values: every fallible operation returns Result<T>.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vun {

class Error {
 public:
  Error() = default;
  explicit Error(std::wstring message) : message_(std::move(message)) {}

  // The text shown to the user: for a wrapped error "prefix: inner text".
  const std::wstring& text() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // exitCodeError: a child's exit status (-1 when none was available).
  bool isExitCode() const { return exitCode_.has_value(); }
  std::int64_t exitCode() const { return exitCode_.value_or(1); }

  // The platform error code behind this error (or its innermost cause), 0 when none.
  DWORD systemCode() const;

  friend Error wrap(std::wstring_view prefix, Error inner);
  friend Error exitCodeError(std::int64_t code, std::wstring msg);
  friend Error systemError(DWORD code, std::wstring_view context, std::wstring_view subject);

 private:
  std::wstring message_;
  std::shared_ptr<const Error> cause_;
  std::optional<std::int64_t> exitCode_;
  DWORD systemCode_ = 0;
};

// "prefix: inner text", the inner error kept as the cause.
[[nodiscard]] Error wrap(std::wstring_view prefix, Error inner);

// Text is msg when not empty, otherwise "exit %d".
[[nodiscard]] Error exitCodeError(std::int64_t code, std::wstring msg = {});

// A Win32 error code as text; with context "context: system message". subject is the file or
// program the system's message speaks of (its "%1").
[[nodiscard]] Error systemError(DWORD code, std::wstring_view context = {}, std::wstring_view subject = {});
[[nodiscard]] inline Error lastError(std::wstring_view context = {}) {
  return systemError(GetLastError(), context);
}

// The system's message for a Win32 error code, without trailing line breaks; its inserts
// ("%1" in "%1 is not a valid Win32 application.") name subject, or "the file" without one.
std::wstring systemMessage(DWORD code, std::wstring_view subject = {});

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
[[nodiscard]] inline std::unexpected<Error> fail(std::wstring message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace vun

#define VUN_CONCAT_INNER(a, b) a##b
#define VUN_CONCAT(a, b) VUN_CONCAT_INNER(a, b)

// Returns the error of a Result/Status expression unchanged.
#define VUN_TRY(expr)                                                  \
  do {                                                                 \
    if (auto&& vun_try_r = (expr); !vun_try_r)                         \
      return ::std::unexpected(::std::move(vun_try_r).error());        \
  } while (0)

// VUN_ASSIGN(auto x, expr): x = *expr, or return its error unchanged.
#define VUN_ASSIGN(decl, expr) VUN_ASSIGN_IMPL(VUN_CONCAT(vun_assign_, __LINE__), decl, expr)
#define VUN_ASSIGN_IMPL(tmp, decl, expr)                               \
  auto tmp = (expr);                                                   \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error());        \
  decl = ::std::move(*tmp)
