// Registry functions of the Win32 stand-in (ANSI forms only).
//
// The registry lives in one text file, named by WINSTANDIN_REGISTRY (default
// $XDG_STATE_HOME/winstandin/registry, else ~/.local/state/winstandin/registry).
// Every change takes an exclusive lock ("<registry>.lock"), applies the
// change and replaces the file atomically (a temporary file renamed over
// it), so several processes can share it; reads take no lock, so a registry
// in a folder the user cannot write (another user's) still serves them.
// What one process writes, the next one reads. A process keeps the registry
// it read last and reads the file again only once the file at the path is
// another one or has changed size or time (a file edited in place by some
// other program within the same clock tick, at the same size, is noticed
// only at its next change). Temporary files that a writer killed half-way
// left behind are removed by the next change.
//
// Where it knowingly differs from Windows:
// - no security: descriptors and SECURITY_ATTRIBUTES are ignored; the access
//   asked for at open time is checked only against the operation's own right
//   (KEY_QUERY_VALUE, KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_ENUMERATE_SUB_KEYS);
// - no volatile keys (REG_OPTION_VOLATILE is stored like a non-volatile key),
//   no change notifications, no class strings, no last-write times (zero);
// - HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes, with no merged
//   per-user view; HKEY_CURRENT_USER is a root of its own, not a subkey of
//   HKEY_USERS;
// - a key handle names its key by path: a key deleted and created again under
//   the same path is the same key to a handle that was open on it;
// - only `\` separates key names; empty names between separators (a leading,
//   trailing or doubled `\`) are skipped; '/' is an ordinary name character.
// - a registry file that cannot be locked, read or written answers
//   ERROR_READ_FAULT or ERROR_WRITE_FAULT; a failed allocation anywhere in a
//   call answers ERROR_OUTOFMEMORY (nothing is thrown);
// - a file at the registry's path that this layer did not write (not a
//   regular file, or one that does not start with the registry's header
//   line) is refused: every call answers ERROR_BADDB and the file is left as
//   it is. A missing or empty file is an empty registry. Only the default
//   file's directories are created; a directory named through
//   WINSTANDIN_REGISTRY must exist;
// - one registry view for both widths: KEY_WOW64_64KEY and KEY_WOW64_32KEY
//   are accepted and ignored, as 64-bit Windows does for the keys its views
//   share, and there is no HKLM\SOFTWARE\WOW6432Node. (On 64-bit Windows
//   HKLM\SOFTWARE and HKEY_CLASSES_ROOT\CLSID have a view per width.);
// - HKLM\SYSTEM\CurrentControlSet\Control\hivelist, which on Windows names
//   the file behind each hive, opens (also when the file holds no such key)
//   and answers one value, "\REGISTRY\MACHINE\SOFTWARE": the registry
//   file's path, REG_SZ. It is not in the file; any other call on it answers
//   as for a key that was deleted, and it is not enumerated;
// - keys nest at most 512 levels below a root, as on Windows (a file with a
//   deeper key is refused as ERROR_BADDB), but unlike Windows any number of
//   those levels can be made in one call.
#pragma once
#include "types.h"

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                            \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
    KEY_NOTIFY | KEY_CREATE_LINK) &                                                               \
   ~SYNCHRONIZE)

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u

#define REG_CREATED_NEW_KEY 0x1u
#define REG_OPENED_EXISTING_KEY 0x2u

#ifdef __cplusplus
extern "C" {
#endif

// Opens an existing key. ERROR_SUCCESS and *phkResult set; ERROR_FILE_NOT_FOUND
// when the key does not exist; ERROR_INVALID_HANDLE for a bad hKey;
// ERROR_INVALID_PARAMETER for a NULL phkResult or for a name of more than 255
// characters in lpSubKey (Windows' rule; Wine 8 takes one of 256). A NULL or
// empty lpSubKey opens a new handle to hKey itself.
WINSTANDIN_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                            PHKEY phkResult);

// Opens or creates a key and every missing key above it. *lpdwDisposition (if
// given) is REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. ERROR_ACCESS_DENIED
// when a key must be created under a handle opened without KEY_CREATE_SUB_KEY;
// ERROR_INVALID_PARAMETER, with nothing made, for a key more than 512 levels
// below its root or a name of more than 255 characters in lpSubKey (Windows'
// rule; Wine 8 makes a key of a 256-character name).
// lpClass, dwOptions and lpSecurityAttributes are accepted and ignored.
WINSTANDIN_API LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                              DWORD dwOptions, REGSAM samDesired,
                                              const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                              LPDWORD lpdwDisposition);

// RegCreateKeyExA with KEY_ALL_ACCESS; a NULL or empty lpSubKey gives a new
// handle to hKey.
WINSTANDIN_API LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);

