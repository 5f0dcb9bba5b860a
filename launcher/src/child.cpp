#include "child.h"

#include <windows.h>

#include <algorithm>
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

UniqueHandle inheritableCopy(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return UniqueHandle(copy);
}

// The null device as an inheritable handle, for a child's unused standard streams.
UniqueHandle inheritableNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return UniqueHandle(
      CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// Start-up record of a child with a hidden window and the given standard handles.
STARTUPINFOW hiddenStartup(HANDLE input, HANDLE output) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = input;
  si.hStdOutput = output;
  si.hStdError = output;
  return si;
}

// Starts a child that inherits exactly the given handles (its standard handles) and no
// other inheritable handle of this process, so no pipe of ours outlives our own use of it.
Result<PROCESS_INFORMATION> start(const std::wstring& program, const std::wstring& commandLine,
                                  const std::vector<std::wstring>* environment, DWORD flags, STARTUPINFOW& si,
                                  std::vector<HANDLE> inherited, const std::wstring& workingDir = {}) {
  std::wstring line = commandLine;  // CreateProcessW may modify its buffer
  std::wstring block;
  if (environment) block = environmentBlock(*environment);

  std::erase_if(inherited, [](HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; });
  std::sort(inherited.begin(), inherited.end());
  inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
  STARTUPINFOEXW six{};
  six.StartupInfo = si;
  six.StartupInfo.cb = sizeof six;
  std::vector<unsigned char> attributes;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr))
      six.lpAttributeList = list;
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                           inherited.empty() ? FALSE : TRUE,
                           flags | (environment ? CREATE_UNICODE_ENVIRONMENT : 0) |
                               (six.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0),
                           environment ? block.data() : nullptr, workingDir.empty() ? nullptr : workingDir.c_str(),
                           six.lpAttributeList ? &six.StartupInfo : &si, &pi);
  DWORD err = GetLastError();
  if (six.lpAttributeList) DeleteProcThreadAttributeList(six.lpAttributeList);
  if (!ok) return fail(systemError(err, {}, program));
  return pi;
}

// A job that ends its processes when its last handle closes, that is when this process ends,
// however it ends. Silent breakaway keeps the child's own children out of it: what the CLI
// starts detached (its update and removal scripts) must outlive us, and the runtime puts the
// children it waits for in a kill-on-close job of its own, which ends with it.
Result<UniqueHandle> killOnCloseJob() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(lastError(L"create job"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(lastError(L"set job limits"));
  return job;
}

// Ctrl+C, Ctrl+Break and the console's close reach the child as well; the child decides.
BOOL WINAPI leaveControlToTheChild(DWORD) { return TRUE; }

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

Result<std::optional<std::uint32_t>> runAndWait(const std::wstring& program, const std::wstring& commandLine,
                                                const std::vector<std::wstring>* environment) {
  // Inheritable duplicates, so handles the launcher got as non-inheritable still pass.
  UniqueHandle in = inheritableCopy(STD_INPUT_HANDLE), out = inheritableCopy(STD_OUTPUT_HANDLE),
               err = inheritableCopy(STD_ERROR_HANDLE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.get();
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  VUN_ASSIGN(UniqueHandle job, killOnCloseJob());
  // Suspended until it is in the job, so it never runs outside it.
  VUN_ASSIGN(PROCESS_INFORMATION pi,
             start(program, commandLine, environment, CREATE_SUSPENDED, si, {in.get(), out.get(), err.get()}));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get()) || ResumeThread(thread.get()) == DWORD(-1)) {
    Error e = lastError(L"start in job");
    TerminateProcess(process.get(), 1);
    return fail(std::move(e));
  }
  thread.reset();
  SetConsoleCtrlHandler(leaveControlToTheChild, TRUE);
  DWORD waited = WaitForSingleObject(process.get(), INFINITE);
  SetConsoleCtrlHandler(leaveControlToTheChild, FALSE);
  if (waited == WAIT_FAILED) return fail(lastError(L"wait"));
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(code);
}

Result<CapturedRun> runHiddenCapture(const std::wstring& program, const std::wstring& commandLine) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle readEnd, writeEnd;
  if (!CreatePipe(readEnd.put(), writeEnd.put(), &sa, 0)) return fail(lastError(L"pipe"));
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle nul = inheritableNul(GENERIC_READ);
  STARTUPINFOW si = hiddenStartup(nul.get(), writeEnd.get());
  VUN_ASSIGN(PROCESS_INFORMATION pi,
             start(program, commandLine, nullptr, CREATE_NO_WINDOW, si, {nul.get(), writeEnd.get()}));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  writeEnd.reset();

  // Read while the child runs; once it has ended take what is buffered and stop, even if a
  // process it started still holds the pipe open.
  CapturedRun run;
  char buffer[4096];
  auto drain = [&] {
    DWORD available = 0;
    while (PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      DWORD n = 0;
      if (!ReadFile(readEnd.get(), buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) return;
      run.output.append(buffer, n);
    }
  };
  for (;;) {
    DWORD wait = WaitForSingleObject(process.get(), 20);
    drain();
    if (wait == WAIT_OBJECT_0) break;
    if (wait == WAIT_FAILED) return fail(lastError(L"wait"));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(lastError(L"exit status"));
  run.exitCode = code;
  return run;
}

Status startHiddenDetached(const std::wstring& program, const std::wstring& commandLine,
                           const std::wstring& workingDir) {
  UniqueHandle nulIn = inheritableNul(GENERIC_READ);
  UniqueHandle nulOut = inheritableNul(GENERIC_WRITE);
  STARTUPINFOW si = hiddenStartup(nulIn.get(), nulOut.get());
  VUN_ASSIGN(PROCESS_INFORMATION pi, start(program, commandLine, nullptr, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                           si, {nulIn.get(), nulOut.get()}, workingDir));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace vun
