// Slim reader/writer locks: one word in the caller's memory (its low 32
// bits): bit 0 held exclusive, bit 1 someone sleeps on it, the bits above
// the number of shared owners.
#include <windows.h>

#include <cstdint>

#include "synch_futex.h"

namespace {

constexpr uint32_t kExclusive = 1u;
constexpr uint32_t kSleepers = 2u;
constexpr uint32_t kOneShared = 4u;

volatile uint32_t* Word(PSRWLOCK lock) { return winstandin::LowWord(&lock->Ptr); }

uint32_t Load(PSRWLOCK lock) { return __atomic_load_n(Word(lock), __ATOMIC_RELAXED); }

bool Swap(PSRWLOCK lock, uint32_t& expected, uint32_t desired) {
  return __atomic_compare_exchange_n(Word(lock), &expected, desired, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// The lock is held in a way that keeps the caller out: note a sleeper and
// sleep until it changes. Returns at once when the word moved meanwhile.
void SleepOn(PSRWLOCK lock, uint32_t seen) {
  if ((seen & kSleepers) == 0 && !Swap(lock, seen, seen | kSleepers)) return;
  winstandin::FutexWait(Word(lock), seen | kSleepers, INFINITE);
}

}  // namespace

extern "C" {

void WINAPI InitializeSRWLock(PSRWLOCK SRWLock) { SRWLock->Ptr = NULL; }

void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock) {
  for (;;) {
    uint32_t seen = Load(SRWLock);
    if (seen == 0) {
      if (Swap(SRWLock, seen, kExclusive)) return;
      continue;
    }
    SleepOn(SRWLock, seen);
  }
}

void WINAPI AcquireSRWLockShared(PSRWLOCK SRWLock) {
  for (;;) {
    uint32_t seen = Load(SRWLock);
    if ((seen & kExclusive) == 0) {
      if (Swap(SRWLock, seen, seen + kOneShared)) return;
      continue;
    }
    SleepOn(SRWLock, seen);
  }
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock) {
  uint32_t seen = Load(SRWLock);
  if ((seen & kExclusive) == 0) return;
  seen = __atomic_exchange_n(Word(SRWLock), 0u, __ATOMIC_RELEASE);
  if ((seen & kSleepers) != 0) winstandin::FutexWake(Word(SRWLock), INT32_MAX);
}

void WINAPI ReleaseSRWLockShared(PSRWLOCK SRWLock) {
  uint32_t seen = Load(SRWLock);
  for (;;) {
    if ((seen & kExclusive) != 0 || seen < kOneShared) return;
    uint32_t next = seen - kOneShared;
    // The last shared owner frees the lock and wakes every sleeper, which
    // note themselves again if they must go on sleeping.
    if (next < kOneShared) next = 0;
    if (__atomic_compare_exchange_n(Word(SRWLock), &seen, next, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
      if (next == 0 && (seen & kSleepers) != 0) winstandin::FutexWake(Word(SRWLock), INT32_MAX);
      return;
    }
  }
}

BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK SRWLock) {
  uint32_t expected = 0;
  return Swap(SRWLock, expected, kExclusive) ? 1 : 0;
}

BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK SRWLock) {
  uint32_t seen = Load(SRWLock);
  while ((seen & kExclusive) == 0)
    if (Swap(SRWLock, seen, seen + kOneShared)) return 1;
  return 0;
}

}  // extern "C"
