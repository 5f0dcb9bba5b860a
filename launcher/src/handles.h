// Owners for OS handles: each handle is closed by exactly one owner.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <utility>

namespace vun {

template <typename Traits>
class Unique {
 public:
  using Handle = typename Traits::Handle;

  Unique() = default;
  explicit Unique(Handle h) : h_(h) {}
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  Unique(Unique&& o) noexcept : h_(std::exchange(o.h_, Traits::invalid())) {}
  Unique& operator=(Unique&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, Traits::invalid()));
    return *this;
  }
  ~Unique() { reset(); }

  Handle get() const { return h_; }
  explicit operator bool() const { return Traits::valid(h_); }
  Handle release() { return std::exchange(h_, Traits::invalid()); }
  void reset(Handle h = Traits::invalid()) {
    if (Traits::valid(h_)) Traits::close(h_);
    h_ = h;
  }
  // For out-parameters: closes the current handle first.
  Handle* put() {
    reset();
    return &h_;
  }

 private:
  Handle h_ = Traits::invalid();
};

struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};

struct FindHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { FindClose(h); }
};

struct RegKeyTraits {
  using Handle = HKEY;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { RegCloseKey(h); }
};

struct ModuleTraits {
  using Handle = HMODULE;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { FreeLibrary(h); }
};

void closeInternetHandle(HINTERNET h);  // WinHttpCloseHandle, bound at run time

struct InternetTraits {
  using Handle = HINTERNET;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { closeInternetHandle(h); }
};

struct ViewTraits {
  using Handle = const void*;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { UnmapViewOfFile(h); }
};

using UniqueHandle = Unique<KernelHandleTraits>;    // files, processes, threads, pipes
using UniqueFind = Unique<FindHandleTraits>;        // FindFirstFileW
using UniqueHkey = Unique<RegKeyTraits>;
using UniqueModule = Unique<ModuleTraits>;
using UniqueInternet = Unique<InternetTraits>;      // WinHTTP session, connection, request
using UniqueView = Unique<ViewTraits>;              // MapViewOfFile

// Loads a DLL from the system folder only, never from the application folder or PATH.
inline UniqueModule loadSystemLibrary(const wchar_t* name) {
  return UniqueModule(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// Looks up a function of a loaded module with its real signature.
template <typename Fn>
Fn* systemProc(const UniqueModule& module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<Fn*>(reinterpret_cast<void*>(GetProcAddress(module.get(), name)));
}

}  // namespace vun
