// SuspendThread and ResumeThread on a thread that waits, as Windows defines
// them: the count, and a wait that does not return while its thread is
// suspended, even once its object is signaled. Tests use this to hold a
// thread of the service object where it waits.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "kernel_test_support.h"

namespace {

using conformance::Handle;
using conformance::kBound;
using conformance::TestThread;

// A thread that waits for `go` and then reports the wait's result.
struct Waiter {
  Handle go{CreateEventA(NULL, TRUE, FALSE, NULL)};
  Handle waiting{CreateEventA(NULL, TRUE, FALSE, NULL)};
  std::atomic<DWORD> result{0xFFFFFFF0u};  // not yet returned
  TestThread thread{[this] {
    SetEvent(waiting.get());
    result = WaitForSingleObject(go.get(), INFINITE);
  }};
  bool Returned() const { return result.load() != 0xFFFFFFF0u; }
  // Into its wait: it said so, and a moment has passed for it to block.
  bool InItsWait() {
    if (WaitForSingleObject(waiting.get(), kBound) != WAIT_OBJECT_0) return false;
    Sleep(100);
    return !Returned();
  }
};

TEST(SuspendThread, AWaitDoesNotReturnWhileItsThreadIsSuspended) {
  Waiter w;
  ASSERT_TRUE(w.InItsWait());
  EXPECT_EQ(SuspendThread(w.thread.handle()), 0u);
  ASSERT_TRUE(SetEvent(w.go.get()));
  Sleep(300);
  EXPECT_FALSE(w.Returned()) << "the wait returned on a suspended thread";
  EXPECT_EQ(ResumeThread(w.thread.handle()), 1u);
  ASSERT_TRUE(w.thread.Join());
  EXPECT_EQ(w.result.load(), static_cast<DWORD>(WAIT_OBJECT_0));
}

// Each SuspendThread adds one; the thread goes on only when ResumeThread has
// taken the count back to 0.
TEST(SuspendThread, TheCountMustComeBackToZero) {
  Waiter w;
  ASSERT_TRUE(w.InItsWait());
  EXPECT_EQ(SuspendThread(w.thread.handle()), 0u);
  EXPECT_EQ(SuspendThread(w.thread.handle()), 1u);
  ASSERT_TRUE(SetEvent(w.go.get()));
  EXPECT_EQ(ResumeThread(w.thread.handle()), 2u);
  Sleep(300);
  EXPECT_FALSE(w.Returned()) << "one resume of two let the thread go";
  EXPECT_EQ(ResumeThread(w.thread.handle()), 1u);
  ASSERT_TRUE(w.thread.Join());
  EXPECT_EQ(ResumeThread(w.thread.handle()), 0u) << "a thread that is not suspended";
}

TEST(SuspendThread, AHandleThatIsNoThreadFails) {
  Handle event(CreateEventA(NULL, TRUE, FALSE, NULL));
  EXPECT_EQ(SuspendThread(event.get()), static_cast<DWORD>(-1));
  EXPECT_EQ(ResumeThread(event.get()), static_cast<DWORD>(-1));
}

}  // namespace
