// The event thread against Close: Close waits for it a bounded time (5000 ms
// as shipped; the held cases shorten it through the probe). A thread held
// past that wait (here: suspended where it waits, as a thread
// that the system does not schedule for that long) goes on afterwards, when
// the window, the gates and even the service object may be gone: it must
// find only what is still valid, and end by itself. And a thread that is not
// held ends inside Close's wait however close Close follows a delivery.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "events/EventInterface.h"
#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"

using namespace keylock_test;

namespace {


// A handle of the service's event thread of the test's own, which stays
// valid after Close has closed the service's.
HANDLE OwnHandleOfTheEventThread(CKeylock& k) {
  HANDLE copy = NULL;
  const HANDLE thread = KeylockProbe(k).EventThread();
  if (thread == NULL ||
      !DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return NULL;
  return copy;
}

size_t Index(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

enum class HeldIn { GateWait, FireCompleteWait };
struct HeldCase {
  const char* name;
  HeldIn where;
};
std::ostream& operator<<(std::ostream& os, const HeldCase& c) { return os << c.name; }

class EventThreadHeldPastClose : public ::testing::TestWithParam<HeldCase> {};

TEST_P(EventThreadHeldPastClose, GoesOnSafelyAfterTheObjectIsGoneAndEnds) {
  const HeldCase& c = GetParam();
  TraceCapture trace(true);
  TestCO co;
  std::atomic<int> deleted{0};
  KeylockPtr k(new CKeylock);
  // Close waits out its bound for the held thread: a short one.
  KeylockProbe(*k).SetCloseBound(kTestCloseBoundMs);
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  const HANDLE thread = OwnHandleOfTheEventThread(*k);
  ASSERT_NE(static_cast<HANDLE>(NULL), thread);
  ASSERT_TRUE(WaitUntil([&] { return trace.Has(": DoEventThread entered"); }, kBound));

  CEventInterface* window = KeylockProbe(*k).Window();
  ASSERT_NE(nullptr, window);
  if (c.where == HeldIn::FireCompleteWait) {
    // Queued on the window's thread (this one), which then dispatches
    // nothing: the event thread asks for the delivery and waits for it.
    window->AddEventToQueue(new CountedRecord(deleted, STATUS_UPDATE_EVENT, LOCK_KP_SUPR));
    ASSERT_TRUE(WaitUntil(
        [&] {
          MSG msg;
          return PeekMessageA(&msg, EventWindowProbe(window).Handle(), WM_COMMAND, WM_COMMAND, PM_NOREMOVE) &&
                 msg.wParam == FIRE_EVENT_TO_CO;
        },
        kBound));
  }
  Sleep(100);  // the thread is in its wait by now
  ASSERT_EQ(0u, SuspendThread(thread));

  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 0)) << "the thread was not held";
  EXPECT_EQ(OPOS_S_CLOSED, k->GetPropertyNumber(PIDX_State));
  k.reset();  // the object, its window, its gates and its log stream go
  EXPECT_EQ(c.where == HeldIn::FireCompleteWait ? 1 : 0, deleted.load());

  EXPECT_EQ(1u, ResumeThread(thread));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread, kBound)) << "the thread did not end";
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(0u, code);
  CloseHandle(thread);

  // It wrote its last lines after the object's last one, and delivered nothing.
  const std::vector<std::string> lines = trace.Lines();
  const size_t gone = Index(lines, ": Destructor called");
  const size_t ended = Index(lines, ": DoEventThread() returning");
  ASSERT_LT(ended, lines.size());
  EXPECT_LT(gone, ended);
  EXPECT_TRUE(co.StatusUpdates().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, EventThreadHeldPastClose,
                         ::testing::Values(HeldCase{"InTheGateWait", HeldIn::GateWait},
                                           HeldCase{"InTheWaitForADelivery", HeldIn::FireCompleteWait}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// A Close right after a delivery, with the event thread between its pass and
// its next wait: the thread ends inside Close's wait, not once the bound is up.
TEST(EventThreadLifetime, CloseRightAfterADeliveryEndsTheThreadInsideItsWait) {
  for (int round = 0; round < 30; ++round) {
    TestCO co;
    std::atomic<int> deleted{0};
    auto k = std::make_unique<CKeylock>();
    ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
    const HANDLE thread = OwnHandleOfTheEventThread(*k);
    ASSERT_NE(static_cast<HANDLE>(NULL), thread);
    k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, LOCK_KP_LOCK));
    ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() == 1; }, kBound));
    EXPECT_EQ(OPOS_SUCCESS, k->Close());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread, 0))
        << "round " << round << ": Close returned before the event thread ended";
    CloseHandle(thread);
  }
}

}  // namespace
