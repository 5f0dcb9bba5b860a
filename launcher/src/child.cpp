#include "child.h"

#include <windows.h>

#include <unordered_map>

#include "handles.h"
#include "text.h"

namespace vun {

std::vector<std::wstring> currentEnvironment() {
  std::vector<std::wstring> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p;) {
    std::wstring entry(p);
    p += entry.size() + 1;
    env.push_back(std::move(entry));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

namespace {
// The name part of an entry; a leading "=" belongs to the name (=C:=C:\work).
std::wstring entryKey(const std::wstring& entry) {
  size_t eq = entry.find(L'=', entry.empty() ? 0 : 1);
  return lowerCase(eq == std::wstring::npos ? entry : entry.substr(0, eq));
}

std::wstring environmentBlock(const std::vector<std::wstring>& env) {
  std::wstring block;
  for (const auto& entry : dedupeEnvironment(env)) {
    if (entry.empty()) continue;
    block += entry;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

Result<PROCESS_INFORMATION> start(const std::wstring& program, const std::wstring& commandLine,
                                  const std::vector<std::wstring>* environment, DWORD flags, STARTUPINFOW& si,
                                  BOOL inheritHandles) {
  std::wstring line = commandLine;  // CreateProcessW may modify its buffer
  std::wstring block;
  if (environment) block = environmentBlock(*environment);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                      inheritHandles, flags | (environment ? CREATE_UNICODE_ENVIRONMENT : 0),
                      environment ? block.data() : nullptr, nullptr, &si, &pi))
    return fail(lastError());
  return pi;
}
UniqueHandle inheritableCopy(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return UniqueHandle(copy);
}
}  // namespace

std::vector<std::wstring> dedupeEnvironment(const std::vector<std::wstring>& env) {
  std::unordered_map<std::wstring, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[entryKey(env[i])] = i;
  std::vector<std::wstring> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i)
    if (last[entryKey(env[i])] == i) out.push_back(env[i]);
  return out;
}

Result<std::uint32_t> runAndWait(const std::wstring& program, const std::wstring& commandLine,
                                 const std::vector<std::wstring>* environment) {
  // The child gets this process's own standard handles and console directly.
  // Inheritable duplicates, so handles the launcher got as non-inheritable still pass.
  UniqueHandle in = inheritableCopy(STD_INPUT_HANDLE), out = inheritableCopy(STD_OUTPUT_HANDLE),
               err = inheritableCopy(STD_ERROR_HANDLE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in ? in.get() : GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out ? out.get() : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = err ? err.get() : GetStdHandle(STD_ERROR_HANDLE);
  VUN_ASSIGN(PROCESS_INFORMATION pi, start(program, commandLine, environment, 0, si, TRUE));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  thread.reset();
  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return fail(lastError(L"wait"));
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(lastError(L"exit status"));
  return static_cast<std::uint32_t>(code);
}

Result<CapturedRun> runHiddenCapture(const std::wstring& program, const std::wstring& commandLine) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle readEnd, writeEnd;
  if (!CreatePipe(readEnd.put(), writeEnd.put(), &sa, 0)) return fail(lastError(L"pipe"));
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                               nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul.get();
  si.hStdOutput = writeEnd.get();
  si.hStdError = writeEnd.get();
  VUN_ASSIGN(PROCESS_INFORMATION pi, start(program, commandLine, nullptr, CREATE_NO_WINDOW, si, TRUE));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  writeEnd.reset();  // so the read ends when the child and its children close theirs
  CapturedRun run;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) run.output.append(buffer, n);
  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return fail(lastError(L"wait"));
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(lastError(L"exit status"));
  run.exitCode = code;
  return run;
}

Status startHiddenDetached(const std::wstring& program, const std::wstring& commandLine,
                           const std::wstring& workingDir) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                 nullptr));
  UniqueHandle nulOut(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                  nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nulIn.get();
  si.hStdOutput = nulOut.get();
  si.hStdError = nulOut.get();
  std::wstring line = commandLine;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      workingDir.empty() ? nullptr : workingDir.c_str(), &si, &pi))
    return fail(lastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace vun
