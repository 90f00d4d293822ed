// Locks and condition variables of the Win32 stand-in that live in the
// caller's memory, not in the handle table: critical sections, slim
// reader/writer locks and condition variables. None of them is a kernel
// object: no handle, nothing to wait on with WaitForSingleObject, and a
// blocked thread sleeps (on a futex of the word the lock keeps) instead of
// spinning.
//
// Where it knowingly differs from Windows:
// - SuspendThread does not hold a thread that is blocked in one of these
//   (the stand-in holds a suspended thread only inside the waits of
//   kernel.h); it goes on when the lock is free;
// - a critical section keeps its state in LockCount in a form of its own (0
//   free, 1 held, 2 held with threads waiting), not in the form Windows
//   uses; RecursionCount and OwningThread (the owner's thread id) are as on
//   Windows; DebugInfo and LockSemaphore stay NULL;
// - LeaveCriticalSection by a thread that does not own the section is
//   ignored (on Windows it corrupts the section);
// - a slim reader/writer lock lets new shared owners in while an exclusive
//   one waits (no writer preference), and releases every waiter at once when
//   it comes free; releasing a lock not held in that mode is ignored;
// - SleepConditionVariableCS leaves the critical section once, as
//   LeaveCriticalSection would, so a section entered twice stays held across
//   the sleep (as on Windows, do not sleep on a section entered recursively).
#pragma once

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Critical sections -----------------------------------------------------
typedef struct _RTL_CRITICAL_SECTION {
  PVOID DebugInfo;        // always NULL
  LONG LockCount;         // the stand-in's lock word (see above)
  LONG RecursionCount;    // the owner's entries not yet left; 0 while free
  HANDLE OwningThread;    // the owner's thread id as a HANDLE; NULL while free
  HANDLE LockSemaphore;   // always NULL
  ULONG_PTR SpinCount;    // the tries before an EnterCriticalSection sleeps
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION;
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION PCRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION LPCRITICAL_SECTION;

// A free section with a spin count of 0.
WINSTANDIN_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// A free section that an EnterCriticalSection tries dwSpinCount times before
// it sleeps. Always TRUE (the stand-in allocates nothing).
WINSTANDIN_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                                 DWORD dwSpinCount);
// The previous spin count.
WINSTANDIN_API DWORD WINAPI SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
// Takes the section, waiting while another thread owns it; the owner enters
// again at once (RecursionCount counts the entries).
WINSTANDIN_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// TRUE when the section was free or the caller owns it (then as
// EnterCriticalSection); FALSE at once while another thread owns it.
WINSTANDIN_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Leaves one entry of the owner; the last one frees the section and wakes a
// waiter.
WINSTANDIN_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Nothing to free in the stand-in; the section must not be owned or used
// afterwards.
WINSTANDIN_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- Slim reader/writer locks ------------------------------------------------
typedef struct _RTL_SRWLOCK {
  PVOID Ptr;
} RTL_SRWLOCK, *PRTL_SRWLOCK;
typedef RTL_SRWLOCK SRWLOCK;
typedef PRTL_SRWLOCK PSRWLOCK;
#define SRWLOCK_INIT {0}

WINSTANDIN_API void WINAPI InitializeSRWLock(PSRWLOCK SRWLock);
// Exclusive: one owner and no shared ones. Not re-entrant: a second acquire
// by the owner waits for ever (as on Windows).
WINSTANDIN_API void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock);
WINSTANDIN_API void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
// Shared: any number of owners while there is no exclusive one.
WINSTANDIN_API void WINAPI AcquireSRWLockShared(PSRWLOCK SRWLock);
WINSTANDIN_API void WINAPI ReleaseSRWLockShared(PSRWLOCK SRWLock);
// Nonzero when taken at once; 0 (and nothing taken) otherwise.
WINSTANDIN_API BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
WINSTANDIN_API BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK SRWLock);

// ---- Condition variables -----------------------------------------------------
typedef struct _RTL_CONDITION_VARIABLE {
  PVOID Ptr;
} RTL_CONDITION_VARIABLE, *PRTL_CONDITION_VARIABLE;
typedef RTL_CONDITION_VARIABLE CONDITION_VARIABLE;
typedef PRTL_CONDITION_VARIABLE PCONDITION_VARIABLE;
#define CONDITION_VARIABLE_INIT {0}
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1

WINSTANDIN_API void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
// Leaves the section, sleeps until a wake or dwMilliseconds (INFINITE: no
// limit), and enters the section again before it returns. TRUE when woken
// (which may be spuriously, as on Windows: the caller looks at its
// condition again); FALSE with ERROR_TIMEOUT when the time ran out.
WINSTANDIN_API BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable,
                                                    PCRITICAL_SECTION CriticalSection, DWORD dwMilliseconds);
// The same over a slim reader/writer lock, held shared when Flags is
// CONDITION_VARIABLE_LOCKMODE_SHARED and exclusive when it is 0.
WINSTANDIN_API BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock,
                                                     DWORD dwMilliseconds, ULONG Flags);
// Wakes one sleeper, or all of them. A wake with no sleeper is lost: it does
// not end a later sleep.
WINSTANDIN_API void WINAPI WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
WINSTANDIN_API void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable);

#ifdef __cplusplus
}
#endif
