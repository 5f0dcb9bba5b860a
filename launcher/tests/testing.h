// Helpers shared by the launcher tests (run under wine).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vun::testing {

// A build output named by an environment variable that ctest sets (VUN_TEST_EXE, ...).
std::wstring requiredEnv(const wchar_t* name);
// <VUN_TEST_BIN>\name.
std::wstring testBin(const std::wstring& name);

// A fresh profile for one test: a unique folder holding Local, Roaming, home and Temp,
// with LOCALAPPDATA, APPDATA, USERPROFILE, TEMP and TMP of this process pointed at them
// (children inherit them). Everything is restored and deleted on destruction.
class TempProfile {
 public:
  explicit TempProfile(const std::wstring& nameHint = L"t");
  ~TempProfile();
  TempProfile(const TempProfile&) = delete;
  TempProfile& operator=(const TempProfile&) = delete;

  std::wstring root, local, roaming, home, temp;
  std::wstring installDir() const { return local + L"\\Programs\\VUN"; }
  std::wstring runtimeDir() const { return installDir() + L"\\runtime"; }

 private:
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// Sets (or, with nullopt, removes) a variable of this process until destruction.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

struct RunResult {
  std::uint32_t exitCode = 0;
  std::string out, err;  // raw bytes of standard output and error (pipes, so UTF-8)
};

using EnvChanges = std::vector<std::pair<std::wstring, std::optional<std::wstring>>>;

// exe started with arguments (quoted by the standard rules) and pipes for output; stdin is NUL.
// env: changes over this process's environment (nullopt removes). A failed start fails the test.
class StartedProgram {
 public:
  StartedProgram(const std::wstring& exe, const std::vector<std::wstring>& args, const EnvChanges& env = {},
                 const std::wstring& cwd = {});
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  HANDLE process() const { return process_; }
  // Waits for the end, reading both pipes; on a hang fails the test and ends the program.
  RunResult finish(DWORD timeoutMs = 120000);

 private:
  std::wstring exe_;
  HANDLE process_ = nullptr, outRead_ = nullptr, errRead_ = nullptr;
};

// StartedProgram, finished.
RunResult runProgram(const std::wstring& exe, const std::vector<std::wstring>& args, const EnvChanges& env = {},
                     const std::wstring& cwd = {}, DWORD timeoutMs = 120000);

std::string readBytes(const std::wstring& path);          // "" when missing
void writeBytes(const std::wstring& path, const std::string& data);
bool exists(const std::wstring& path);
std::string utf8(const std::wstring& text);
std::wstring wide(const std::string& text);

// What the fake runtime recorded, one record per run.
struct FakeRun {
  std::vector<std::string> args;  // argv as the child parsed it, argv[0] first
  std::string cwd;
  DWORD pid = 0;
  std::vector<std::string> env;   // NAME=value in the child's order
  std::optional<std::string> envValue(const std::string& name) const;  // case-insensitive
};
std::vector<FakeRun> readFakeRuns(const std::wstring& logPath);

// Builds zip archives for the reader's tests.
class ZipBuilder {
 public:
  enum class Method { stored, deflate };
  // crcDelta changes the recorded CRC-32 to inject a fault.
  ZipBuilder& file(const std::string& name, const std::string& data, Method method = Method::deflate,
                   std::uint32_t crcDelta = 0);
  ZipBuilder& folder(const std::string& name);  // name ends in "/"
  std::string bytes() const;
  void write(const std::wstring& path) const { writeBytes(path, bytes()); }

 private:
  struct Entry {
    std::string name, packed;
    std::uint16_t method;
    std::uint32_t crc, size;
    std::uint32_t attributes;
  };
  std::vector<Entry> entries_;
};

// A one-thread HTTP/1.1 server on 127.0.0.1 with a free port. Routes map a path to a
// status, body and extra headers; unknown paths get 418 so stray requests show.
class LoopbackServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string headers;  // "Name: value\r\n" lines
    std::optional<size_t> contentLength;  // announced instead of the body's length
    std::optional<size_t> stallAfter;     // send only this many bytes of the answer, then stay
                                          // silent with the connection open until the server ends
  };
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void route(const std::string& path, Reply reply);
  int port() const { return port_; }
  std::wstring url(const std::string& path, const std::string& host = "127.0.0.1") const;
  std::vector<std::string> requests() const;  // "GET /path" plus the User-Agent seen

 private:
  struct State;
  State* state_;
  int port_ = 0;
};

}  // namespace vun::testing
