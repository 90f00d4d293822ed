// Critical sections: a lock word (LockCount: 0 free, 1 held, 2 held with
// sleepers), the owner's thread id and its entries, in the caller's memory.
#include <windows.h>

#include <cstdint>

#include "synch_futex.h"

namespace {

volatile uint32_t* Word(LPCRITICAL_SECTION cs) { return reinterpret_cast<volatile uint32_t*>(&cs->LockCount); }

// Relaxed order is enough because callers only compare the result with their own id; ordering for
// the guarded data comes from the lock word.
HANDLE Owner(LPCRITICAL_SECTION cs) { return __atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED); }

HANDLE Me() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())); }

// Moves the word only from 0 to 1, so a failed try leaves a 2, and with it the note of sleepers,
// untouched. The acquire pairs with the release in LeaveCriticalSection.
bool TryLock(LPCRITICAL_SECTION cs) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(Word(cs), &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Call only once the lock word is taken: RecursionCount is written without atomics and relies on
// that exclusion.
void BecomeOwner(LPCRITICAL_SECTION cs, HANDLE me) {
  __atomic_store_n(&cs->OwningThread, me, __ATOMIC_RELAXED);
  cs->RecursionCount = 1;
}

}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  lpCriticalSection->DebugInfo = NULL;
  lpCriticalSection->LockCount = 0;
  lpCriticalSection->RecursionCount = 0;
  lpCriticalSection->OwningThread = NULL;
  lpCriticalSection->LockSemaphore = NULL;
  lpCriticalSection->SpinCount = dwSpinCount;
  return TRUE;
}

DWORD WINAPI SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  const ULONG_PTR previous = __atomic_exchange_n(&lpCriticalSection->SpinCount, dwSpinCount, __ATOMIC_RELAXED);
  return static_cast<DWORD>(previous);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  const HANDLE me = Me();
  // Only the owner itself can find its own id there.
  if (Owner(lpCriticalSection) == me) {
    ++lpCriticalSection->RecursionCount;
    return;
  }
  const ULONG_PTR spins = __atomic_load_n(&lpCriticalSection->SpinCount, __ATOMIC_RELAXED);
  // The bound is inclusive, so a spin count of 0 still makes one attempt and 4 makes up to five.
  for (ULONG_PTR i = 0; i <= spins; ++i) {
    if (TryLock(lpCriticalSection)) {
      BecomeOwner(lpCriticalSection, me);
      return;
    }
  }
  // Marked as held with sleepers, so that the leave wakes one; whoever finds
  // it free here owns it (and wakes one later, perhaps for nobody).
  while (__atomic_exchange_n(Word(lpCriticalSection), 2u, __ATOMIC_ACQUIRE) != 0)
    winstandin::FutexWait(Word(lpCriticalSection), 2u, INFINITE);
  BecomeOwner(lpCriticalSection, me);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  const HANDLE me = Me();
  if (Owner(lpCriticalSection) == me) {
    ++lpCriticalSection->RecursionCount;
    return TRUE;
  }
  // A single attempt that neither spins nor marks the word as having sleepers.
  if (!TryLock(lpCriticalSection)) return FALSE;
  BecomeOwner(lpCriticalSection, me);
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (Owner(lpCriticalSection) != Me() || lpCriticalSection->RecursionCount <= 0) return;
  // After three nested enters the count is 3; two leaves return here and the third goes on to free
  // the lock.
  if (--lpCriticalSection->RecursionCount > 0) return;
  // The owner is cleared while the word is still held. Done after the release, it could wipe the
  // id of the next owner, whose nested enter would then sleep on its own lock.
  __atomic_store_n(&lpCriticalSection->OwningThread, static_cast<HANDLE>(NULL), __ATOMIC_RELAXED);
  // An old value of 1 means no sleeper was noted, so the system call is skipped. After a 2, the
  // one woken thread puts 2 back as it takes the lock, which keeps any remaining sleepers
  // accounted for.
  if (__atomic_exchange_n(Word(lpCriticalSection), 0u, __ATOMIC_RELEASE) == 2u)
    winstandin::FutexWake(Word(lpCriticalSection), 1);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  lpCriticalSection->OwningThread = NULL;
  lpCriticalSection->RecursionCount = 0;
  lpCriticalSection->LockCount = 0;
}

}  // extern "C"
