/*
 * Edits the current user's environment and shell integration: the install folder added to or
 * removed from the Path value under HKCU\Environment, the Start Menu shortcut made by running
 * PowerShell, and the Add/Remove Programs entry. Path edits read the value with its kind, rewrite
 * the ;-separated list and write it back with the same kind, so REG_EXPAND_SZ stays expandable,
 * then broadcast WM_SETTINGCHANGE. Entries are compared after trimming, cleaning and ignoring
 * case. The uninstall entry is built as a list of values and written one by one.
 */
#include "shell.h"

#include <algorithm>
#include <limits>

#include "fs.h"
#include "handles.h"
#include "paths.h"
#include "child.h"
#include "payload.h"
#include "text.h"

namespace vun {

namespace {

// Empty pieces are kept: "a;;b;" gives "a", "", "b", "", and an empty list gives one empty piece.
std::vector<std::wstring_view> splitList(std::wstring_view list) {
  std::vector<std::wstring_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(L';', start);
    if (end == std::wstring_view::npos) {
      pieces.push_back(list.substr(start));
      return pieces;
    }
    pieces.push_back(list.substr(start, end - start));
    start = end + 1;
  }
}

Status registryStatus(LSTATUS rc, std::wstring_view context) {
  if (rc == ERROR_SUCCESS) return {};
  return fail(systemError(static_cast<DWORD>(rc), context));
}

Result<UniqueHkey> openEnvironmentKey() {
  UniqueHkey key;
  // Query and set rights together, since the Path edits read and then write through the same
  // handle.
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, ENVIRONMENT_KEY, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put());
  if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc), L"open HKCU\\Environment"));
  return key;
}

Status writeRegistryDword(HKEY key, const wchar_t* name, std::uint32_t value) {
  BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                   static_cast<BYTE>(value >> 24)};
  return registryStatus(RegSetValueExW(key, name, 0, REG_DWORD, bytes, sizeof bytes),
                        std::wstring(L"write ") + name);
}

// Finds program.exe in the folders of PATH only, never in the current folder.
std::optional<std::wstring> findOnSearchPath(std::wstring_view program) {
  auto path = environmentVariable(L"PATH");
  if (!path) return std::nullopt;
  std::wstring file = std::wstring(program) + L".exe";
  for (auto dir : splitList(*path)) {
    std::wstring d = trim(dir);
    // A quoted entry such as "C:\Program Files\x" is unquoted; empty entries are skipped.
    if (d.size() >= 2 && d.front() == L'"' && d.back() == L'"') d = d.substr(1, d.size() - 2);
    if (d.empty()) continue;
    std::wstring candidate = joinPath(d, file);
    // The first existing file in PATH order wins; a folder bearing the file's name is passed over.
    if (pathExists(candidate) && !isDirectory(candidate)) return candidate;
  }
  return std::nullopt;
}

// Console programs write in the OEM code page unless told otherwise; UTF-8 when it decodes.
std::wstring decodeOutput(const std::string& bytes) {
  if (bytes.empty()) return {};
  // MB_ERR_INVALID_CHARS makes this return 0 for any bytes that are not valid UTF-8; only then is
  // the OEM code page used.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0) >
      0)
    return fromUtf8(bytes);
  // A sizing call first, then the conversion into a buffer of exactly n characters.
  int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

}  // namespace

// --- Path list edits ---

bool pathEntryMatches(std::wstring_view entry, std::wstring_view cleanedDir) {
  // cleanedDir must already be cleaned; only entry is trimmed and cleaned here, so "c:/Tools/"
  // matches "C:\tools".
  return equalsIgnoreCase(cleanPath(trim(entry)), cleanedDir);
}

std::optional<std::wstring> pathListWithFolder(std::wstring_view list, std::wstring_view installDir) {
  std::wstring dir = cleanPath(installDir);
  // nullopt means the folder is already listed, which ensureUserPath reads as nothing to write.
  for (auto piece : splitList(list))
    if (pathEntryMatches(piece, dir)) return std::nullopt;
  // A blank list becomes just the folder; otherwise trailing semicolons are dropped so no empty
  // entry appears: "a;b;" with C:\v gives "a;b;C:\v".
  if (trim(list).empty()) return dir;
  std::wstring_view kept = list;
  while (!kept.empty() && kept.back() == L';') kept.remove_suffix(1);
  return std::wstring(kept) + L";" + dir;
}

