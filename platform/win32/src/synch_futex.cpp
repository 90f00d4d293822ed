// The futex beneath the caller-memory locks.
#include "synch_futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

static_assert(sizeof(void*) == 8 || sizeof(void*) == 4, "a pointer word");
// LowWord only casts the pointer's address, which reaches the low 32 bits on little-endian
// machines alone.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the state sits in the low word of a pointer");

namespace winstandin {

namespace {
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

bool FutexWait(const volatile uint32_t* word, uint32_t expected, DWORD ms) {
  // Fixed once, so that repeated signals cannot stretch the wait; the 0 for INFINITE is never
  // read.
  const uint64_t deadline = ms == INFINITE ? 0 : NowMs() + ms;
  for (;;) {
    timespec relative{};
    timespec* timeout = nullptr;
    if (ms != INFINITE) {
      const uint64_t now = NowMs();
      // With ms of 0 this returns false before the word is looked at.
      if (now >= deadline) return false;
      const uint64_t left = deadline - now;
      relative.tv_sec = static_cast<time_t>(left / 1000u);
      // 1500 ms left becomes 1 s and 500000000 ns.
      relative.tv_nsec = static_cast<long>((left % 1000u) * 1000000u);
      timeout = &relative;
    }
    // The kernel checks the word and falls asleep as one step, so a change followed by a wake
    // cannot slip in between.
    const long rc = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
    if (rc == 0) return true;
    if (errno == EAGAIN) return true;  // the word had changed already
    if (errno == ETIMEDOUT) return false;
    // EINTR: a signal; sleep on for what is left.
  }
}

void FutexWake(const volatile uint32_t* word, int count) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace winstandin
