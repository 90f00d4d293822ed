// Platform classification and the key switch read.
#include <windows.h>
#include <intrin.h>

#include <atomic>

#include "hardware/PortIo.h"
#include "opos/Opos.h"

namespace {
// The process-wide platform cache: 0 until the first detection, the detected
// code afterwards. One 32-bit store; two first callers compute the same code.
std::atomic<LONG> g_PlatformCache{0};
}  // namespace

LONG DetectPlatform() {
  const LONG cached = g_PlatformCache.load();
  if (cached != 0) return cached;

  const DWORD version = GetVersion();
  LONG code;
  if ((version & 0x80000000u) == 0) {
    code = PLATFORM_NT;
  } else if (LOBYTE(LOWORD(version)) < 4) {
    code = PLATFORM_WIN32S;
  } else {
    code = GetModuleHandleA("kernel32.dll") != NULL ? PLATFORM_WIN9X : PLATFORM_OTHER;
  }
  g_PlatformCache.store(code);
  return code;
}

BYTE ReadKeySwitch(LONG Platform, CPortIo& PortIo, CPortStatus* pStatus) {
  if (Platform == PLATFORM_NT) {
    BYTE value = 0;
    PortIo.ReadIndexedByte(KEYLOCK_REGISTER, &value, pStatus);
    return value;
  }
  // Direct access: select the register, then read it at once.
  __outbyte(KEYLOCK_INDEX_PORT, KEYLOCK_REGISTER);
  return __inbyte(KEYLOCK_DATA_PORT);
}

LONG DecodeKeySwitch(BYTE Raw) {
  switch (Raw & 0x07) {
    case 5: return LOCK_KP_SUPR;
    case 6: return LOCK_KP_NORM;
    case 7: return LOCK_KP_LOCK;
    default: return 0;
  }
}