std::wstring pathListWithoutFolder(std::wstring_view list, std::wstring_view installDir) {
  std::wstring dir = cleanPath(installDir);
  std::wstring out;
  for (auto piece : splitList(list)) {
    std::wstring entry = trim(piece);
    // The remaining entries are written back trimmed and without empty ones: " a ;;b" without
    // folder X gives "a;b".
    if (entry.empty() || pathEntryMatches(entry, dir)) continue;
    if (!out.empty()) out.push_back(L';');
    out += entry;
  }
  return out;
}

// --- Registry primitives ---

Result<RegistryString> readRegistryString(HKEY key, const wchar_t* name) {
  std::wstring context = std::wstring(L"read ") + name;
  for (;;) {
    DWORD kind = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &kind, nullptr, &size);
    if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc), context));
    if (kind != REG_SZ && kind != REG_EXPAND_SZ)
      return fail(systemError(ERROR_UNSUPPORTED_TYPE, context + L" (kind " + std::to_wstring(kind) + L")"));
    // size is in bytes; one extra character leaves room when the stored string lacks its
    // terminator.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key, name, nullptr, &kind, reinterpret_cast<BYTE*>(text.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;  // grew between the two reads
    if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc), context));
    // Checked again because the value may have been replaced between the two queries.
    if (kind != REG_SZ && kind != REG_EXPAND_SZ)
      return fail(systemError(ERROR_UNSUPPORTED_TYPE, context + L" (kind " + std::to_wstring(kind) + L")"));
    text.resize(got / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return RegistryString{std::move(text), kind};
  }
}

