// Kernel services of the Win32 stand-in (ANSI forms only): last error,
// handles, events, mutexes, waits, threads, time, version and modules,
// debugger output, interlocked operations.
//
// Handles are opaque values that name entries of one process-wide table of
// reference-counted objects, so a bad or closed handle makes a call fail with
// ERROR_INVALID_HANDLE (a wait returns WAIT_FAILED) instead of crashing.
// Blocked waits sleep on condition variables and use no processor time.
//
// Where it knowingly differs from Windows:
// - kernel objects are private to the process: names given to CreateEventA or
//   CreateMutexA are ignored (every call makes a new, unnamed object, and
//   GetLastError never reports ERROR_ALREADY_EXISTS); security attributes are
//   ignored and every handle has all access;
// - a thread's id is a small process-unique number assigned on the thread's
//   first call into the layer (never 0), not an id the system shares;
// - there are no alertable waits: SleepEx and the waits never run APCs and
//   never return WAIT_IO_COMPLETION;
// - thread priorities are accepted and ignored;
// - the module functions sit on dlopen/dladdr: an HMODULE is the dlopen handle
//   of the module (the main program's for NULL), not its load address;
// - fork() (no Windows counterpart): the layer's locks are held across it, so
//   a child may use the layer at once; in the child, objects owned by threads
//   that did not survive the fork stay owned.
#pragma once

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Last error --------------------------------------------------------
// Per thread, as on Windows; every failing call of the layer sets it.
WINSTANDIN_API DWORD WINAPI GetLastError(void);
WINSTANDIN_API void WINAPI SetLastError(DWORD dwErrCode);

// ---- Handles and ids ---------------------------------------------------
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// Closes any handle of the table (events, mutexes, threads, devices). FALSE
// with ERROR_INVALID_HANDLE for an unknown or closed handle; TRUE and no
// effect for the pseudo handles.
WINSTANDIN_API BOOL WINAPI CloseHandle(HANDLE hObject);
// Only within the current process: both process handles must be
// GetCurrentProcess() (else ERROR_INVALID_HANDLE). The new handle names the
// same object. Duplicating the GetCurrentThread() pseudo handle gives a real
// handle to the calling thread. dwDesiredAccess is ignored.
WINSTANDIN_API BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                           HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                           DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
// Pseudo handles, as on Windows ((HANDLE)-1 and (HANDLE)-2). They cannot be
// waited on (WAIT_FAILED), and DuplicateHandle turns only the thread one into
// a real handle.
WINSTANDIN_API HANDLE WINAPI GetCurrentProcess(void);
// The number of handles the process holds open (GetCurrentProcess() only;
// else FALSE with ERROR_INVALID_HANDLE). Differs from Windows: only handles
// of the stand-in's table count (no handles of the system's own).
WINSTANDIN_API BOOL WINAPI GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount);
WINSTANDIN_API HANDLE WINAPI GetCurrentThread(void);
WINSTANDIN_API DWORD WINAPI GetCurrentProcessId(void);
WINSTANDIN_API DWORD WINAPI GetCurrentThreadId(void);

// ---- Events and mutexes ------------------------------------------------
// Manual-reset events stay signaled until ResetEvent; auto-reset events
// release exactly one wait and reset. lpName is ignored (see above).
WINSTANDIN_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                          BOOL bInitialState, LPCSTR lpName);
WINSTANDIN_API BOOL WINAPI SetEvent(HANDLE hEvent);
WINSTANDIN_API BOOL WINAPI ResetEvent(HANDLE hEvent);

// Re-entrant for the owner (each successful wait adds one to the recursion
// count, each ReleaseMutex takes one off). ReleaseMutex by a thread that does
// not own it fails with ERROR_NOT_OWNER. When the owning thread ends holding
// it, the mutex is abandoned: the next wait that takes it returns
// WAIT_ABANDONED_0 + i and owns it.
WINSTANDIN_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                          LPCSTR lpName);
WINSTANDIN_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// ---- Waits ---------------------------------------------------------------
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_WAIT_0 ((DWORD)0x00000000L)
#define STATUS_ABANDONED_WAIT_0 ((DWORD)0x00000080L)
#define STATUS_TIMEOUT ((DWORD)0x00000102L)
#define WAIT_OBJECT_0 ((STATUS_WAIT_0) + 0)
#define WAIT_ABANDONED ((STATUS_ABANDONED_WAIT_0) + 0)
#define WAIT_ABANDONED_0 ((STATUS_ABANDONED_WAIT_0) + 0)
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define WAIT_IO_COMPLETION 0x000000C0L

// Waitable: events, mutexes, threads. WAIT_FAILED with ERROR_INVALID_HANDLE
// for an unknown, closed, pseudo or non-waitable handle.
WINSTANDIN_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Wait-any returns the lowest signaled index. Wait-all returns only when all
// are signaled at one moment and takes them together: no auto-reset event or
// mutex is taken alone. nCount must be 1..MAXIMUM_WAIT_OBJECTS, else
// WAIT_FAILED with ERROR_INVALID_PARAMETER; the same object twice in a
// wait-all fails with ERROR_INVALID_PARAMETER, as on Windows.
WINSTANDIN_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                                   DWORD dwMilliseconds);
// SleepEx never returns WAIT_IO_COMPLETION (no APCs); it returns 0.
WINSTANDIN_API DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
WINSTANDIN_API void WINAPI Sleep(DWORD dwMilliseconds);

