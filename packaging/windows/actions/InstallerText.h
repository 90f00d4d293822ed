// What the package's actions share: an installer handle that closes itself,
// and the installer's strings of any length (a property, a record's field, a
// folder's path), which it hands out through a buffer whose size is asked
// first.
#pragma once

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <utility>

// RAII for an installer handle (a record, a view, the database).
struct MsiHandle {
  MSIHANDLE h = 0;
  MsiHandle() = default;
  explicit MsiHandle(MSIHANDLE handle) : h(handle) {}
  ~MsiHandle() {
    if (h != 0) MsiCloseHandle(h);
  }
  MsiHandle(const MsiHandle&) = delete;
  MsiHandle& operator=(const MsiHandle&) = delete;
};

// Calls get(buffer, &size) as the installer's string functions take them:
// once with an empty buffer for the length (ERROR_MORE_DATA, or
// ERROR_SUCCESS for an empty string), then with room for it. True with the
// text; false when the installer gives none.
template <typename Get>
bool InstallerText(Get get, std::wstring* text) {
  wchar_t none[1] = {L'\0'};
  DWORD size = 0;
  const UINT rc = get(none, &size);
  if (rc == ERROR_SUCCESS) {
    text->clear();
    return true;
  }
  if (rc != ERROR_MORE_DATA) return false;
  std::wstring buffer(size + 1, L'\0');
  DWORD room = size + 1;
  if (get(&buffer[0], &room) != ERROR_SUCCESS) return false;
  buffer.resize(room);
  *text = std::move(buffer);
  return true;
}

// A property's value; false when the installer gives none.
inline bool Property(MSIHANDLE install, const wchar_t* name, std::wstring* value) {
  return InstallerText([&](wchar_t* buffer, DWORD* size) { return MsiGetPropertyW(install, name, buffer, size); },
                       value);
}
