/*
 * Provides helpers for the launcher tests: throwaway user folders with the matching environment
 * variables pointed at them, scoped environment edits, and a child-process runner that captures
 * both output streams. It also has a reader for the log that fake programs write, an in-memory ZIP
 * writer and a loopback HTTP server. Environment changes apply to the whole process and are undone
 * by destructors, so these objects nest and must end in reverse order. The server handles one
 * connection at a time on a background thread, with its routes and recorded requests under one
 * mutex.
 */
#include "testing.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <algorithm>

#include "fs.h"
#include "child.h"
#include "text.h"

namespace vun::testing {

std::string utf8(const std::wstring& text) { return toUtf8(text); }
std::wstring wide(const std::string& text) { return fromUtf8(text); }

// GetEnvironmentVariableW returns 0 when the variable is unset or empty, and returns the needed
// size when 4096 characters are too few. Both count as missing, which adds a non-fatal failure and
// returns an empty string so the caller carries on.
std::wstring requiredEnv(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  if (n == 0 || n >= 4096) {
    ADD_FAILURE() << "environment variable " << utf8(name) << " is not set (run the tests through ctest)";
    return {};
  }
  return std::wstring(buffer, n);
}

std::wstring testBin(const std::wstring& name) { return requiredEnv(L"VUN_TEST_BIN") + L"\\" + name; }

namespace {
// Keeps unset and empty apart: a zero length with ERROR_ENVVAR_NOT_FOUND means unset, and any
// other zero means an empty value. The first call returns the size with the terminator and the
// second the length without it, so for abc it returns 4 and then 3, and resize drops the null.
std::optional<std::wstring> getEnv(const std::wstring& name) {
  DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::wstring>(L"");
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name.c_str(), value.data(), n);
  value.resize(n);
  return value;
}
void setEnv(const std::wstring& name, const std::optional<std::wstring>& value) {
  SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}
std::atomic<int> counter{0};
}  // namespace

// The root name joins the hint, process id, tick count and counter, so concurrent test processes
// and repeated profiles get separate folders. GetTempPathW's result already ends in a backslash.
// Each variable's previous value, unset included, is saved before it is pointed at the new
// folders.
TempProfile::TempProfile(const std::wstring& nameHint) {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  root = std::wstring(base) + L"vun-test-" + nameHint + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
  local = root + L"\\Local";
  roaming = root + L"\\Roaming";
  home = root + L"\\home";
  temp = root + L"\\Temp";
  for (const auto& dir : {root, local, roaming, home, temp}) CreateDirectoryW(dir.c_str(), nullptr);
  const std::pair<const wchar_t*, std::wstring> vars[] = {
      {L"LOCALAPPDATA", local}, {L"APPDATA", roaming}, {L"USERPROFILE", home}, {L"TEMP", temp}, {L"TMP", temp}};
  for (const auto& [name, value] : vars) {
    saved_.emplace_back(name, getEnv(name));
    setEnv(name, value);
  }
}

// The variables are put back before the tree is removed, and a failed removal is ignored.
TempProfile::~TempProfile() {
  for (const auto& [name, value] : saved_) setEnv(name, value);
  (void)removeAll(root);
}

ScopedEnv::ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name), old_(getEnv(name)) {
  setEnv(name_, value);
}
ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

