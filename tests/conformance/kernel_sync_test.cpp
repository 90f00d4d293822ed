// Events, mutexes, waits and threads as Windows defines them.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "kernel_test_support.h"

namespace {

using conformance::Handle;
using conformance::kBound;
using conformance::TestThread;

// ---- Events ------------------------------------------------------------------

struct EventCase {
  // The name becomes the suffix of the generated test's name, so it must be unique within the
  // suite and made of letters and digits.
  const char* name;
  BOOL manualReset;
  BOOL initialState;
  DWORD firstWait;   // WaitForSingleObject(.., 0), twice in a row
  DWORD secondWait;
};

class EventStateTest : public ::testing::TestWithParam<EventCase> {};

// The second wait shows what the first one did to the event. An auto-reset event that starts
// signaled gives WAIT_OBJECT_0 and then WAIT_TIMEOUT, because the first wait took the signal; a
// manual-reset one gives WAIT_OBJECT_0 twice.
TEST_P(EventStateTest, ZeroWaitsSeeAndTakeTheState) {
  const EventCase& c = GetParam();
  Handle event(CreateEventA(NULL, c.manualReset, c.initialState, NULL));
  ASSERT_NE(event.get(), static_cast<HANDLE>(NULL));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.firstWait);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.secondWait);
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventStateTest,
    ::testing::Values(EventCase{"ManualSignaledStaysSignaled", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
                      EventCase{"AutoSignaledIsTakenByOneWait", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
                      EventCase{"ManualUnsignaled", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      EventCase{"AutoUnsignaled", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// It does not matter whether a waiter has blocked before SetEvent or arrives after it: the event
// stays signaled, so the test needs no handshake with its threads.
TEST(Events, ManualResetEventReleasesEveryWaiterAndStaysSignaledUntilReset) {
  Handle event(CreateEventA(NULL, TRUE, FALSE, NULL));
  // WAIT_FAILED stands for "no result yet", so a thread that never stored one fails the check
  // below.
  DWORD results[3] = {WAIT_FAILED, WAIT_FAILED, WAIT_FAILED};
  {
    std::vector<TestThread*> waiters;
    // r is a reference to an array element, so each lambda writes to its own slot even after the
    // loop has moved on.
    for (DWORD& r : results) waiters.push_back(new TestThread([&] { r = WaitForSingleObject(event.get(), kBound); }));
    ASSERT_TRUE(SetEvent(event.get()));
    // The results are read right after this loop, so each delete has to mean that the thread has
    // ended.
    for (TestThread* t : waiters) delete t;
  }
  for (DWORD r : results) EXPECT_EQ(r, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// Which of the two threads is released first is open. The test finds out from the thread handles
// and then checks that the other one still waits.
TEST(Events, AutoResetEventReleasesOneWaiterPerSet) {
  Handle event(CreateEventA(NULL, FALSE, FALSE, NULL));
  DWORD results[2] = {WAIT_FAILED, WAIT_FAILED};
  TestThread first([&] { results[0] = WaitForSingleObject(event.get(), kBound); });
  TestThread second([&] { results[1] = WaitForSingleObject(event.get(), kBound); });
  ASSERT_TRUE(SetEvent(event.get()));

  HANDLE threads[2] = {first.handle(), second.handle()};
  // A thread handle is signaled when its thread ends, so this returns the index of the released
  // waiter.
  const DWORD ended = WaitForMultipleObjects(2, threads, FALSE, kBound);
  // WAIT_OBJECT_0 is 0, so a good result is the index 0 or 1 itself; a timeout or a failure is a
  // larger number.
  ASSERT_LT(ended, 2u) << "no waiter was released";
  // The released waiter took the signal: none is left for anyone else.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // With two threads, 1 - ended is the index of the other: 0 gives 1 and 1 gives 0.
  EXPECT_EQ(WaitForSingleObject(threads[1 - ended], 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "one SetEvent released both waiters";

  // The second signal is for the waiter still blocked. Both threads are joined before results is
  // read, since they write it without a lock.
  ASSERT_TRUE(SetEvent(event.get()));
  ASSERT_TRUE(first.Join());
  ASSERT_TRUE(second.Join());
  EXPECT_EQ(results[0], WAIT_OBJECT_0);
  EXPECT_EQ(results[1], WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Events, SetAndResetFailOnHandlesThatAreNotEvents) {
  Handle mutex(CreateMutexA(NULL, FALSE, NULL));
  Handle closed(CreateEventA(NULL, TRUE, FALSE, NULL));
  // The raw value is kept past Close() to have a handle that was once valid. No object is made
  // between the close and the loop, because a new one could get the same value.
  const HANDLE stale = closed.get();
  closed.Close();
  for (HANDLE h : {static_cast<HANDLE>(NULL), stale}) {
    // Clearing the error first shows that the code checked below was set by the failing call and
    // is not left from an earlier one.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ResetEvent(h));
  }
  // A valid handle to another kind of object is refused too.
  EXPECT_FALSE(SetEvent(mutex.get()));
  // The failed SetEvent did not release the mutex to anyone.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

// ---- Wait-any and wait-all ---------------------------------------------------

struct AnyCase {
  const char* name;
  bool signaled[3];
  DWORD expected;
};

class WaitAnyTest : public ::testing::TestWithParam<AnyCase> {};

// The events are auto-reset, so the wait-any changes the one it takes, and a zero wait on each
// event afterwards shows which one that was. For "FirstOfTwo" events 0 and 2 are signaled: the
// wait returns 0, then event 0 times out and event 2 is still there to take.
TEST_P(WaitAnyTest, ReturnsLowestSignaledIndexAndTakesOnlyThatEvent) {
  const AnyCase& c = GetParam();
  Handle events[3];
  HANDLE raw[3];
  for (int i = 0; i < 3; ++i) {
    events[i] = Handle(CreateEventA(NULL, FALSE, c.signaled[i] ? TRUE : FALSE, NULL));
    raw[i] = events[i].get();
  }
  EXPECT_EQ(WaitForMultipleObjects(3, raw, FALSE, 0), c.expected);
  for (int i = 0; i < 3; ++i) {
    // An event stays signaled if it began so and is not the one the wait returned. In the "None"
    // case expected is WAIT_TIMEOUT, which equals no index, and no event began signaled.
    const bool stillSignaled = c.signaled[i] && WAIT_OBJECT_0 + static_cast<DWORD>(i) != c.expected;
    EXPECT_EQ(WaitForSingleObject(raw[i], 0), stillSignaled ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT))
        << "event " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitAnyTest,
                         ::testing::Values(AnyCase{"None", {false, false, false}, static_cast<DWORD>(WAIT_TIMEOUT)},
                                           AnyCase{"Last", {false, false, true}, WAIT_OBJECT_0 + 2},
                                           AnyCase{"FirstOfTwo", {true, false, true}, WAIT_OBJECT_0},
                                           AnyCase{"MiddleOfTwo", {false, true, true}, WAIT_OBJECT_0 + 1},
                                           AnyCase{"All", {true, true, true}, WAIT_OBJECT_0}),
                         [](const ::testing::TestParamInfo<AnyCase>& info) { return std::string(info.param.name); });

class WaitAllTimeoutTest : public ::testing::TestWithParam<DWORD> {};

// Only a is signaled, so the wait-all cannot be satisfied and must leave a as it was. The timeout
// of 0 tests a wait that only looks, the one of 50 ms a wait that blocks first.
TEST_P(WaitAllTimeoutTest, NeverTakesOneOfTwoAutoResetEventsAlone) {
  Handle a(CreateEventA(NULL, FALSE, TRUE, NULL));
  Handle b(CreateEventA(NULL, FALSE, FALSE, NULL));
  HANDLE both[2] = {a.get(), b.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, GetParam()), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0) << "the wait-all took the signaled event alone";
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitAllTimeoutTest, ::testing::Values(0u, 50u));

TEST(Waits, WaitAllOnAnotherThreadTakesBothEventsOnlyTogether) {
  Handle a(CreateEventA(NULL, FALSE, FALSE, NULL));
  Handle b(CreateEventA(NULL, FALSE, FALSE, NULL));
  HANDLE both[2] = {a.get(), b.get()};
  DWORD result = WAIT_FAILED;
  // The thread may not be in its wait yet when the rounds below begin. They hold either way, since
  // b stays unsignaled until the end.
  TestThread waiter([&] { result = WaitForMultipleObjects(2, both, TRUE, kBound); });
  // Several rounds of A alone: the blocked wait-all must leave A each time.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(SetEvent(a.get()));
    // This thread must get the signal back each time. If the wait-all had taken a alone, this wait
    // would time out.
    ASSERT_EQ(WaitForSingleObject(a.get(), kBound), WAIT_OBJECT_0) << "round " << round;
  }
  ASSERT_TRUE(SetEvent(a.get()));
  // Now both are signaled and nobody else waits for them, so the wait-all takes both and leaves
  // both unsignaled.
  ASSERT_TRUE(SetEvent(b.get()));
  ASSERT_TRUE(waiter.Join());
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(b.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Waits, WaitAllDoesNotTakeAnEventWhileAMutexIsOwnedElsewhere) {
  Handle event(CreateEventA(NULL, FALSE, TRUE, NULL));
  Handle mutex(CreateMutexA(NULL, FALSE, NULL));
  Handle taken(CreateEventA(NULL, TRUE, FALSE, NULL));
  Handle letGo(CreateEventA(NULL, TRUE, FALSE, NULL));
  // The owner has to be another thread: a mutex can be taken again by the thread that owns it, so
  // a wait-all on the owning thread would succeed.
  TestThread owner([&] {
    WaitForSingleObject(mutex.get(), kBound);
    SetEvent(taken.get());
    WaitForSingleObject(letGo.get(), kBound);
    ReleaseMutex(mutex.get());
  });
  // Without this wait the test thread could reach the mutex before the owner does, and the
  // wait-all would succeed.
  ASSERT_EQ(WaitForSingleObject(taken.get(), kBound), WAIT_OBJECT_0);
  HANDLE pair[2] = {event.get(), mutex.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  // This shows that the timed-out wait left the event alone, but it also takes the signal. The
  // event is therefore set again before the wait-all that should succeed.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  ASSERT_TRUE(SetEvent(event.get()));
  ASSERT_TRUE(SetEvent(letGo.get()));
  EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, kBound), WAIT_OBJECT_0);
  // The successful wait-all made this thread the mutex's owner.
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(Waits, TimeoutExpiresNoEarlierThanAsked) {
  Handle event(CreateEventA(NULL, TRUE, FALSE, NULL));
  // Nothing sets the event, so the wait has to run its full time.
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(event.get(), 100), static_cast<DWORD>(WAIT_TIMEOUT));
  // The tick count is coarse on Windows (about 16 ms), hence the slack.
  EXPECT_GE(GetTickCount64() - start, 80u);
}

// ---- Invalid handles -----------------------------------------------------------

TEST(Waits, ClosedOrNullHandlesFailTheWait) {
  // Everything is made before the close: Windows hands a closed handle's
  // value to the next object made.
  Handle good(CreateEventA(NULL, TRUE, TRUE, NULL));
  // Both events are signaled, so a wait that accepted the stale handle or skipped it would return
  // WAIT_OBJECT_0 and be noticed.
  Handle closed(CreateEventA(NULL, TRUE, TRUE, NULL));
  const HANDLE stale = closed.get();
  // The handle is taken out of its wrapper so that the result of this first close can be checked.
  ASSERT_TRUE(CloseHandle(closed.release()));

  for (HANDLE bad : {stale, static_cast<HANDLE>(NULL)}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE mixed[2] = {good.get(), bad};
    for (BOOL all : {FALSE, TRUE}) {
      SetLastError(0);
      // Even a wait-any fails here, although good comes first and is signaled: one bad handle
      // spoils the whole call.
      EXPECT_EQ(WaitForMultipleObjects(2, mixed, all, 0), WAIT_FAILED) << "wait-all " << all;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
  }
  SetLastError(0);
  // A second close of the same value fails, as long as no new object has been given it.
  EXPECT_FALSE(CloseHandle(stale));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Waits, ZeroOrTooManyHandlesAreAParameterError) {
  Handle event(CreateEventA(NULL, TRUE, TRUE, NULL));
  // One more than the limit of 64, all the same handle. A wait-any accepts repeated handles, so at
  // exactly 64 the call below succeeds with index 0.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event.get());
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(0, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

// ---- Mutexes -------------------------------------------------------------------

TEST(Mutexes, OwnerReentersAndMustReleaseAsOftenAsItTook) {
  Handle mutex(CreateMutexA(NULL, FALSE, NULL));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0) << "take " << i;

  // Tries the mutex from a new thread, since a try on this thread would just enter it again. If
  // the thread gets the mutex it releases it, because ending as the owner would leave it
  // abandoned.
  auto otherThreadTakes = [&] {
    DWORD r = WAIT_FAILED;
    TestThread other([&] {
      r = WaitForSingleObject(mutex.get(), 0);
      if (r == WAIT_OBJECT_0) ReleaseMutex(mutex.get());
    });
    EXPECT_TRUE(other.Join());
    return r;
  };
  // Before release i the owner still holds 3 - i takes, so the other thread times out at 3, 2 and
  // 1. Only after the third release is the mutex free.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(otherThreadTakes(), static_cast<DWORD>(WAIT_TIMEOUT)) << "after " << i << " releases";
    ASSERT_TRUE(ReleaseMutex(mutex.get())) << "release " << i;
  }
  EXPECT_EQ(otherThreadTakes(), WAIT_OBJECT_0);
  SetLastError(0);
  // A fourth release has no take to match, and the mutex has no owner by now.
  EXPECT_FALSE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST(Mutexes, ReleaseByANonOwnerFails) {
  // TRUE makes the creating thread the owner from the start, so the two mutexes cover one owned by
  // another thread and one owned by nobody.
  Handle owned(CreateMutexA(NULL, TRUE, NULL));
  Handle unowned(CreateMutexA(NULL, FALSE, NULL));
  // Starting from TRUE means the thread must really have stored a FALSE.
  BOOL released[2] = {TRUE, TRUE};
  DWORD errors[2] = {0, 0};
  TestThread other([&] {
    released[0] = ReleaseMutex(owned.get());
    // The last error belongs to the thread that made the call, so it is read there and carried out
    // in the array.
    errors[0] = GetLastError();
    released[1] = ReleaseMutex(unowned.get());
    errors[1] = GetLastError();
  });
  ASSERT_TRUE(other.Join());
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(released[i]) << i;
    EXPECT_EQ(errors[i], static_cast<DWORD>(ERROR_NOT_OWNER)) << i;
  }
  // Still ours after the failed release.
  EXPECT_TRUE(ReleaseMutex(owned.get()));
}

class AbandonedMutexTest : public ::testing::TestWithParam<int> {};

// Parameter: how many unsignaled events sit before the mutex in the wait.
TEST_P(AbandonedMutexTest, NextWaitReportsAbandonmentAndOwnsTheMutex) {
  Handle mutex(CreateMutexA(NULL, FALSE, NULL));
  DWORD taken = WAIT_FAILED;
  {
    TestThread quitter([&] { taken = WaitForSingleObject(mutex.get(), kBound); });  // ends holding it
    // The mutex becomes abandoned when the owning thread ends, so the thread must be gone before
    // the wait below.
    ASSERT_TRUE(quitter.Join());
  }
  ASSERT_EQ(taken, WAIT_OBJECT_0);

  const int before = GetParam();
  std::vector<Handle> events(static_cast<size_t>(before));
  std::vector<HANDLE> raw;
  // The events stay unsignaled, so only the mutex at the end of the array can satisfy the wait.
  // With 2 events its index is 2, and the result must be WAIT_ABANDONED_0 + 2.
  for (Handle& e : events) {
    e = Handle(CreateEventA(NULL, TRUE, FALSE, NULL));
    raw.push_back(e.get());
  }
  raw.push_back(mutex.get());
  EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(raw.size()), raw.data(), FALSE, kBound),
            WAIT_ABANDONED_0 + static_cast<DWORD>(before));
  // The wait made this thread the owner; the abandonment is reported once.
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  // Taken again after a proper release, the mutex gives the ordinary WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

INSTANTIATE_TEST_SUITE_P(Mutexes, AbandonedMutexTest, ::testing::Values(0, 2));

TEST(Mutexes, WaiterBlockedOnTheOwnerIsWokenByAbandonment) {
  Handle mutex(CreateMutexA(NULL, FALSE, NULL));
  Handle taken(CreateEventA(NULL, TRUE, FALSE, NULL));
  Handle quit(CreateEventA(NULL, TRUE, FALSE, NULL));
  // This thread ends without ReleaseMutex, which is what abandons the mutex.
  TestThread owner([&] {
    WaitForSingleObject(mutex.get(), kBound);
    SetEvent(taken.get());
    WaitForSingleObject(quit.get(), kBound);
  });
  ASSERT_EQ(WaitForSingleObject(taken.get(), kBound), WAIT_OBJECT_0);
  DWORD result = WAIT_FAILED;
  // The mutex is held until quit is set below, so this thread cannot get it earlier. Whether it
  // blocks before or after the owner's end, it sees the abandonment.
  TestThread waiter([&] {
    result = WaitForSingleObject(mutex.get(), kBound);
    if (result == WAIT_ABANDONED_0) ReleaseMutex(mutex.get());
  });
  ASSERT_TRUE(SetEvent(quit.get()));
  ASSERT_TRUE(owner.Join());
  ASSERT_TRUE(waiter.Join());
  EXPECT_EQ(result, WAIT_ABANDONED_0);
}

// ---- Threads -------------------------------------------------------------------

struct ThreadEndCase {
  const char* name;
  // Chooses between leaving by ExitThread and returning from the thread function; both must give
  // the same kind of exit code.
  bool viaExitThread;
  DWORD code;
};

class ThreadEndTest : public ::testing::TestWithParam<ThreadEndCase> {};

// CreateThread passes a single pointer, so this bundles what the thread needs. It lives on the
// test's stack and must stay there until the thread has finished with it.
struct ThreadEndContext {
  HANDLE go;
  const ThreadEndCase* c;
};

DWORD WINAPI EndingThread(LPVOID p) {
  auto* ctx = static_cast<ThreadEndContext*>(p);
  // Holds the thread alive until the test has looked at it as a running thread.
  WaitForSingleObject(ctx->go, kBound);
  // ExitThread does not return, so the return below is reached only in the other case.
  if (ctx->c->viaExitThread) ExitThread(ctx->c->code);
  return ctx->c->code;
}

TEST_P(ThreadEndTest, HandleIsSignaledAtTheEndAndADuplicateOutlivesTheOriginal) {
  Handle go(CreateEventA(NULL, TRUE, FALSE, NULL));
  ThreadEndContext ctx{go.get(), &GetParam()};
  DWORD id = 0;
  HANDLE original = CreateThread(NULL, 0, EndingThread, &ctx, 0, &id);
  ASSERT_NE(original, static_cast<HANDLE>(NULL));
  EXPECT_NE(id, 0u);

  EXPECT_EQ(WaitForSingleObject(original, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(original, &code));
  // STILL_ACTIVE is an ordinary number, 259, so an exit code in the case table must differ from
  // it; 42 and 7 do.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

  HANDLE dup = NULL;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  Handle duplicate(dup);
  EXPECT_NE(dup, original);
  // Closing a handle does not end the thread; the duplicate keeps the thread object usable for the
  // wait and the exit code.
  ASSERT_TRUE(CloseHandle(original));

  ASSERT_TRUE(SetEvent(go.get()));
  ASSERT_EQ(WaitForSingleObject(duplicate.get(), kBound), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(duplicate.get(), &code));
  EXPECT_EQ(code, GetParam().code);
  // Signaled for good: a second wait returns at once.
  EXPECT_EQ(WaitForSingleObject(duplicate.get(), 0), WAIT_OBJECT_0);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadEndTest,
                         ::testing::Values(ThreadEndCase{"Return", false, 42}, ThreadEndCase{"ExitThread", true, 7}),
                         [](const ::testing::TestParamInfo<ThreadEndCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  LONG ran = 0;
  // The thread exists but starts with a suspend count of 1, so its body cannot run yet.
  TestThread t([&] { InterlockedExchange(&ran, 1); }, CREATE_SUSPENDED);
  ASSERT_NE(t.handle(), static_cast<HANDLE>(NULL));
  // The wait also gives a thread that was wrongly started 100 ms to show itself.
  EXPECT_EQ(WaitForSingleObject(t.handle(), 100), static_cast<DWORD>(WAIT_TIMEOUT));
  // Exchanging 0 for 0 changes nothing and returns the present value, so this is an atomic read.
  EXPECT_EQ(InterlockedCompareExchange(&ran, 0, 0), 0);
  // ResumeThread returns the count before the call: 1 means that this call let the thread go.
  EXPECT_EQ(ResumeThread(t.handle()), 1u);
  ASSERT_TRUE(t.Join());
  EXPECT_EQ(InterlockedCompareExchange(&ran, 0, 0), 1);
}

TEST(Threads, IdsAreDistinctPerThreadAndMatchCreateThread) {
  DWORD seen = 0;
  DWORD seenProcess = 0;
  TestThread t([&] {
    seen = GetCurrentThreadId();
    seenProcess = GetCurrentProcessId();
  });
  // The thread writes both values without a lock, so they are read only after it has ended.
  ASSERT_TRUE(t.Join());
  EXPECT_EQ(seen, t.id());
  EXPECT_NE(seen, GetCurrentThreadId());
  EXPECT_EQ(seenProcess, GetCurrentProcessId());
}

TEST(Threads, PseudoHandleOfTheCurrentThreadDuplicatesIntoARealOne) {
  HANDLE real = NULL;
  TestThread t([&] {
    // GetCurrentThread() gives a constant that means "the calling thread" wherever it is used. The
    // duplicate must be made on the thread itself to name that thread elsewhere.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  });
  ASSERT_TRUE(t.Join());
  Handle owned(real);
  ASSERT_NE(real, static_cast<HANDLE>(NULL));
  EXPECT_NE(real, GetCurrentThread());
  // The thread has already ended, so a handle that truly names it is signaled. One that meant the
  // current thread would time out.
  EXPECT_EQ(WaitForSingleObject(real, kBound), WAIT_OBJECT_0);
}

TEST(Threads, PriorityIsKeptPerThreadAndUnknownLevelsAreRefused) {
  // Created suspended, the thread cannot end while its priority is being changed and read.
  TestThread t([] {}, CREATE_SUSPENDED);
  ASSERT_NE(t.handle(), static_cast<HANDLE>(NULL));
  EXPECT_EQ(GetThreadPriority(t.handle()), THREAD_PRIORITY_NORMAL);
  for (int level : {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL}) {
    EXPECT_TRUE(SetThreadPriority(t.handle(), level)) << level;
    EXPECT_EQ(GetThreadPriority(t.handle()), level);
  }
  SetLastError(0);
  // 5 lies between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL (15) and is no
  // level of a normal process.
  EXPECT_FALSE(SetThreadPriority(t.handle(), 5));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetThreadPriority(t.handle()), THREAD_PRIORITY_BELOW_NORMAL);  // the refused level changed nothing
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);  // and this thread's is its own
  // The thread must be resumed before Join, or it would never end.
  EXPECT_EQ(ResumeThread(t.handle()), 1u);
  ASSERT_TRUE(t.Join());
}

TEST(Handles, DuplicateWithCloseSourceHandsOverTheSameObject) {
  HANDLE source = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(source, static_cast<HANDLE>(NULL));
  HANDLE other = NULL;
  // A second handle to the event, made before the source is closed, serves as the witness that the
  // copy names the same object.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &other, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  Handle keep(other);
  HANDLE copy = NULL;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  // The source is gone (Windows may even hand its value out again as the
  // copy); the copy names the same event.
  Handle owned(copy);
  ASSERT_NE(copy, static_cast<HANDLE>(NULL));
  EXPECT_EQ(WaitForSingleObject(copy, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Set through one handle and seen through the other: this proves that both name one event.
  EXPECT_TRUE(SetEvent(copy));
  EXPECT_EQ(WaitForSingleObject(keep.get(), 0), WAIT_OBJECT_0);
}

TEST(LastError, IsKeptPerThread) {
  SetLastError(1234);
  DWORD other = 0;
  TestThread t([&] {
    SetLastError(99);
    other = GetLastError();
  });
  ASSERT_TRUE(t.Join());
  EXPECT_EQ(other, 99u);
  // The other thread's 99 did not replace the value set here before it started.
  EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
