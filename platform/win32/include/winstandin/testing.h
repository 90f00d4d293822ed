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

// Makes the next `count` calls of CreateWindowExA in the process (any
// thread) fail as on a desktop that takes no more windows (Wine without a
// display driver, a Windows session without a window station): the
// procedure sees WM_NCCREATE and WM_CREATE as usual, then WM_NCDESTROY, and
// CreateWindowExA returns NULL with ERROR_NOT_ENOUGH_QUOTA. A class that is
// not found, or a refusal by a hook or by the procedure, uses no count. -1
// fails every creation, 0 (the start state) none.
WINSTANDIN_API void WinStandinFailWindowCreation(LONG count);

#ifdef __cplusplus
}  // extern "C"
#endif
