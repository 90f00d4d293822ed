// The class's GUIDs and their registry form. Depends on nothing but the
// Win32 types, so a client program may compile it in as well.
#include "com/KeylockGuids.h"

#include <cstdio>

#include "com/KeylockIds.h"

// From the initialisers that clients get in <Keylock/KeylockIds.h>.
const CLSID CLSID_Keylock = KEYLOCK_CLSID_INIT;
const IID IID_IKeylock = KEYLOCK_IID_INIT;

BOOL FormatClsid(REFCLSID rclsid, LPSTR pszBuffer, size_t cchBuffer) {
  if (pszBuffer == NULL) return FALSE;
  if (cchBuffer < KEYLOCK_CLSID_CHARS + 1) {
    if (cchBuffer > 0) pszBuffer[0] = '\0';
    return FALSE;
  }
  // Data1 is unsigned long on Windows and a 32-bit unsigned in the stand-in;
  // the cast keeps one format for both.
  int n = std::snprintf(pszBuffer, cchBuffer, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                        static_cast<unsigned long>(rclsid.Data1), static_cast<unsigned>(rclsid.Data2),
                        static_cast<unsigned>(rclsid.Data3), static_cast<unsigned>(rclsid.Data4[0]),
                        static_cast<unsigned>(rclsid.Data4[1]), static_cast<unsigned>(rclsid.Data4[2]),
                        static_cast<unsigned>(rclsid.Data4[3]), static_cast<unsigned>(rclsid.Data4[4]),
                        static_cast<unsigned>(rclsid.Data4[5]), static_cast<unsigned>(rclsid.Data4[6]),
                        static_cast<unsigned>(rclsid.Data4[7]));
  return n == static_cast<int>(KEYLOCK_CLSID_CHARS) ? TRUE : FALSE;
}