Status writeRegistryString(HKEY key, const wchar_t* name, std::wstring_view text, DWORD kind) {
  // Copied so that c_str() supplies the terminating null, which a string_view need not have; the
  // length passed counts it, so "ab" is 6 bytes.
  std::wstring data(text);
  return registryStatus(RegSetValueExW(key, name, 0, kind, reinterpret_cast<const BYTE*>(data.c_str()),
                                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                        std::wstring(L"write ") + name);
}

Status deleteUninstallKey() {
  return registryStatus(RegDeleteKeyW(HKEY_CURRENT_USER, UNINSTALL_KEY), L"delete uninstall key");
}

// --- User Path value ---

Status checkPathEntry(std::wstring_view folder) {
  // A ";" would split the entry in two: neither part names the folder, so every setup would
  // append it again and uninstall could never take it out.
  if (folder.find(L';') != std::wstring_view::npos)
    return fail(L"install folder \"" + std::wstring(folder) + L"\" contains \";\" and cannot be added to Path");
  return {};
}

Result<bool> ensureUserPath(const std::wstring& installDir) {
  // Checked before the registry is opened, so a refused folder changes nothing.
  VUN_TRY(checkPathEntry(installDir));
  VUN_ASSIGN(UniqueHkey key, openEnvironmentKey());
  RegistryString current{L"", REG_SZ};
  auto read = readRegistryString(key.get(), L"Path");
  if (read) {
    current = std::move(*read);
  } else if (read.error().systemCode() != ERROR_FILE_NOT_FOUND) {
    return fail(std::move(read).error());
  }
  auto updated = pathListWithFolder(current.text, installDir);
  // false tells the caller the folder was already listed; nothing was written or broadcast.
  if (!updated) return false;
  VUN_TRY(writeRegistryString(key.get(), L"Path", *updated, current.kind));
  broadcastEnvChange();
  return true;
}

Status removeFromUserPath(const std::wstring& installDir) {
  VUN_ASSIGN(UniqueHkey key, openEnvironmentKey());
  auto read = readRegistryString(key.get(), L"Path");
  if (!read) {
    if (read.error().systemCode() == ERROR_FILE_NOT_FOUND) return {};
    return fail(std::move(read).error());
  }
  // Written back even when the folder was not listed, which still trims entries and drops empty
  // ones.
  VUN_TRY(writeRegistryString(key.get(), L"Path", pathListWithoutFolder(read->text, installDir), read->kind));
  broadcastEnvChange();
  return {};
}

void broadcastEnvChange() {
  // user32 is loaded and the function looked up at run time; if that fails, nothing is sent and no
  // error is reported.
  UniqueModule user32 = loadSystemLibrary(L"user32.dll");
  auto send = systemProc<decltype(SendMessageTimeoutW)>(user32, "SendMessageTimeoutW");
  if (!send) return;
  // SMTO_ABORTIFHUNG with 5000 ms bounds the wait on each window; the result is not checked.
  send(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG, 5000,
       nullptr);
}

// --- Start Menu shortcut ---

std::wstring powerShellQuoted(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    // PowerShell ends a single-quoted string at any of these, and reads each doubled as one.
    if (c == L'\'' || c == L'\u2018' || c == L'\u2019' || c == L'\u201A' || c == L'\u201B') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

std::wstring shortcutCommand(std::wstring_view shortcut, std::wstring_view target, std::wstring_view workingDir) {
  // Each path sits inside single quotes after powerShellQuoted, so spaces and quotes in it stay
  // literal; the script saves a .lnk to target with workingDir as its start folder.
  return L"$ws = New-Object -ComObject WScript.Shell; $s = $ws.CreateShortcut('" + powerShellQuoted(shortcut) +
         L"'); $s.TargetPath = '" + powerShellQuoted(target) + L"'; $s.WorkingDirectory = '" +
         powerShellQuoted(workingDir) + L"'; $s.Description = 'Quarn Package Manager'; $s.Save()";
}

std::vector<std::wstring> shortcutArguments(std::wstring_view command) {
  // -NoProfile keeps the user's profile scripts from running; -NonInteractive and a hidden window
  // keep the run silent.
  return {L"-NoProfile", L"-NonInteractive", L"-WindowStyle", L"Hidden", L"-Command", std::wstring(command)};
}

Result<std::wstring> startMenuShortcutPath() {
  auto appData = nonEmptyEnvironmentVariable(L"APPDATA");
  if (!appData) return fail(L"APPDATA missing");
  return joinPath(*appData, L"Microsoft", L"Windows", L"Start Menu", L"Programs", L"VUN.lnk");
}

Status createStartMenuShortcut(const std::wstring& target) {
  VUN_ASSIGN(std::wstring shortcut, startMenuShortcutPath());
  VUN_TRY(createDirectories(parentPath(shortcut)));
  std::wstring command = shortcutCommand(shortcut, target, parentPath(target));

  auto powershell = findOnSearchPath(L"powershell");
  if (!powershell) return fail(L"powershell: executable file not found in PATH: ");
  // argv[0] is the bare name, while the program is started by the full path found on PATH.
  std::vector<std::wstring> argv{L"powershell"};
  for (auto& a : shortcutArguments(command)) argv.push_back(std::move(a));
  auto run = runHiddenCapture(*powershell, composeCommandLine(argv));
  if (!run) return fail(run.error().text() + L": ");
  if (run->exitCode != 0)
    return fail(L"exit status " + std::to_wstring(run->exitCode) + L": " + trim(decodeOutput(run->output)));
  return {};
}

Status removeStartMenuShortcut() {
  VUN_ASSIGN(std::wstring shortcut, startMenuShortcutPath());
  // Fails with the system's error when the shortcut is already gone.
  if (!DeleteFileW(shortcut.c_str())) return fail(lastError(L"delete " + shortcut));
  return {};
}

// --- Add/Remove Programs ---

VersionParts versionParts(std::wstring_view version) {
  std::wstring text = trim(version);
  std::wstring_view rest = text;
  // A leading "v" is allowed: "v1.9.3" gives major 1, minor 9; a missing or unparsable part
  // becomes 0, so "2" gives 2.0.
  if (!rest.empty() && rest.front() == L'v') rest.remove_prefix(1);
  VersionParts parts;
  size_t dot = rest.find(L'.');
  parts.major = static_cast<std::uint32_t>(tryParseUnsigned(rest.substr(0, dot), UINT32_MAX).value_or(0));
  if (dot != std::wstring_view::npos) {
    std::wstring_view second = rest.substr(dot + 1);
    parts.minor = static_cast<std::uint32_t>(tryParseUnsigned(second.substr(0, second.find(L'.')), UINT32_MAX).value_or(0));
  }
  return parts;
}

std::uint32_t installSizeKBFromBytes(std::int64_t bytes) {
  std::int64_t kib = bytes / 1024;
  // Rounds down to whole KiB but never reports 0: 500 bytes gives 1, 5000 gives 4; beyond 32 bits
  // it is capped.
  if (kib < 1) return 1;
  if (kib > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(kib);
}

std::uint32_t estimateInstallSizeKB(const std::filesystem::path& folder) {
  std::int64_t total = 0;
  // Walks with an explicit stack of folders rather than recursion.
  std::vector<std::wstring> pending{folder.wstring()};
  while (!pending.empty()) {
    std::wstring dir = std::move(pending.back());
    pending.pop_back();
    WIN32_FIND_DATAW data;
    UniqueFind find(FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH));
    if (!find) continue;  // unreadable or missing: contributes nothing
    do {
      std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A linked folder is an entry of its own, not walked into.
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) pending.push_back(dir + L"\\" + data.cFileName);
        continue;
      }
      // The two 32-bit halves combine: high 1, low 0 is 4 GiB.
      total += static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    } while (FindNextFileW(find.get(), &data));
  }
  return installSizeKBFromBytes(total);
}

