// Condition variables: a wake count in the caller's memory (the low 32 bits
// of its word). A sleeper reads the count while it still holds its lock and
// sleeps only while the count has not moved, so a wake between its leaving
// the lock and its falling asleep is never lost.
#include <windows.h>

#include <cstdint>

#include "synch_futex.h"

namespace {

volatile uint32_t* Word(PCONDITION_VARIABLE cv) { return winstandin::LowWord(&cv->Ptr); }

// Sleeps on the count seen before the lock was left; FALSE (and
// ERROR_TIMEOUT) when the time ran out.
BOOL SleepFrom(PCONDITION_VARIABLE cv, uint32_t seen, DWORD ms) {
  if (winstandin::FutexWait(Word(cv), seen, ms)) return TRUE;
  SetLastError(ERROR_TIMEOUT);
  return FALSE;
}

void Wake(PCONDITION_VARIABLE cv, int count) {
  __atomic_fetch_add(Word(cv), 1u, __ATOMIC_RELEASE);
  winstandin::FutexWake(Word(cv), count);
}

}  // namespace

extern "C" {

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable) { ConditionVariable->Ptr = NULL; }

BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable, PCRITICAL_SECTION CriticalSection,
                                     DWORD dwMilliseconds) {
  const uint32_t seen = __atomic_load_n(Word(ConditionVariable), __ATOMIC_ACQUIRE);
  LeaveCriticalSection(CriticalSection);
  const BOOL woken = SleepFrom(ConditionVariable, seen, dwMilliseconds);
  const DWORD error = GetLastError();
  EnterCriticalSection(CriticalSection);
  SetLastError(error);
  return woken;
}

BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                                      ULONG Flags) {
  const bool shared = (Flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0;
  const uint32_t seen = __atomic_load_n(Word(ConditionVariable), __ATOMIC_ACQUIRE);
  if (shared)
    ReleaseSRWLockShared(SRWLock);
  else
    ReleaseSRWLockExclusive(SRWLock);
  const BOOL woken = SleepFrom(ConditionVariable, seen, dwMilliseconds);
  const DWORD error = GetLastError();
  if (shared)
    AcquireSRWLockShared(SRWLock);
  else
    AcquireSRWLockExclusive(SRWLock);
  SetLastError(error);
  return woken;
}

void WINAPI WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable) { Wake(ConditionVariable, 1); }

void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable) { Wake(ConditionVariable, INT32_MAX); }

}  // extern "C"
