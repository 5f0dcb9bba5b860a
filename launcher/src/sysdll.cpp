/*
 * Resolves WinHTTP and CNG entry points once per process through function-local statics: the first
 * call to winHttp() or bcrypt() loads the DLL and fills its table, and every later call returns
 * that same object. loaded ends up true only when the module loaded and every named export
 * resolved. A pointer that failed to bind stays null even if the others did.
 */
#include "sysdll.h"

#include "handles.h"

namespace vun {

namespace {
template <typename Fn>
void bind(const UniqueModule& module, Fn& slot, const char* name, bool& ok) {
  // The step through void* turns the FARPROC from GetProcAddress into the typed pointer; a missing
  // export leaves the slot null and clears ok.
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module.get(), name)));
  ok = ok && slot != nullptr;
}
}  // namespace

const WinHttpApi& winHttp() {
  // Declared before api, so it is built first and destroyed after the table that points into it.
  static UniqueModule module = loadSystemLibrary(L"winhttp.dll");
  static const WinHttpApi api = [] {
    WinHttpApi a;
    bool ok = static_cast<bool>(module);
    bind(module, a.crackUrl, "WinHttpCrackUrl", ok);
    bind(module, a.open, "WinHttpOpen", ok);
    bind(module, a.connect, "WinHttpConnect", ok);
    bind(module, a.openRequest, "WinHttpOpenRequest", ok);
    bind(module, a.setOption, "WinHttpSetOption", ok);
    bind(module, a.setTimeouts, "WinHttpSetTimeouts", ok);
    bind(module, a.sendRequest, "WinHttpSendRequest", ok);
    bind(module, a.receiveResponse, "WinHttpReceiveResponse", ok);
    bind(module, a.queryHeaders, "WinHttpQueryHeaders", ok);
    bind(module, a.readData, "WinHttpReadData", ok);
    bind(module, a.closeHandle, "WinHttpCloseHandle", ok);
    a.loaded = ok;
    return a;
  }();
  return api;
}

const BcryptApi& bcrypt() {
  static UniqueModule module = loadSystemLibrary(L"bcrypt.dll");
  static const BcryptApi api = [] {
    BcryptApi a;
    bool ok = static_cast<bool>(module);
    bind(module, a.openAlgorithmProvider, "BCryptOpenAlgorithmProvider", ok);
    bind(module, a.closeAlgorithmProvider, "BCryptCloseAlgorithmProvider", ok);
    bind(module, a.createHash, "BCryptCreateHash", ok);
    bind(module, a.hashData, "BCryptHashData", ok);
    bind(module, a.finishHash, "BCryptFinishHash", ok);
    bind(module, a.destroyHash, "BCryptDestroyHash", ok);
    a.loaded = ok;
    return a;
  }();
  return api;
}

void closeInternetHandle(HINTERNET h) {
  // Does nothing when WinHttpCloseHandle could not be bound.
  if (auto close = winHttp().closeHandle) close(h);
}

}  // namespace vun
