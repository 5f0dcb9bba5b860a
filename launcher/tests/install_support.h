// Registry and fake-powershell helpers for the setup, shell and uninstall tests.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "paths.h"
#include "testing.h"

namespace vun::testing {

// The Add/Remove Programs key under HKEY_CURRENT_USER, as Windows knows it.
inline constexpr wchar_t UNINSTALL[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VUN";

// True once path is gone, looking four times a second for at most `seconds`.
inline bool waitGone(const std::wstring& path, int seconds) {
  for (int i = 0; i < seconds * 4 && exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return !exists(path);
}

struct RegString {
  std::wstring text;
  DWORD kind = 0;
};

inline std::optional<RegString> readRegistry(HKEY root, const wchar_t* subkey, const wchar_t* name) {
  DWORD kind = 0, size = 0;
  if (RegGetValueW(root, subkey, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &kind, nullptr, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(root, subkey, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &kind, text.data(),
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return RegString{text, kind};
}

inline std::optional<std::uint32_t> readDword(HKEY root, const wchar_t* subkey, const wchar_t* name) {
  DWORD kind = 0, value = 0, size = sizeof value;
  if (RegGetValueW(root, subkey, name, RRF_RT_ANY, &kind, &value, &size) != ERROR_SUCCESS || kind != REG_DWORD ||
      size != 4)
    return std::nullopt;
  return value;
}

inline void writeRegistry(HKEY root, const wchar_t* subkey, const wchar_t* name, const std::wstring& text,
                          DWORD kind) {
  HKEY key;
  if (RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) return;
  RegSetValueExW(key, name, 0, kind, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

inline void deleteRegistryValue(HKEY root, const wchar_t* subkey, const wchar_t* name) {
  RegDeleteKeyValueW(root, subkey, name);
}

inline bool keyExists(HKEY root, const wchar_t* subkey) {
  HKEY key;
  if (RegOpenKeyExW(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Puts a registry value back as it was (raw data and kind, or absent) when the test ends.
class SavedRegistryValue {
 public:
  SavedRegistryValue(HKEY root, const wchar_t* subkey, const wchar_t* name) : root_(root), subkey_(subkey), name_(name) {
    DWORD size = 0;
    if (RegGetValueW(root, subkey, name, RRF_RT_ANY | RRF_NOEXPAND, &kind_, nullptr, &size) == ERROR_SUCCESS) {
      data_.resize(size);
      if (RegGetValueW(root, subkey, name, RRF_RT_ANY | RRF_NOEXPAND, &kind_, data_.data(), &size) == ERROR_SUCCESS) {
        data_.resize(size);
        present_ = true;
      }
    }
  }
  ~SavedRegistryValue() {
    if (!present_) {
      RegDeleteKeyValueW(root_, subkey_.c_str(), name_.c_str());
      return;
    }
    HKEY key;
    if (RegCreateKeyExW(root_, subkey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExW(key, name_.c_str(), 0, kind_, data_.data(), static_cast<DWORD>(data_.size()));
    RegCloseKey(key);
  }
  SavedRegistryValue(const SavedRegistryValue&) = delete;
  SavedRegistryValue& operator=(const SavedRegistryValue&) = delete;

 private:
  HKEY root_;
  std::wstring subkey_, name_;
  DWORD kind_ = 0;
  std::vector<BYTE> data_;
  bool present_ = false;
};

// Deletes a key (without subkeys) when the test starts and when it ends.
class DeletedKeyAfter {
 public:
  DeletedKeyAfter(HKEY root, const wchar_t* subkey) : root_(root), subkey_(subkey) {
    RegDeleteKeyW(root_, subkey_.c_str());
  }
  ~DeletedKeyAfter() { RegDeleteKeyW(root_, subkey_.c_str()); }
  DeletedKeyAfter(const DeletedKeyAfter&) = delete;
  DeletedKeyAfter& operator=(const DeletedKeyAfter&) = delete;

 private:
  HKEY root_;
  std::wstring subkey_;
};

inline std::wstring envValue(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

inline bool isFolder(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

inline void writeZeros(const std::wstring& path, size_t n) { writeBytes(path, std::string(n, '\0')); }

// The running test binary as the installed vun.exe: a hard link to it in an install folder that
// LOCALAPPDATA names while this lives. Wine gives each drive letter its own volume serial, so
// the folder goes beside the binary; the link cannot be deleted while this process runs, so
// what earlier runs left is cleared first. linked() is false where no hard link can be made.
class LinkedInstall {
 public:
  explicit LinkedInstall(const std::wstring& prefix)
      : local_(clearedBesideTheBinary(prefix)), localAppData_(L"LOCALAPPDATA", local_) {
    auto running = currentExePath();
    linked_ = running && createDirectories(dir()) && CreateHardLinkW(exe().c_str(), running->c_str(), nullptr);
  }
  ~LinkedInstall() { (void)removeAll(local_); }
  LinkedInstall(const LinkedInstall&) = delete;
  LinkedInstall& operator=(const LinkedInstall&) = delete;
  bool linked() const { return linked_; }
  std::wstring dir() const { return local_ + L"\\Programs\\VUN"; }
  std::wstring exe() const { return dir() + L"\\vun.exe"; }

 private:
  static std::wstring clearedBesideTheBinary(const std::wstring& prefix) {
    const std::wstring bin = parentPath(currentExePath().value_or(L""));
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((bin + L"\\" + prefix + L"*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do (void)removeAll(bin + L"\\" + found.cFileName);
      while (FindNextFileW(find, &found));
      FindClose(find);
    }
    return bin + L"\\" + prefix + std::to_wstring(GetCurrentProcessId());
  }
  std::wstring local_;
  ScopedEnv localAppData_;
  bool linked_ = false;
};

// The folder of the fake powershell.exe, to put first on PATH.
inline std::wstring fakePowerShellDir() { return requiredEnv(L"VUN_TEST_FAKE_PS_DIR"); }

// Each run of the fake powershell: its arguments after the program name.
inline std::vector<std::vector<std::wstring>> recordedPowerShellRuns(const std::wstring& log) {
  std::vector<std::vector<std::wstring>> runs;
  std::istringstream in(readBytes(log));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cmdline ", 0) == 0) runs.emplace_back();
    else if (line.rfind("arg ", 0) == 0 && !runs.empty()) runs.back().push_back(wide(line.substr(4)));
  }
  return runs;
}

}  // namespace vun::testing
