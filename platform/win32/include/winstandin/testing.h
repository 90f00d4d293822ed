// Test controls of the Win32 stand-in (Linux only). Stand-in tests use them
// to steer what the platform answers; portable code never includes this.
#pragma once

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

// GetVersion answers this value until WinStandinResetVersion, ahead of the
// WINSTANDIN_VERSION environment variable.
WINSTANDIN_API void WinStandinSetVersion(DWORD version);
// Back to WINSTANDIN_VERSION, or the default NT value without it.
WINSTANDIN_API void WinStandinResetVersion(void);
// FALSE makes GetModuleHandleA("kernel32.dll") answer NULL with
// ERROR_MOD_NOT_FOUND (a platform without the NT kernel module); TRUE (the
// start state) restores it.
WINSTANDIN_API void WinStandinSetKernel32Present(BOOL present);
// Calls made so far, process-wide, of GetVersion and GetModuleHandleA.
WINSTANDIN_API LONG WinStandinGetVersionCallCount(void);
WINSTANDIN_API LONG WinStandinGetModuleHandleCallCount(void);
// Both counters back to 0.
WINSTANDIN_API void WinStandinResetCallCounts(void);

#ifdef __cplusplus
}  // extern "C"
#endif