// Reads a value (a NULL or empty name is the key's default value).
// lpcbData NULL: only *lpType is filled. lpData NULL: *lpcbData receives the
// size and the result is ERROR_SUCCESS. Buffer too small: ERROR_MORE_DATA,
// *lpcbData receives the size needed, the buffer is left as it was.
// ERROR_FILE_NOT_FOUND when the value does not exist. Unlike Windows, string
// data is returned exactly as stored (no terminator is appended).
WINSTANDIN_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                               LPBYTE lpData, LPDWORD lpcbData);

// Reads the default value of hKey\lpSubKey as a string. A key without a
// default value gives an empty string and ERROR_SUCCESS. Size rules as
// RegQueryValueExA; a stored string without terminator gets one.
WINSTANDIN_API LSTATUS WINAPI RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, PLONG lpcbData);

// Stores a value of any type, replacing one of the same name (compared
// without case). cbData bytes are stored as given; REG_SZ data should count
// its terminator, as on Windows. ERROR_ACCESS_DENIED without KEY_SET_VALUE.
WINSTANDIN_API LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                             const BYTE* lpData, DWORD cbData);

// Sets the default value of hKey\lpSubKey (created if missing) to the string
// lpData. dwType must be REG_SZ (else ERROR_INVALID_PARAMETER); cbData is
// ignored, the length comes from the string.
WINSTANDIN_API LSTATUS WINAPI RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD cbData);

// Removes a value. ERROR_FILE_NOT_FOUND when there is none of that name.
WINSTANDIN_API LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

// Removes hKey\lpSubKey and its values. As on Windows it refuses a key that
// has subkeys (ERROR_ACCESS_DENIED) and a predefined root or an empty name
// (ERROR_ACCESS_DENIED / ERROR_INVALID_PARAMETER); ERROR_FILE_NOT_FOUND when
// the key does not exist.
WINSTANDIN_API LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);

// Removes hKey\lpSubKey with everything under it. A NULL lpSubKey removes the
// values and subkeys of hKey but keeps hKey. ERROR_FILE_NOT_FOUND when the key
// does not exist.
WINSTANDIN_API LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

// The dwIndex-th subkey name, in case-insensitive alphabetical order.
// *lpcchName: buffer size in characters on entry, name length without the
// terminator on success; ERROR_MORE_DATA when the name and its terminator do
// not fit; ERROR_NO_MORE_ITEMS past the last subkey. Class and time: empty/0.
WINSTANDIN_API LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                                            LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                                            PFILETIME lpftLastWriteTime);

// The dwIndex-th value of hKey, in the order the values were first set.
// Name size rules as RegEnumKeyExA, data size rules as RegQueryValueExA;
// ERROR_NO_MORE_ITEMS past the last value.
WINSTANDIN_API LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                                            LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Releases a handle from RegOpenKeyExA/RegCreateKeyExA. Closing a predefined
// root is ERROR_SUCCESS and does nothing; an unknown handle gives
// ERROR_INVALID_HANDLE.
WINSTANDIN_API LSTATUS WINAPI RegCloseKey(HKEY hKey);

#ifdef __cplusplus
}
#endif

// Generic names, as in the Windows headers: the ANSI forms, or the wide
// forms when UNICODE is defined. The layer offers none of these wide
// forms, so a UNICODE program fails to compile at its first use of one.
#ifdef UNICODE
#define RegOpenKeyEx RegOpenKeyExW
#define RegCreateKeyEx RegCreateKeyExW
#define RegCreateKey RegCreateKeyW
#define RegQueryValueEx RegQueryValueExW
#define RegQueryValue RegQueryValueW
#define RegSetValueEx RegSetValueExW
#define RegSetValue RegSetValueW
#define RegDeleteValue RegDeleteValueW
#define RegDeleteKey RegDeleteKeyW
#define RegDeleteTree RegDeleteTreeW
#define RegEnumKeyEx RegEnumKeyExW
#define RegEnumValue RegEnumValueW
#else
#define RegOpenKeyEx RegOpenKeyExA
#define RegCreateKeyEx RegCreateKeyExA
#define RegCreateKey RegCreateKeyA
#define RegQueryValueEx RegQueryValueExA
#define RegQueryValue RegQueryValueA
#define RegSetValueEx RegSetValueExA
#define RegSetValue RegSetValueA
#define RegDeleteValue RegDeleteValueA
#define RegDeleteKey RegDeleteKeyA
#define RegDeleteTree RegDeleteTreeA
#define RegEnumKeyEx RegEnumKeyExA
#define RegEnumValue RegEnumValueA
#endif
