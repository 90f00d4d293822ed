// WaitForKeylockChange ends with the service: a wait in progress when
// another thread closes the service returns OPOS_E_CLOSED (and so does its
// ResultCode), as it does when the service is opened again without Close; a
// wait begun on a closed service returns it at once, and a
// service opened again waits as before.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"

using namespace keylock_test;

namespace {


// One wait on a thread of its own: its result and the ResultCode it saw
// right after, on that thread.
class WaitOnAThread {
 public:
  WaitOnAThread(CKeylock& k, LONG position, LONG timeout)
      : m_Thread([this, &k, position, timeout] {
          m_Result = k.WaitForKeylockChange(position, timeout);
          m_ResultCode = k.GetPropertyNumber(PIDX_ResultCode);
          m_Done = true;
        }) {}
  ~WaitOnAThread() {
    if (m_Thread.joinable()) m_Thread.join();
  }
  bool Done() const { return m_Done.load(); }
  LONG Result() const { return m_Result.load(); }
  LONG ResultCode() const { return m_ResultCode.load(); }

 private:
  std::atomic<bool> m_Done{false};
  std::atomic<LONG> m_Result{-1};
  std::atomic<LONG> m_ResultCode{-1};
  std::thread m_Thread;
};

class WaitsEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TurnKey(KEY_NORMAL));
    KeylockProbe(*k).SetPollPeriod(kTestPollMs);
    ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
    k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  }
  TestCO co;
  KeylockPtr k{new CKeylock};
};

// How the open period ends: Close on another thread or on the service's own
// thread, or a second OpenService without Close, which ends it as Close does.
enum class PeriodEnd { CloseElsewhere, CloseHere, OpenAgain };

struct InProgressCase {
  const char* name;
  LONG position;
  LONG timeout;
  PeriodEnd end;
};
std::ostream& operator<<(std::ostream& os, const InProgressCase& c) { return os << c.name; }

class WaitInProgress : public WaitsEnd, public ::testing::WithParamInterface<InProgressCase> {};

// Two waits that nothing would end but a turn: "wait for the supervisor key"
// and "wait for any change", without a limit or with a long one.
TEST_P(WaitInProgress, EndsWithClosedWhenTheServiceCloses) {
  const InProgressCase& c = GetParam();
  WaitOnAThread first(*k, c.position, c.timeout);
  WaitOnAThread second(*k, LOCK_KP_ANY, c.timeout);
  PumpFor(kQuiet);  // both are well into their steps
  ASSERT_FALSE(first.Done());
  ASSERT_FALSE(second.Done());
  switch (c.end) {
    case PeriodEnd::CloseElsewhere:
      std::thread([&] { EXPECT_EQ(OPOS_SUCCESS, k->Close()); }).join();
      break;
    case PeriodEnd::CloseHere:
      EXPECT_EQ(OPOS_SUCCESS, k->Close());
      break;
    case PeriodEnd::OpenAgain:
      EXPECT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
      break;
  }
  ASSERT_TRUE(PumpUntil([&] { return first.Done() && second.Done(); }, kBound)) << "a wait outlived the service";
  EXPECT_EQ(OPOS_E_CLOSED, first.Result());
  EXPECT_EQ(OPOS_E_CLOSED, second.Result());
  // The open that follows records its own result, which may come last.
  if (c.end == PeriodEnd::OpenAgain) return;
  EXPECT_EQ(OPOS_E_CLOSED, first.ResultCode());
  EXPECT_EQ(OPOS_E_CLOSED, second.ResultCode());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitInProgress,
    ::testing::Values(InProgressCase{"SupervisorForeverClosedElsewhere", LOCK_KP_SUPR, -1, PeriodEnd::CloseElsewhere},
                      InProgressCase{"SupervisorForAMinuteClosedElsewhere", LOCK_KP_SUPR, 60000,
                                     PeriodEnd::CloseElsewhere},
                      InProgressCase{"LockForeverClosedOnItsOwnThread", LOCK_KP_LOCK, -1, PeriodEnd::CloseHere},
                      InProgressCase{"SupervisorForAMinuteOpenedAgain", LOCK_KP_SUPR, 60000, PeriodEnd::OpenAgain}),
    [](const ::testing::TestParamInfo<InProgressCase>& info) { return std::string(info.param.name); });

// Close on another thread while the control object is inside SOStatusUpdate
// on the service's thread, doing one of the things that wait there: nothing
// it does inside the callback may keep Close waiting for the delivery, and
// the callback's own call must end as it would outside.
enum class Inside { WaitForKeylockChange, PumpUntilClosed, Freeze, Close };

struct InsideCase {
  const char* name;
  Inside action;
};
std::ostream& operator<<(std::ostream& os, const InsideCase& c) { return os << c.name; }

