// Removal while an application holds the keylock: the package's files that a
// running process has loaded (KeylockSO.dll in a point-of-sale application,
// keylock.exe or KeylockSetup.exe running) cannot be deleted until it ends.
// Windows Installer removes such files at the next restart by itself; these
// two actions make sure of it on any installer, and say in the log which
// process holds which file:
//
//   FindFilesInUse        immediate, before the removal script runs: names
//                         each installed file of the package that is in use,
//                         and the processes that have it loaded; hands the
//                         list to RemoveFilesAtRestart and asks for a
//                         restart at the end (msiexec then ends with 3010,
//                         never restarting the till: REBOOT=ReallySuppress)
//   RemoveFilesAtRestart  commit, once the removal has succeeded: each of
//                         those files that is still in its place, and then
//                         its folder, is deleted at the next restart
//                         (MoveFileEx, MOVEFILE_DELAY_UNTIL_REBOOT), unless a
//                         deletion is pending for it already
//
// Both run only for a removal that is not part of an upgrade: an upgrade
// puts the new files in the same places. No exception leaves them.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <psapi.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "InstallerText.h"

namespace {

// RAII for a kernel handle that is NULL when not open.
struct KernelHandle {
  HANDLE h;
  explicit KernelHandle(HANDLE handle) : h(handle) {}
  ~KernelHandle() {
    if (h != NULL && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  KernelHandle(const KernelHandle&) = delete;
  KernelHandle& operator=(const KernelHandle&) = delete;
};

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
  return text;
}

// A line in the installer's log (and nowhere else: an information message
// shows no dialog).
void Log(MSIHANDLE install, const std::wstring& text) {
  MsiHandle record(MsiCreateRecord(1));
  if (record.h == 0) return;
  MsiRecordSetStringW(record.h, 0, L"[1]");
  MsiRecordSetStringW(record.h, 1, (L"Keylock: " + text).c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record.h);
}

std::wstring RecordString(MSIHANDLE record, UINT field) {
  std::wstring text;
  InstallerText([&](wchar_t* buffer, DWORD* size) { return MsiRecordGetStringW(record, field, buffer, size); }, &text);
  return text;
}

std::wstring TargetPath(MSIHANDLE install, const std::wstring& directory) {
  std::wstring path;
  InstallerText([&](wchar_t* buffer, DWORD* size) { return MsiGetTargetPathW(install, directory.c_str(), buffer, size); },
                &path);
  return path;
}

// The installed paths of the package's files: each file's folder (its
// component's directory, resolved by costing) and its long name (the part
// after '|' in the File table's "short|long").
std::vector<std::wstring> PackageFiles(MSIHANDLE install) {
  std::vector<std::wstring> files;
  MsiHandle database(MsiGetActiveDatabase(install));
  if (database.h == 0) return files;
  MsiHandle view;
  if (MsiDatabaseOpenViewW(database.h,
                           L"SELECT `File`.`FileName`, `Component`.`Directory_` FROM `File`, `Component` "
                           L"WHERE `File`.`Component_` = `Component`.`Component`",
                           &view.h) != ERROR_SUCCESS ||
      MsiViewExecute(view.h, 0) != ERROR_SUCCESS)
    return files;
  for (;;) {
    MsiHandle row;
    if (MsiViewFetch(view.h, &row.h) != ERROR_SUCCESS) break;
    std::wstring name = RecordString(row.h, 1);
    const size_t bar = name.find(L'|');
    if (bar != std::wstring::npos) name.erase(0, bar + 1);
    const std::wstring folder = TargetPath(install, RecordString(row.h, 2));
    if (folder.empty() || name.empty()) continue;
    files.push_back(folder.back() == L'\\' ? folder + name : folder + L'\\' + name);
  }
  return files;
}

// Every module that a running process has loaded (its image included), by
// lower-case path, with "name (process N)" of each process that has it. A
// process the installer may not look into is left out.
std::map<std::wstring, std::vector<std::wstring>> LoadedModules() {
  std::map<std::wstring, std::vector<std::wstring>> loaded;
  std::vector<DWORD> ids(1024);
  DWORD bytes = 0;
  for (;;) {
    if (!EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes)) return loaded;
    if (bytes < ids.size() * sizeof(DWORD)) break;
    ids.resize(ids.size() * 2);  // a full buffer may have cut the list short
  }
  ids.resize(bytes / sizeof(DWORD));
  const DWORD self = GetCurrentProcessId();
  for (DWORD id : ids) {
    if (id == 0 || id == self) continue;
    KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, id));
    if (process.h == NULL) continue;
    wchar_t image[MAX_PATH] = L"";
    DWORD length = MAX_PATH;
    std::wstring name = L"?";
    if (QueryFullProcessImageNameW(process.h, 0, image, &length)) {
      name.assign(image, length);
      const size_t slash = name.find_last_of(L'\\');
      if (slash != std::wstring::npos) name.erase(0, slash + 1);
    }
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    // All modules: a 32-bit application on 64-bit Windows has the 32-bit
    // module loaded.
    if (!EnumProcessModulesEx(process.h, modules.data(), DWORD(modules.size() * sizeof(HMODULE)), &needed,
                              LIST_MODULES_ALL))
      continue;
    if (needed > modules.size() * sizeof(HMODULE)) {
      modules.resize(needed / sizeof(HMODULE));
      if (!EnumProcessModulesEx(process.h, modules.data(), DWORD(modules.size() * sizeof(HMODULE)), &needed,
                                LIST_MODULES_ALL))
        continue;
    }
    modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
    const std::wstring holder = name + L" (process " + std::to_wstring(id) + L")";
    for (HMODULE module : modules) {
      wchar_t path[MAX_PATH] = L"";
      const DWORD got = GetModuleFileNameExW(process.h, module, path, MAX_PATH);
      if (got == 0 || got >= MAX_PATH) continue;
      std::vector<std::wstring>& holders = loaded[Lower(std::wstring(path, got))];
      if (std::find(holders.begin(), holders.end(), holder) == holders.end()) holders.push_back(holder);
    }
  }
  return loaded;
}

