// What the caller-memory locks (critical sections, slim reader/writer locks,
// condition variables) sleep on: a futex on a 32-bit word of the lock.
#pragma once

#include <windows.h>

#include <cstdint>

namespace winstandin {

// Sleeps while *word holds expected, until a wake or ms milliseconds
// (INFINITE: no limit). False only when the time ran out; true when woken,
// when the word no longer held expected, or spuriously.
bool FutexWait(const volatile uint32_t* word, uint32_t expected, DWORD ms);
// Wakes up to count sleepers of the word (INT32_MAX: all).
void FutexWake(const volatile uint32_t* word, int count);

// The low 32 bits of a pointer-sized lock word, which hold its state.
inline volatile uint32_t* LowWord(PVOID* ptr) { return reinterpret_cast<volatile uint32_t*>(ptr); }

}  // namespace winstandin
