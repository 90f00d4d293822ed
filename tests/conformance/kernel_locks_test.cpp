// Critical sections, slim reader/writer locks and condition variables: who
// may take them when, what a recursive entry records, that they exclude, and
// that a condition variable's sleep ends on a wake or on its time-out (with
// ERROR_TIMEOUT) and holds the lock again either way. Only what Windows
// documents and Wine does alike is checked.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kernel_test_support.h"

namespace {

using conformance::kBound;
using conformance::TestThread;

// What another thread gets from a try at the lock, now.
template <class Try>
bool OtherThreadGets(Try attempt) {
  // A plain bool is enough: the new thread writes it, and it is read only after Join has seen that
  // thread end.
  bool got = false;
  TestThread other([&] { got = attempt(); });
  EXPECT_TRUE(other.Join());
  return got;
}

// Threads that each add to a plain counter under the lock, many times: any
// overlap loses additions.
template <class Lock, class Unlock>
long AddUnder(Lock lock, Unlock unlock) {
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  // Volatile makes each addition a real load and store instead of one folded sum. It gives no
  // atomicity, so only the caller's lock keeps two threads from storing the same value.
  volatile long counter = 0;
  {
    // Leaving this scope destroys the TestThreads, and each destructor waits for its thread, so
    // the counter is final when it is read below.
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.push_back(std::make_unique<TestThread>([&] {
        for (int i = 0; i < kAdds; ++i) {
          lock();
          counter = counter + 1;
          unlock();
        }
      }));
  }
  // The result is the difference from 4 * 20000 = 80000: 0 when nothing was lost, -10 if the
  // counter stopped at 79990.
  return counter - static_cast<long>(kThreads) * kAdds;
}

class CriticalSection : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor does not
  // allow that.
  CriticalSection() { EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000)); }
  ~CriticalSection() override { DeleteCriticalSection(&cs); }
  CRITICAL_SECTION cs;
};

TEST_F(CriticalSection, OwnerEntersAgainAndOnlyTheLastLeaveFreesIt) {
  EnterCriticalSection(&cs);
  EXPECT_EQ(cs.RecursionCount, 1);
  // OwningThread holds the owner's thread id cast to a HANDLE, not a handle that could be waited
  // on or closed.
  EXPECT_EQ(cs.OwningThread, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())));
  EXPECT_TRUE(TryEnterCriticalSection(&cs)) << "the owner enters again";
  EnterCriticalSection(&cs);
  EXPECT_EQ(cs.RecursionCount, 3);
  // Three entries less two leaves keeps the count at 1, so the section still belongs to this
  // thread.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(OtherThreadGets([&] {
    const BOOL got = TryEnterCriticalSection(&cs);
    // Ownership belongs to the thread that entered, so a successful try has to be undone here,
    // before that thread ends.
    if (got) LeaveCriticalSection(&cs);
    return got != FALSE;
  })) << "held once more";
  LeaveCriticalSection(&cs);
  EXPECT_EQ(cs.RecursionCount, 0);
  EXPECT_EQ(cs.OwningThread, static_cast<HANDLE>(NULL));
  EXPECT_TRUE(OtherThreadGets([&] {
    const BOOL got = TryEnterCriticalSection(&cs);
    if (got) LeaveCriticalSection(&cs);
    return got != FALSE;
  }));
}

TEST_F(CriticalSection, AWaiterGetsItWhenTheOwnerLeaves) {
  EnterCriticalSection(&cs);
  std::atomic<int> entered{0};
  TestThread waiter([&] {
    EnterCriticalSection(&cs);
    entered = 1;
    LeaveCriticalSection(&cs);
  });
  // Gives the waiter time to reach its blocking enter. A waiter that starts late also leaves
  // entered at 0, so a slow machine cannot fail the next check.
  Sleep(50);
  EXPECT_EQ(entered.load(), 0) << "entered while held";
  // Must come before Join, since the waiter cannot end while this thread owns the section.
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(waiter.Join());
  EXPECT_EQ(entered.load(), 1);
}

TEST_F(CriticalSection, ExcludesOtherThreads) {
  EXPECT_EQ(AddUnder([&] { EnterCriticalSection(&cs); }, [&] { LeaveCriticalSection(&cs); }), 0);
}