// True when the file is there and some process keeps it from being written:
// a loaded image, or a handle that shares no writing.
bool InUse(const std::wstring& path) {
  KernelHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
  if (file.h != INVALID_HANDLE_VALUE) return false;
  const DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// The deletions already pending for the next restart, as "\??\path" in
// lower case.
std::set<std::wstring> PendingDeletions() {
  std::set<std::wstring> pending;
  HKEY key = NULL;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS)
    return pending;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, L"PendingFileRenameOperations", NULL, &type, NULL, &size) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ && size > 0) {
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", NULL, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size) == ERROR_SUCCESS) {
      // Pairs of strings: the file, then its new name (empty: delete).
      std::vector<std::wstring> strings;
      for (size_t at = 0; at < size / sizeof(wchar_t);) {
        const std::wstring s(&data[at]);
        strings.push_back(s);
        at += s.size() + 1;
      }
      for (size_t i = 0; i + 1 < strings.size(); i += 2)
        if (strings[i + 1].empty()) pending.insert(Lower(strings[i]));
    }
  }
  RegCloseKey(key);
  return pending;
}

// Splits CustomActionData: one path a line.
std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find(L'\n', from);
    if (end == std::wstring::npos) end = text.size();
    if (end > from) lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

UINT FindFilesInUseImpl(MSIHANDLE install) {
  const std::map<std::wstring, std::vector<std::wstring>> loaded = LoadedModules();
  std::wstring list;
  for (const std::wstring& path : PackageFiles(install)) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    // A kernel driver's image is freed by the removal itself, which stops
    // its service before the files go.
    if (path.size() > 4 && Lower(path.substr(path.size() - 4)) == L".sys") continue;
    const auto holders = loaded.find(Lower(path));
    if (holders == loaded.end() && !InUse(path)) continue;
    std::wstring who;
    if (holders == loaded.end()) {
      who = L"a process that does not let itself be named";
    } else {
      for (const std::wstring& holder : holders->second) who += (who.empty() ? L"" : L", ") + holder;
    }
    Log(install, path + L" is in use by " + who + L"; it stays until the next restart");
    list += path + L"\n";
  }
  if (list.empty()) return ERROR_SUCCESS;
  MsiSetPropertyW(install, L"RemoveFilesAtRestart", list.c_str());
  MsiSetMode(install, MSIRUNMODE_REBOOTATEND, TRUE);
  return ERROR_SUCCESS;
}

UINT RemoveFilesAtRestartImpl(MSIHANDLE install) {
  const std::set<std::wstring> pending = PendingDeletions();
  std::vector<std::wstring> folders;
  auto schedule = [&](const std::wstring& path, const wchar_t* what) {
    if (pending.count(Lower(L"\\??\\" + path)) != 0) {
      Log(install, std::wstring(what) + L" " + path + L" is removed at the next restart already");
      return;
    }
    if (MoveFileExW(path.c_str(), NULL, MOVEFILE_DELAY_UNTIL_REBOOT))
      Log(install, std::wstring(what) + L" " + path + L" is removed at the next restart");
    else
      Log(install, std::wstring(what) + L" " + path + L" could not be marked for removal at the next restart (error " +
                       std::to_wstring(GetLastError()) + L"); delete it once the application has ended");
  };
  std::wstring data;
  Property(install, L"CustomActionData", &data);
  for (const std::wstring& path : Lines(data)) {
    const size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos && slash > 0) {
      const std::wstring folder = path.substr(0, slash);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    // Gone already: the installer moved it out of the way itself.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    schedule(path, L"file");
  }
  // The folders after their files; the restart removes one only if empty.
  std::sort(folders.begin(), folders.end(), [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
  for (const std::wstring& folder : folders)
    if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) schedule(folder, L"folder");
  // The removal has been committed: nothing may undo it now.
  return ERROR_SUCCESS;
}

template <typename F>
UINT Guarded(MSIHANDLE install, F body) {
  try {
    return body(install);
  } catch (...) {
    // Out of memory, at worst: the removal itself goes on as it would
    // without these actions.
    return ERROR_SUCCESS;
  }
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall FindFilesInUse(MSIHANDLE install) {
  return Guarded(install, FindFilesInUseImpl);
}

extern "C" __declspec(dllexport) UINT __stdcall RemoveFilesAtRestart(MSIHANDLE install) {
  return Guarded(install, RemoveFilesAtRestartImpl);
}