std::vector<RegistryValue> addRemoveProgramsValues(std::wstring_view exePath, std::wstring_view installDir,
                                                   std::wstring_view version, std::wstring_view productSite,
                                                   std::uint32_t sizeKB) {
  std::wstring exe(exePath);
  // Quoted so a path with spaces stays one word in the uninstall commands.
  std::wstring quoted = L"\"" + exe + L"\"";
  VersionParts parts = versionParts(version);
  // String values carry number 0; DWORD values carry an empty string and the number.
  auto text = [](const wchar_t* name, std::wstring value) { return RegistryValue{name, REG_SZ, std::move(value), 0}; };
  auto dword = [](const wchar_t* name, std::uint32_t value) { return RegistryValue{name, REG_DWORD, L"", value}; };
  return {
      text(L"DisplayName", L"VUN - Quarn Package Manager"),
      text(L"Publisher", L"Quarn-IT"),
      text(L"DisplayVersion", std::wstring(version)),
      text(L"DisplayIcon", exe),
      text(L"InstallLocation", std::wstring(installDir)),
      text(L"UninstallString", quoted + L" uninstall"),
      text(L"QuietUninstallString", quoted + L" uninstall /S"),
      text(L"URLInfoAbout", std::wstring(productSite)),
      text(L"HelpLink", std::wstring(productSite)),
      text(L"InstallSource", exe),
      dword(L"NoModify", 1),
      dword(L"NoRepair", 1),
      dword(L"VersionMajor", parts.major),
      dword(L"VersionMinor", parts.minor),
      dword(L"EstimatedSize", sizeKB),
  };
}

Status registerAddRemovePrograms(const std::wstring& exePath, const std::wstring& installDir) {
  UniqueHkey key;
  // RegCreateKeyExW also opens an existing key, so a repeated setup overwrites the same values.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                               nullptr, key.put(), nullptr);
  VUN_TRY(registryStatus(rc, L"open uninstall key"));
  const BuildSettings& settings = buildSettings();
  auto values = addRemoveProgramsValues(exePath, installDir, settings.cliVersion, settings.productSite,
                                        estimateInstallSizeKB(installDir));
  // Values are written in list order; the first failure stops the rest, leaving earlier values
  // written.
  for (const auto& value : values) {
    if (value.kind == REG_DWORD) {
      VUN_TRY(writeRegistryDword(key.get(), value.name.c_str(), value.number));
    } else {
      VUN_TRY(writeRegistryString(key.get(), value.name.c_str(), value.text, REG_SZ));
    }
  }
  return {};
}

}  // namespace vun