// ---- Threads -------------------------------------------------------------
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define STILL_ACTIVE 259L
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// The handle is waitable and signaled when the thread ends; the exit code is
// the routine's result or ExitThread's argument. dwStackSize is honoured when
// non-zero (rounded up to the system minimum). CREATE_SUSPENDED holds the
// thread before it enters the routine until ResumeThread.
WINSTANDIN_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                          LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                          DWORD dwCreationFlags, LPDWORD lpThreadId);
// Returns the previous suspend count (1 for a thread created suspended, then
// 0); the thread goes on once the count is back at 0.
WINSTANDIN_API DWORD WINAPI ResumeThread(HANDLE hThread);
// Returns the previous suspend count and adds one. Differs from Windows: a
// thread is held only inside a wait (WaitForSingleObject,
// WaitForMultipleObjects, MsgWaitForMultipleObjects and what is built on
// them), where its wait neither completes nor times out until it is resumed;
// a thread that is running (or in Sleep, or in a cross-thread SendMessageA)
// goes on until its next such wait, and suspending itself takes effect there.
WINSTANDIN_API DWORD WINAPI SuspendThread(HANDLE hThread);
// Ends the calling thread by unwinding its stack (destructors run). The
// calling thread need not have been made by CreateThread.
WINSTANDIN_API void WINAPI ExitThread(DWORD dwExitCode) __attribute__((noreturn));
// STILL_ACTIVE while the thread runs.
WINSTANDIN_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Accepted and remembered, never applied to the scheduler.
WINSTANDIN_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
WINSTANDIN_API int WINAPI GetThreadPriority(HANDLE hThread);

// ---- Time ------------------------------------------------------------------
typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// Milliseconds of a monotonic clock (CLOCK_MONOTONIC) since an arbitrary
// start, not since system boot; GetTickCount wraps after 49.7 days.
WINSTANDIN_API DWORD WINAPI GetTickCount(void);
WINSTANDIN_API ULONGLONG WINAPI GetTickCount64(void);
// Wall clock, local time zone (localtime_r) and UTC.
WINSTANDIN_API void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
WINSTANDIN_API void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);

// ---- Version and modules -------------------------------------------------
// An NT value by default (0x23F00206: bit 31 clear, major 6, minor 2);
// WINSTANDIN_VERSION (hex with 0x, or decimal) overrides it, read at each call.
WINSTANDIN_API DWORD WINAPI GetVersion(void);

typedef INT_PTR(WINAPI* FARPROC)(void);
typedef INT_PTR(WINAPI* NEARPROC)(void);
typedef INT_PTR(WINAPI* PROC)(void);

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// "kernel32.dll" (any case, with or without ".dll") answers a non-null handle;
// NULL answers the main program. Other names answer a module already loaded
// in the process (dlopen with RTLD_NOLOAD), else NULL with
// ERROR_MOD_NOT_FOUND.
WINSTANDIN_API HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
// FROM_ADDRESS: lpModuleName is an address inside the module (dladdr).
// Without UNCHANGED_REFCOUNT the module's reference count grows by one and
// FreeLibrary must follow, as on Windows.
WINSTANDIN_API BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);
// The absolute path of the module's file; NULL = the main program. Returns
// the length copied without the terminator; when the buffer is too small the
// path is truncated, terminated, nSize is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER (as on Windows Vista and later).
WINSTANDIN_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// dlopen(RTLD_NOW | RTLD_LOCAL); NULL with ERROR_MOD_NOT_FOUND.
WINSTANDIN_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
WINSTANDIN_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// dlsym; ordinals (names below 0x10000) are not supported: NULL with
// ERROR_PROC_NOT_FOUND. A handle that names no loaded module (made up, or
// freed) fails here and in FreeLibrary with ERROR_INVALID_HANDLE, and in
// GetModuleFileNameA with ERROR_MOD_NOT_FOUND, instead of crashing.
WINSTANDIN_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// ---- Debugging -------------------------------------------------------------
// Windows hands the text to the debugger of the process, or to the system
// debugger; with neither it goes nowhere. Here the standard error stream is
// that debugger: the text is written to it as it is, in one write (no line
// end is added). NULL writes nothing.
WINSTANDIN_API void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

#ifdef __cplusplus
}  // extern "C"
#endif

// ---- Interlocked operations ----------------------------------------------
// Full barriers, as on Windows. Each returns what the Windows function does:
// Increment/Decrement the new value, Exchange and CompareExchange the old.
static inline LONG InterlockedIncrement(LONG volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedDecrement(LONG volatile* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
  // On failure the builtin writes the current value into Comparand; either way
  // Comparand ends up holding the value the target had before the call.
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
static inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                      PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}

// Generic names, as in the Windows headers: the ANSI forms, or the wide
// forms when UNICODE is defined. The layer offers none of these wide
// forms, so a UNICODE program fails to compile at its first use of one.
#ifdef UNICODE
#define CreateEvent CreateEventW
#define CreateMutex CreateMutexW
#define GetModuleHandle GetModuleHandleW
#define GetModuleHandleEx GetModuleHandleExW
#define GetModuleFileName GetModuleFileNameW
#define LoadLibrary LoadLibraryW
#define OutputDebugString OutputDebugStringW
#else
#define CreateEvent CreateEventA
#define CreateMutex CreateMutexA
#define GetModuleHandle GetModuleHandleA
#define GetModuleHandleEx GetModuleHandleExA
#define GetModuleFileName GetModuleFileNameA
#define LoadLibrary LoadLibraryA
#define OutputDebugString OutputDebugStringA
#endif
