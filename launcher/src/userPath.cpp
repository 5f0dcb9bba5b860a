/*
 * Reads and rewrites the user's Path value under HKCU\Environment so that it lists the install
 * folder once or not at all. The list edits are pure functions over the text. ensureUserPath and
 * removeFromUserPath open the key, read the value, pass it through those functions and write the
 * result back with the value's original type. broadcastEnvChange is called only after a successful
 * write.
 */
#include "userPath.h"

#include <windows.h>

#include "broadcast.h"
#include "handles.h"
#include "paths.h"
#include "registry.h"
#include "text.h"

namespace vun {

namespace {
Result<UniqueHkey> openEnvironmentKey() {
  UniqueHkey key;
  // Query and set access together, since every caller reads Path and may write it back on the same
  // handle.
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, ENVIRONMENT_KEY, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put());
  if (rc != ERROR_SUCCESS) return fail(systemError(static_cast<DWORD>(rc), L"open HKCU\\Environment"));
  return key;
}
}  // namespace

bool pathEntryMatches(std::wstring_view entry, std::wstring_view cleanedDir) {
  return equalsIgnoreCase(cleanPath(trim(entry)), cleanedDir);
}

std::optional<std::wstring> pathListWithFolder(std::wstring_view list, std::wstring_view installDir) {
  std::wstring dir = cleanPath(installDir);
  for (auto piece : splitList(list))
    if (pathEntryMatches(piece, dir)) return std::nullopt;
  // A blank or all-space list becomes just the folder, with no leading ";".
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
    // Unlike the append, this rebuilds the whole list: "A; ;B;" becomes "A;B" even when the folder
    // was never in it.
    if (entry.empty() || pathEntryMatches(entry, dir)) continue;
    if (!out.empty()) out.push_back(L';');
    out += entry;
  }
  return out;
}

Status checkPathEntry(std::wstring_view folder) {
  // A ";" would split the entry in two: neither part names the folder, so every setup would
  // append it again and uninstall could never take it out.
  if (folder.find(L';') != std::wstring_view::npos)
    return fail(L"install folder \"" + std::wstring(folder) + L"\" contains \";\" and cannot be added to Path");
  return {};
}

Result<bool> ensureUserPath(const std::wstring& installDir) {
  VUN_TRY(checkPathEntry(installDir));
  VUN_ASSIGN(UniqueHkey key, openEnvironmentKey());
  // A missing Path value counts as an empty REG_SZ, so the first install creates it; any other
  // read error fails.
  RegistryString current{L"", REG_SZ};
  auto read = readRegistryString(key.get(), L"Path");
  if (read) {
    current = std::move(*read);
  } else if (read.error().systemCode() != ERROR_FILE_NOT_FOUND) {
    return fail(std::move(read).error());
  }
  auto updated = pathListWithFolder(current.text, installDir);
  // Already listed: nothing is written and nothing is broadcast.
  if (!updated) return false;
  VUN_TRY(writeRegistryString(key.get(), L"Path", *updated, current.kind));
  broadcastEnvChange();
  return true;
}

Status removeFromUserPath(const std::wstring& installDir) {
  VUN_ASSIGN(UniqueHkey key, openEnvironmentKey());
  auto read = readRegistryString(key.get(), L"Path");
  if (!read) {
    // No Path value means nothing to remove. Otherwise the value is written back even when no
    // entry matched.
    if (read.error().systemCode() == ERROR_FILE_NOT_FOUND) return {};
    return fail(std::move(read).error());
  }
  VUN_TRY(writeRegistryString(key.get(), L"Path", pathListWithoutFolder(read->text, installDir), read->kind));
  broadcastEnvChange();
  return {};
}

}  // namespace vun