TEST(CriticalSectionSpin, SetSpinCountReturnsThePreviousOne) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 1234));
  // Each call hands back what the one before it stored: 1234 from the initialization, then 10.
  EXPECT_EQ(SetCriticalSectionSpinCount(&cs, 10), 1234u);
  EXPECT_EQ(SetCriticalSectionSpinCount(&cs, 0), 10u);
  DeleteCriticalSection(&cs);
}

TEST(SlimLock, ExclusiveKeepsEveryoneOutSharedOnlyTheExclusive) {
  SRWLOCK lock = SRWLOCK_INIT;
  ASSERT_TRUE(TryAcquireSRWLockExclusive(&lock));
  // Only the Try form can show this: a blocking acquire by the thread that already owns the lock
  // would never return.
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock)) << "not re-entrant";
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(OtherThreadGets([&] { return TryAcquireSRWLockShared(&lock) != 0; }));
  ReleaseSRWLockExclusive(&lock);

  AcquireSRWLockShared(&lock);
  // This thread now has two shared holds, and each needs a release of its own before an exclusive
  // try can succeed.
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock)) << "shared twice by one thread";
  EXPECT_TRUE(OtherThreadGets([&] {
    const bool got = TryAcquireSRWLockShared(&lock) != 0;
    if (got) ReleaseSRWLockShared(&lock);
    return got;
  })) << "and by another";
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockShared(&lock);
  EXPECT_FALSE(OtherThreadGets([&] { return TryAcquireSRWLockExclusive(&lock) != 0; })) << "one shared owner left";
  ReleaseSRWLockShared(&lock);
  EXPECT_TRUE(OtherThreadGets([&] {
    const bool got = TryAcquireSRWLockExclusive(&lock) != 0;
    if (got) ReleaseSRWLockExclusive(&lock);
    return got;
  }));
}

TEST(SlimLock, AWaitingExclusiveOwnerGetsItWhenTheSharedOnesLeave) {
  SRWLOCK lock;
  InitializeSRWLock(&lock);
  AcquireSRWLockShared(&lock);
  std::atomic<int> owned{0};
  TestThread writer([&] {
    AcquireSRWLockExclusive(&lock);
    owned = 1;
    ReleaseSRWLockExclusive(&lock);
  });
  Sleep(50);
  EXPECT_EQ(owned.load(), 0) << "exclusive beside a shared owner";
  ReleaseSRWLockShared(&lock);
  EXPECT_TRUE(writer.Join());
  EXPECT_EQ(owned.load(), 1);
}

TEST(SlimLock, ExclusiveExcludesOtherThreads) {
  SRWLOCK lock = SRWLOCK_INIT;
  EXPECT_EQ(AddUnder([&] { AcquireSRWLockExclusive(&lock); }, [&] { ReleaseSRWLockExclusive(&lock); }), 0);
}

class ConditionVariable : public ::testing::Test {
 protected:
  ConditionVariable() {
    InitializeCriticalSection(&cs);
    InitializeConditionVariable(&cv);
  }
  ~ConditionVariable() override { DeleteCriticalSection(&cs); }
  // True while the calling thread owns the section. The try runs on another thread because the
  // owner's own try would succeed as a recursive entry.
  bool HeldElsewhere() {
    return !OtherThreadGets([&] {
      const BOOL got = TryEnterCriticalSection(&cs);
      if (got) LeaveCriticalSection(&cs);
      return got != FALSE;
    });
  }
  CRITICAL_SECTION cs;
  CONDITION_VARIABLE cv;
};

TEST_F(ConditionVariable, SleepTimesOutWithErrorTimeoutAndHoldsTheSectionAgain) {
  EnterCriticalSection(&cs);
  // Clears the last error, so the ERROR_TIMEOUT read below must come from the sleep.
  SetLastError(0);
  EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 20));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(cs.RecursionCount, 1);
  EXPECT_TRUE(HeldElsewhere());
  LeaveCriticalSection(&cs);
}