// Builds the child's environment from this process's. For each change, every entry whose text
// before = matches the name, ignoring case, is dropped. Then NAME=value is added, unless the
// change is nullopt, which leaves the variable unset. Each entry ends in a null, and one more null
// ends the block.
StartedProgram::StartedProgram(const std::wstring& exe, const std::vector<std::wstring>& args,
                               const EnvChanges& envChanges, const std::wstring& cwd)
    : exe_(exe) {
  std::vector<std::wstring> env = currentEnvironment();
  for (const auto& [name, value] : envChanges) {
    // The = must sit right after the name, so a change to PATH does not also drop an entry such as
    // PATHEXT.
    std::erase_if(env, [&](const std::wstring& entry) {
      return entry.size() > name.size() && entry[name.size()] == L'=' &&
             equalsIgnoreCase(std::wstring_view(entry).substr(0, name.size()), name);
    });
    if (value) env.push_back(name + L"=" + *value);
  }
  std::wstring block;
  for (const auto& e : env) block += e + L'\0';
  block += L'\0';

  // The pipes are created inheritable so the child can receive the write ends; the read ends are
  // then taken out of inheritance so only this process holds them.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE outWrite, errWrite;
  CreatePipe(&outRead_, &outWrite, &sa, 0);
  CreatePipe(&errRead_, &errWrite, &sa, 0);
  SetHandleInformation(outRead_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead_, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  std::vector<std::wstring> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring line = composeCommandLine(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  // CREATE_UNICODE_ENVIRONMENT is needed because the block holds wide characters. An empty cwd
  // lets the child start in this process's current folder.
  BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                           block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // Read before the CloseHandle calls, which could replace the error code.
  DWORD err = GetLastError();
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(nul);
  // process_ stays null, so finish reports the marker exit code without waiting.
  if (!ok) {
    ADD_FAILURE() << "cannot start " << utf8(exe) << ": error " << err;
    return;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
}

StartedProgram::~StartedProgram() {
  if (process_) {
    // Never leave a program behind, also when a test stopped early.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 0xDEAD);
      WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
  }
  if (outRead_) CloseHandle(outRead_);
  if (errRead_) CloseHandle(errRead_);
}

// Waits in 10 ms steps and drains both pipes after every step, so a child that fills a pipe is
// never left blocked on a write. The drain comes before the wait result is checked, so output
// written just before exit is still collected. Past the deadline the child is terminated, and its
// exit code is still read.
RunResult StartedProgram::finish(DWORD timeoutMs) {
  RunResult result;
  if (!process_) {
    result.exitCode = 0xDEADu;
    return result;
  }
  // Poll both pipes while the child runs; after it ends take what is buffered and stop, so a
  // process it left running (a detached script) cannot hold the test up through our pipes.
  auto drain = [](HANDLE h, std::string& sink) {
    char buffer[4096];
    DWORD available = 0;
    // Reads only what PeekNamedPipe reports as waiting, at most 4096 bytes per read, and stops at
    // the first failed or empty read.
    while (PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      DWORD n = 0;
      if (!ReadFile(h, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) return;
      sink.append(buffer, n);
    }
  };
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    DWORD wait = WaitForSingleObject(process_, 10);
    drain(outRead_, result.out);
    drain(errRead_, result.err);
    if (wait != WAIT_TIMEOUT) break;
    if (GetTickCount64() > deadline) {
      ADD_FAILURE() << utf8(exe_) << " did not finish within " << timeoutMs << " ms";
      TerminateProcess(process_, 0xDEAD);
      WaitForSingleObject(process_, 5000);
      break;
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  result.exitCode = code;
  return result;
}

RunResult runProgram(const std::wstring& exe, const std::vector<std::wstring>& args, const EnvChanges& env,
                     const std::wstring& cwd, DWORD timeoutMs) {
  return StartedProgram(exe, args, env, cwd).finish(timeoutMs);
}

std::string readBytes(const std::wstring& path) {
  auto data = readFile(path);
  return data ? *data : std::string();
}

void writeBytes(const std::wstring& path, const std::string& data) {
  auto r = writeFile(path, data, MODE_DATA);
  if (!r) ADD_FAILURE() << "write " << utf8(path) << ": " << utf8(r.error().text());
}

bool exists(const std::wstring& path) { return pathExists(path); }

std::optional<std::string> FakeRun::envValue(const std::string& name) const {
  std::optional<std::string> found;
  for (const auto& e : env) {
    // The search for = starts at index 1, so a name that begins with = keeps that character. Names
    // compare ignoring case, and the last matching entry wins.
    size_t eq = e.find('=', 1);
    if (eq == std::string::npos) continue;
    if (equalsIgnoreCase(wide(e.substr(0, eq)), wide(name))) found = e.substr(eq + 1);
  }
  return found;
}

// Each run in the log is a series of arg, cwd, pid and env lines closed by end. A bare arg line
// records an empty argument, and lines after the last end are dropped.
std::vector<FakeRun> readFakeRuns(const std::wstring& logPath) {
  std::vector<FakeRun> runs;
  std::istringstream in(readBytes(logPath));
  std::string line;
  FakeRun run;
  while (std::getline(in, line)) {
    if (line.rfind("arg ", 0) == 0)
      run.args.push_back(line.substr(4));
    else if (line == "arg")
      run.args.emplace_back();
    else if (line.rfind("cwd ", 0) == 0)
      run.cwd = line.substr(4);
    else if (line.rfind("pid ", 0) == 0)
      run.pid = DWORD(std::stoul(line.substr(4)));
    else if (line.rfind("env ", 0) == 0)
      run.env.push_back(line.substr(4));
    else if (line == "end") {
      runs.push_back(std::move(run));
      run = FakeRun();
    }
  }
  return runs;
}

// crcDelta is XORed into the checksum, so 0 stores the right one and anything else a wrong one. A
// stored entry keeps the data as is; otherwise it is deflated and marked with method 8.
ZipBuilder& ZipBuilder::file(const std::string& name, const std::string& data, Method method, std::uint32_t crcDelta) {
  Entry e;
  e.name = name;
  e.size = static_cast<std::uint32_t>(data.size());
  e.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))) ^ crcDelta;
  e.attributes = 0x20;
  if (method == Method::stored) {
    e.method = 0;
    e.packed = data;
  } else {
    e.method = 8;
    z_stream z{};
    // Negative window bits give raw deflate output with no zlib header or trailer. deflateBound
    // sizes the buffer so that a single Z_FINISH call completes.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    e.packed.resize(deflateBound(&z, uLong(data.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(e.packed.data());
    z.avail_out = uInt(e.packed.size());
    deflate(&z, Z_FINISH);
    e.packed.resize(z.total_out);
    deflateEnd(&z);
  }
  entries_.push_back(std::move(e));
  return *this;
}

ZipBuilder& ZipBuilder::folder(const std::string& name) {
  entries_.push_back(Entry{name, "", 0, 0, 0, 0x10});
  return *this;
}

// Writes each entry's local header, name and packed data, while collecting its central directory
// record with the offset where that header began. It then appends the directory and a closing
// record with the entry count twice, the directory size and its offset. All numbers are written
// low byte first.
std::string ZipBuilder::bytes() const {
  std::string out, central;
  auto put16 = [](std::string& s, unsigned v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  for (const auto& e : entries_) {
    std::uint32_t offset = std::uint32_t(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);  // UTF-8 names
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x2821);  // 2000-01-01
    put32(out, e.crc);
    put32(out, std::uint32_t(e.packed.size()));
    put32(out, e.size);
    put16(out, unsigned(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.packed;

    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x2821);
    put32(central, e.crc);
    put32(central, std::uint32_t(e.packed.size()));
    put32(central, e.size);
    put16(central, unsigned(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.attributes);
    put32(central, offset);
    central += e.name;
  }
  std::uint32_t dirOffset = std::uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, unsigned(entries_.size()));
  put16(out, unsigned(entries_.size()));
  put32(out, std::uint32_t(central.size()));
  put32(out, dirOffset);
  put16(out, 0);
  return out;
}

struct LoopbackServer::State {
  SOCKET listener = INVALID_SOCKET;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, Reply> routes;
  std::vector<std::string> requests;
  std::atomic<bool> stopping{false};
};

// Binding to port 0 on the loopback address lets the system pick a free port, which getsockname
// reads back. The thread reads each request only up to the blank line that ends the headers and
// takes the method and path from the first line. It records method, path and User-Agent, then
// answers from the routes or with status 418.
LoopbackServer::LoopbackServer() : state_(new State) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  state_->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(state_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(state_->listener, 16);
  int len = sizeof addr;
  getsockname(state_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  State* s = state_;
  s->thread = std::thread([s] {
    for (;;) {
      SOCKET client = accept(s->listener, nullptr, nullptr);
      if (client == INVALID_SOCKET || s->stopping) {
        if (client != INVALID_SOCKET) closesocket(client);
        return;
      }
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, size_t(n));
      }
      std::string firstLine = request.substr(0, request.find("\r\n"));
      std::string method = firstLine.substr(0, firstLine.find(' '));
      std::string path = firstLine.substr(method.size() + 1);
      path = path.substr(0, path.find(' '));
      std::string agent;
      if (size_t at = request.find("User-Agent: "); at != std::string::npos)
        agent = request.substr(at + 12, request.find("\r\n", at) - at - 12);
      Reply reply{418, "no route\n", "", std::nullopt};
      {
        std::lock_guard lock(s->mutex);
        s->requests.push_back(method + " " + path + " " + agent);
        if (auto it = s->routes.find(path); it != s->routes.end()) reply = it->second;
      }
      // When contentLength is set, the reply advertises that length instead of the body's, and
      // every reply closes the connection.
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                         std::to_string(reply.contentLength.value_or(reply.body.size())) + "\r\nConnection: close\r\n" + reply.headers + "\r\n";
      std::string all = head + reply.body;
      // stallAfter cuts the reply to that many bytes and then holds the connection open until the
      // server stops, so the client sees a download that stalls.
      if (reply.stallAfter) all.resize(std::min(all.size(), *reply.stallAfter));
      for (size_t sent = 0; sent < all.size();) {
        int n = send(client, all.data() + sent, int(std::min<size_t>(all.size() - sent, 1 << 16)), 0);
        if (n <= 0) break;
        sent += size_t(n);
      }
      while (reply.stallAfter && !s->stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  });
}

// stopping is set first, then a connection to the server's own port wakes the blocked accept,
// which sees the flag and returns. A stalled reply also ends, because its wait checks the same
// flag. The thread is joined before the listener is closed and the state deleted.
LoopbackServer::~LoopbackServer() {
  state_->stopping = true;
  // Wake the accept with one last connection, then close.
  SOCKET poke = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(u_short(port_));
  connect(poke, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  closesocket(poke);
  state_->thread.join();
  closesocket(state_->listener);
  delete state_;
}

// Replaces any reply already set for the path; the next request for that path gets the new one.
void LoopbackServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes[path] = std::move(reply);
}

std::wstring LoopbackServer::url(const std::string& path, const std::string& host) const {
  return wide("http://" + host + ":" + std::to_string(port_) + path);
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace vun::testing