class CloseDuringACallback : public WaitsEnd, public ::testing::WithParamInterface<InsideCase> {};

TEST_P(CloseDuringACallback, EndsWhatTheCallbackWaitsFor) {
  const InsideCase& c = GetParam();
  KeylockProbe probe(*k);
  HANDLE inside = CreateEventA(NULL, TRUE, FALSE, NULL);
  std::atomic<LONG> answer{-1};
  std::atomic<bool> closeDone{false};
  // Bounded on its own: Close's view of the delivery must not decide it.
  auto untilClosing = [&] { return WaitUntil([&] { return probe.TransitionElsewhere(); }, kBound); };
  co.m_OnStatusUpdate = [&](LONG) {
    SetEvent(inside);
    switch (c.action) {
      case Inside::WaitForKeylockChange:
        // Begun before Close; its own bound is far beyond Close's.
        answer = k->WaitForKeylockChange(LOCK_KP_SUPR, 8000);
        break;
      case Inside::PumpUntilClosed:
        answer = PumpUntil([&] { return k->GetPropertyNumber(PIDX_State) == OPOS_S_CLOSED; }, kBound) ? 1 : 0;
        break;
      case Inside::Freeze:
        if (!untilClosing()) break;
        k->SetPropertyNumber(PIDX_FreezeEvents, 1);
        k->COFreezeEvents(TRUE);
        answer = k->GetPropertyNumber(PIDX_FreezeEvents);
        break;
      case Inside::Close:
        if (!untilClosing()) break;
        answer = k->Close();
        break;
    }
  };
  std::thread closer([&] {
    if (WaitForSingleObject(inside, kBound) == WAIT_OBJECT_0) {
      Sleep(200);  // the callback is well into what it does
      EXPECT_EQ(OPOS_SUCCESS, k->Close());
    }
    closeDone = true;
  });
  std::atomic<int> deleted{0};
  k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, LOCK_KP_NORM));
  const bool ended = PumpUntil([&] { return closeDone.load() && answer.load() != -1; }, 3 * kBound);
  closer.join();
  CloseHandle(inside);
  ASSERT_TRUE(ended) << "the callback or Close did not end";
  EXPECT_EQ(1u, co.StatusCount());
  const LONG expected[] = {OPOS_E_CLOSED, 1, 1, OPOS_SUCCESS};
  EXPECT_EQ(expected[static_cast<int>(c.action)], answer.load());
  EXPECT_EQ(OPOS_S_CLOSED, k->GetPropertyNumber(PIDX_State));
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseDuringACallback,
                         ::testing::Values(InsideCase{"AWaitForTheKey", Inside::WaitForKeylockChange},
                                           InsideCase{"AMessageLoop", Inside::PumpUntilClosed},
                                           InsideCase{"BothFreezes", Inside::Freeze},
                                           InsideCase{"AnotherClose", Inside::Close}),
                         [](const ::testing::TestParamInfo<InsideCase>& info) {
                           return std::string(info.param.name);
                         });

// Closed, with the device still enabled (Close keeps DeviceEnabled): a wait
// without a limit returns at once.
TEST_F(WaitsEnd, AWaitBegunOnAClosedServiceReturnsClosedAtOnce) {
  ASSERT_EQ(OPOS_SUCCESS, k->Close());
  ASSERT_EQ(1, k->GetPropertyNumber(PIDX_DeviceEnabled));
  WaitOnAThread wait(*k, LOCK_KP_SUPR, -1);
  ASSERT_TRUE(WaitUntil([&] { return wait.Done(); }, 2000)) << "the wait did not return at once";
  EXPECT_EQ(OPOS_E_CLOSED, wait.Result());
  EXPECT_EQ(OPOS_E_CLOSED, wait.ResultCode());
  // A disabled device is reported first, as before.
  k->SetPropertyNumber(PIDX_DeviceEnabled, 0);
  EXPECT_EQ(OPOS_E_DISABLED, k->WaitForKeylockChange(LOCK_KP_SUPR, -1));
}

// Opened again, the service waits as it did: for a turn, or until its time
// is up.
TEST_F(WaitsEnd, AServiceOpenedAgainWaitsAsBefore) {
  ASSERT_EQ(OPOS_SUCCESS, k->Close());
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  EXPECT_EQ(OPOS_E_TIMEOUT, k->WaitForKeylockChange(LOCK_KP_SUPR, 1));
  WaitOnAThread wait(*k, LOCK_KP_SUPR, -1);
  PumpFor(100);
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  ASSERT_TRUE(PumpUntil([&] { return wait.Done(); }, kBound));
  EXPECT_EQ(OPOS_SUCCESS, wait.Result());
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  TurnKey(KEY_NORMAL);
}

}  // namespace
