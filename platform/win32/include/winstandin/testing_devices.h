// Test controls of the stand-in's devices (Linux only). Not part of Win32:
// portable tests steer the port driver through the private requests of
// gpd_control.h instead.
#pragma once
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes `\\.\GpdDev` exist (TRUE) or not (FALSE) for this process: while
// absent, CreateFileA on it fails with ERROR_FILE_NOT_FOUND (handles already
// open keep working). Without a call, the device is present unless the
// environment says WINSTANDIN_GPD=absent.
WINSTANDIN_API void WinStandinSetGpdPresent(BOOL present);

// Sets the port driver's fault mode (one of the GPD_FAULT_* values of
// gpd_control.h); it lives in the shared keylock file, so every process that
// uses the same file sees it. FALSE for an unknown mode.
WINSTANDIN_API BOOL WinStandinSetGpdFault(DWORD mode);
// The current fault mode.
WINSTANDIN_API DWORD WinStandinGetGpdFault(void);

// How old, in milliseconds, the last look at the keylock file's path may be
// when a request through an open driver handle starts (2000 without a call;
// 0 looks at every request): a file replaced or deleted under an open handle
// is taken up within about that long. For the whole process; port
// instructions, test controls and driver opens look at the path every time.
WINSTANDIN_API void WinStandinSetPathLookPeriod(DWORD ms);

// Re-reads WINSTANDIN_PORTS and WINSTANDIN_KEYLOCK; the next port access
// uses what they say now. Accesses already under way finish on the old space.
WINSTANDIN_API void WinStandinReloadPortSettings(void);

// Which port space the accesses go to: "virtual" or "/dev/port". A pointer to
// a static string.
WINSTANDIN_API const char* WinStandinPortBackend(void);

// The file that holds the virtual keylock and the fault mode (also used for
// the fault mode with /dev/port). A pointer valid until the next
// WinStandinReloadPortSettings.
WINSTANDIN_API const char* WinStandinKeylockPath(void);

#ifdef __cplusplus
}
#endif