TEST_F(ConditionVariable, AWakeWithNobodyAsleepIsLost) {
  WakeConditionVariable(&cv);
  WakeAllConditionVariable(&cv);
  EnterCriticalSection(&cs);
  EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 20)) << "an earlier wake ended a later sleep";
  LeaveCriticalSection(&cs);
}

// Sleepers wait for a flag under the section; one wake lets one of them go
// (or more, spuriously, never none), a wake of all lets every one go.
TEST_F(ConditionVariable, WakeLetsASleeperGoAndWakeAllLetsEveryOneGo) {
  constexpr int kSleepers = 3;
  int tickets = 0;  // under cs
  std::atomic<int> done{0};
  std::atomic<int> asleep{0};
  {
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < kSleepers; ++t)
      threads.push_back(std::make_unique<TestThread>([&] {
        EnterCriticalSection(&cs);
        // Counted while owning the section, which is given up only by the sleep itself. Once the
        // main thread reads 3 and can enter, no sleeper is still between the count and its sleep.
        ++asleep;
        // A sleeper woken without a ticket goes back to sleep. A time-out leaves the loop, so the
        // thread still ends, and the missing done count fails the test.
        while (tickets == 0)
          if (!SleepConditionVariableCS(&cv, &cs, kBound)) break;
        if (tickets > 0) {
          --tickets;
          ++done;
        }
        LeaveCriticalSection(&cs);
      }));
    // Every sleeper has entered and is asleep once the section is free again.
    while (asleep.load() < kSleepers) Sleep(1);
    EnterCriticalSection(&cs);
    // With a single ticket, done stops at 1 even if the wake releases several sleepers.
    tickets = 1;
    WakeConditionVariable(&cv);
    LeaveCriticalSection(&cs);
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
    // 0x20, or 32 ms.
    const DWORD start = GetTickCount();
    while (done.load() < 1 && GetTickCount() - start < kBound) Sleep(1);
    EXPECT_EQ(done.load(), 1);
    EnterCriticalSection(&cs);
    // The first ticket is spent, so 3 - 1 = 2 serves the sleepers that remain.
    tickets = kSleepers - 1;
    WakeAllConditionVariable(&cv);
    LeaveCriticalSection(&cs);
  }
  EXPECT_EQ(done.load(), kSleepers);
}

TEST(ConditionVariableSlim, SharedSleepTimesOutAndHoldsTheLockSharedAgain) {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  AcquireSRWLockShared(&lock);
  SetLastError(0);
  // The flag must match how the lock is held, as the sleep releases and retakes it in that mode.
  // The two tries below tell the modes apart: exclusive is refused, shared is granted.
  EXPECT_FALSE(SleepConditionVariableSRW(&cv, &lock, 20, CONDITION_VARIABLE_LOCKMODE_SHARED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_FALSE(OtherThreadGets([&] { return TryAcquireSRWLockExclusive(&lock) != 0; })) << "not held again";
  EXPECT_TRUE(OtherThreadGets([&] {
    const bool got = TryAcquireSRWLockShared(&lock) != 0;
    if (got) ReleaseSRWLockShared(&lock);
    return got;
  })) << "held exclusive instead of shared";
  ReleaseSRWLockShared(&lock);
}

TEST(ConditionVariableSlim, ExclusiveSleepEndsOnAWake) {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  bool ready = false;  // under lock
  std::atomic<int> woke{0};
  TestThread sleeper([&] {
    AcquireSRWLockExclusive(&lock);
    while (!ready)
      if (!SleepConditionVariableSRW(&cv, &lock, kBound, 0)) break;
    // -1 marks a sleep that timed out, apart from the initial 0. ready is read before the lock is
    // released.
    woke = ready ? 1 : -1;
    ReleaseSRWLockExclusive(&lock);
  });
  // Makes it likely that the sleeper is asleep before the wake. If it is late, it finds ready
  // already true and skips the sleep, so the result is the same.
  Sleep(20);
  AcquireSRWLockExclusive(&lock);
  ready = true;
  WakeConditionVariable(&cv);
  ReleaseSRWLockExclusive(&lock);
  EXPECT_TRUE(sleeper.Join());
  EXPECT_EQ(woke.load(), 1);
}

}  // namespace
