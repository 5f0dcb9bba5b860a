/*
 * Downloads one URL to a file with a single WinHTTP GET, bounded by two clocks that Deadline
 * keeps: a limit on the whole exchange and a silence limit on each blocking call. downloadFile
 * cracks the URL and opens the session, connection and request in that order. Each is owned by a
 * UniqueInternet, so every early return closes them. It then requires status 200, reads an
 * optional Content-Length and streams the body to the destination. Timeouts are applied again
 * before each read, and any failure after the file is created deletes it.
 */
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fs.h"
#include "handles.h"
#include "payload.h"
#include "runtime.h"
#include "sysdll.h"
#include "text.h"

namespace vun {

namespace {
constexpr DWORD MAX_REDIRECTS = 10;

class Deadline {
 public:
  // The whole-exchange clock starts here; downloadFile constructs it first, so URL parsing and
  // proxy setup count against the limit too.
  Deadline() : end_(std::chrono::steady_clock::now() + DOWNLOAD_LIMIT) {}
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }
  // Every blocking call (resolving, connecting, sending, waiting for the headers, each read of
  // the body) waits at most the silence limit, and never past the end of the whole exchange.
  void apply(HINTERNET h) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    long long silence = 1000LL * buildSettings().downloadSilenceSeconds;
    // Example with a 30 s silence limit: 12 s left gives 12000 ms and 90 s left gives 30000. An
    // end already passed is clamped to 1 ms, since WinHTTP reads 0 as no time-out.
    DWORD ms = static_cast<DWORD>(std::max(1LL, std::min<long long>(left, silence)));
    winHttp().setTimeouts(h, static_cast<int>(ms), static_cast<int>(ms), static_cast<int>(ms), static_cast<int>(ms));
    // The wait for the response headers is a separate option from the four above, so it gets the
    // same value.
    winHttp().setOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
  }
  // WinHTTP's time-out, or (wine's) the socket's own.
  static bool isTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT_CODE; }
  // The message names the clock that ran out: the whole limit once it has passed, otherwise the
  // silence limit.
  Error timeoutError() const {
    if (passed())
      return Error(L"download timed out after " + std::to_wstring(DOWNLOAD_LIMIT.count()) + L" seconds");
    return Error(L"the server sent nothing for " + std::to_wstring(buildSettings().downloadSilenceSeconds) +
                 L" seconds");
  }

 private:
  static constexpr DWORD WSAETIMEDOUT_CODE = 10060;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace

Status downloadFile(const std::wstring& url, const std::wstring& destination) {
  const Deadline deadline;
  const WinHttpApi& api = winHttp();
  if (!api.loaded) return fail(L"WinHTTP is not available");

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Nonzero lengths with null pointers make WinHttpCrackUrl point each part into url; the strings
  // below copy them out.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!api.crackUrl(url.c_str(), 0, 0, &parts)) return fail(lastError(L"parse URL " + url));
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  // The platform's default proxy handling; the agent string is the User-Agent header.
  UniqueInternet session(api.open(L"vun-runtime-installer", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  // If opening with automatic proxy discovery fails, the session is opened again with the default
  // proxy settings.
  if (!session)
    session.reset(api.open(L"vun-runtime-installer", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(lastError(L"Get " + url));
  deadline.apply(session.get());

  UniqueInternet connection(api.connect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(lastError(L"Get " + url));
  UniqueInternet request(api.openRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fail(lastError(L"Get " + url));
  DWORD redirects = MAX_REDIRECTS;
  api.setOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  // Applied again on the request so that sending and the header wait get the time left now.
  deadline.apply(request.get());

  if (!api.sendRequest(request.get(), L"User-Agent: vun-runtime-installer\r\n", DWORD(-1), WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0) ||
      !api.receiveResponse(request.get(), nullptr)) {
    // Reported as a time-out when the whole limit has passed or the error code is a time-out; any
    // other failure keeps the system message.
    if (deadline.passed() || Deadline::isTimeout(GetLastError())) return fail(deadline.timeoutError());
    return fail(lastError(L"Get " + url));
  }

  DWORD status = 0, size = sizeof status;
  if (!api.queryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(lastError(L"Get " + url));
  if (status != 200) return fail(L"HTTP " + std::to_wstring(status));

  // The length the server announced; without one (a chunked answer) WinHTTP alone checks the end.
  std::optional<std::uint64_t> announced;
  wchar_t lengthText[32];
  DWORD lengthSize = sizeof lengthText;
  if (api.queryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, lengthText,
                       &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
    // The returned size is in bytes, hence the division to characters; a value that does not parse
    // fails before the destination is created.
    announced = tryParseUnsigned(std::wstring_view(lengthText, lengthSize / sizeof(wchar_t)));
    if (!announced) return fail(L"invalid Content-Length " + std::wstring(lengthText, lengthSize / sizeof(wchar_t)));
  }

  // CREATE_ALWAYS truncates an existing file; other processes may read or delete it meanwhile, but
  // not write to it.
  UniqueHandle file(CreateFileW(destination.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(lastError(L"open " + destination));
  applyMode(destination, MODE_DOWNLOAD);

  auto copyBody = [&]() -> Status {
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
      // Checked before every read, so a body trickling in under the silence limit still stops at
      // the whole limit.
      if (deadline.passed()) return fail(deadline.timeoutError());
      deadline.apply(request.get());
      DWORD got = 0;
      if (!api.readData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        if (deadline.passed() || Deadline::isTimeout(GetLastError())) return fail(deadline.timeoutError());
        return fail(lastError(L"read response body"));
      }
      if (got == 0) break;
      total += got;
      DWORD written = 0;
      if (!WriteFile(file.get(), buffer.data(), got, &written, nullptr) || written != got)
        return fail(lastError(L"write " + destination));
    }
    // A connection that ends early reads as the end of the body.
    if (announced && total != *announced)
      return fail(L"download incomplete: received " + std::to_wstring(total) + L" of " + std::to_wstring(*announced) +
                  L" bytes");
    return {};
  };
  Status copied = copyBody();
  // Closed before the delete, so this handle no longer holds the file.
  file.reset();
  if (!copied) (void)deleteFile(destination);  // a partial archive is never kept
  return copied;
}

}  // namespace vun
