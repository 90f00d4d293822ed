// Delivery through the event thread and the freeze gates of an open
// service; a control object that calls back into the service object from
// inside a status update; a service object released on another thread.
// Records are injected with DoQueueEvents, as the poller hands them on.
#include <gtest/gtest.h>

#include <ostream>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"
#include "events/EventInterface.h"
#include "service/Keylock.h"

using namespace keylock_test;

namespace {


class DeliveryTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co)); }
  void Queue(LONG number) { k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, number)); }
  bool Arrived(size_t n) {
    return PumpUntil([&] { return co.StatusCount() >= n; }, kBound);
  }
  TestCO co;
  std::unique_ptr<CKeylock> k = std::make_unique<CKeylock>();
  std::atomic<int> deleted{0};
};

TEST_F(DeliveryTest, RecordsArriveInOrderOnTheOpeningThreadAndAreDeleted) {
  for (LONG n = 1; n <= 20; ++n) Queue(n);
  ASSERT_TRUE(Arrived(20));
  PumpFor(kQuiet);
  std::vector<LONG> expected;
  for (LONG n = 1; n <= 20; ++n) expected.push_back(n);
  EXPECT_EQ(expected, co.StatusUpdates());
  for (DWORD id : co.StatusThreads()) EXPECT_EQ(GetCurrentThreadId(), id);
  EXPECT_EQ(20, deleted.load());
}

TEST_F(DeliveryTest, NothingArrivesWhileTheThreadDoesNotDispatch) {
  Queue(1);
  Sleep(300);  // the event thread may run; the window's thread does not pump
  EXPECT_EQ(0u, co.StatusCount());
  ASSERT_TRUE(Arrived(1));
}

struct FreezeCase {
  const char* name;
  bool so;  // FreezeEvents property
  bool co;  // COFreezeEvents
};
std::ostream& operator<<(std::ostream& os, const FreezeCase& c) { return os << c.name; }

class FreezeTest : public DeliveryTest, public ::testing::WithParamInterface<FreezeCase> {
 protected:
  void Freeze(bool which_so, bool on) {
    if (which_so)
      k->SetPropertyNumber(PIDX_FreezeEvents, on ? 1 : 0);
    else
      k->COFreezeEvents(on ? TRUE : FALSE);
  }
};

TEST_P(FreezeTest, FrozenRecordsWaitUntilEveryFreezeIsLiftedThenDrainInOrder) {
  const FreezeCase& c = GetParam();
  if (c.so) Freeze(true, true);
  if (c.co) Freeze(false, true);
  for (LONG n = 1; n <= 5; ++n) Queue(n);
  PumpFor(kQuiet);
  EXPECT_EQ(0u, co.StatusCount());
  if (c.so && c.co) {
    Freeze(true, false);  // lifting one of two releases nothing
    PumpFor(kQuiet);
    EXPECT_EQ(0u, co.StatusCount());
    Freeze(false, false);
  } else {
    Freeze(c.so, false);
  }
  ASSERT_TRUE(Arrived(5));
  EXPECT_EQ((std::vector<LONG>{1, 2, 3, 4, 5}), co.StatusUpdates());
}

INSTANTIATE_TEST_SUITE_P(Cases, FreezeTest,
                         ::testing::Values(FreezeCase{"Property", true, false}, FreezeCase{"ControlObject", false, true},
                                           FreezeCase{"Both", true, true}),
                         [](const ::testing::TestParamInfo<FreezeCase>& info) { return std::string(info.param.name); });

TEST_F(DeliveryTest, AFailingControlObjectDoesNotStopDelivery) {
  co.m_InvokeResult = DISP_E_EXCEPTION;
  for (LONG n = 1; n <= 3; ++n) Queue(n);
  ASSERT_TRUE(Arrived(3));
  EXPECT_EQ((std::vector<LONG>{1, 2, 3}), co.StatusUpdates());
  EXPECT_EQ(3, deleted.load());
}

// What a control object may do from inside a status update: call back into
// the service object, dispatch messages, close it, let go of it, open it
// again. Each case queues records 1..queued; the action runs inside the
// delivery of record `at`; `held` is what has arrived once things settle, and
// `afterwards`, run next, lets the rest go to give `delivered`.
struct InsideCase {
  const char* name;
  LONG queued;
  LONG at;
  std::function<void(DeliveryTest&)> inside;
  std::vector<LONG> held;
  std::function<void(DeliveryTest&)> afterwards;  // may be empty
  std::vector<LONG> delivered;
  int deleted;       // records deleted in the end
  bool windowGone;   // the window went once the delivery unwound
};
std::ostream& operator<<(std::ostream& os, const InsideCase& c) { return os << c.name; }

class InsideADelivery : public DeliveryTest, public ::testing::WithParamInterface<InsideCase> {};

TEST_P(InsideADelivery, EveryRecordGoesOutOnceOrIsDeleted) {
  const InsideCase& c = GetParam();
  co.m_OnStatusUpdate = [&](LONG n) {
    if (n == c.at) c.inside(*this);
  };
  for (LONG n = 1; n <= c.queued; ++n) Queue(n);
  ASSERT_TRUE(Arrived(c.held.size()));
  PumpFor(kQuiet);
  EXPECT_EQ(c.held, co.StatusUpdates());
  if (c.afterwards) {
    c.afterwards(*this);
    ASSERT_TRUE(Arrived(c.delivered.size()));
    PumpFor(kQuiet);
  }
  EXPECT_EQ(c.delivered, co.StatusUpdates());
  EXPECT_EQ(c.deleted, deleted.load());
  if (c.windowGone) {
    EXPECT_EQ(1, g_bWindowDestroying.load());
    if (k) {
      EXPECT_EQ(OPOS_S_CLOSED, k->GetPropertyNumber(PIDX_State));
      EXPECT_EQ(nullptr, KeylockProbe(*k).Window());
    }
  }
  EXPECT_EQ(0, co.AddRefs());
  EXPECT_EQ(0, co.Releases());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InsideADelivery,
    ::testing::Values(
        // A freeze started inside a delivery holds back the next record.
        InsideCase{"ControlObjectFreeze", 3, 1, [](DeliveryTest& t) { t.k->COFreezeEvents(TRUE); }, {1},
                   [](DeliveryTest& t) { t.k->COFreezeEvents(FALSE); }, {1, 2, 3}, 3, false},
        InsideCase{"FreezeAndDisableThroughProperties", 3, 1,
                   [](DeliveryTest& t) {
                     t.k->SetPropertyNumber(PIDX_FreezeEvents, 1);
                     t.k->SetPropertyNumber(PIDX_DeviceEnabled, 0);
                   },
                   {1}, [](DeliveryTest& t) { t.k->SetPropertyNumber(PIDX_FreezeEvents, 0); }, {1, 2, 3}, 3, false},
        // Records that arrive while the control object dispatches messages
        // inside its handler queue; they do not nest.
        InsideCase{"PumpWhileMoreArrive", 1, 1,
                   [](DeliveryTest& t) {
                     for (LONG m = 2; m <= 4; ++m) t.Queue(m);
                     PumpFor(100);
                   },
                   {1, 2, 3, 4}, nullptr, {1, 2, 3, 4}, 4, false},
        // The window goes once the delivery unwound, with the records left.
        InsideCase{"Close", 4, 2, [](DeliveryTest& t) { EXPECT_EQ(OPOS_SUCCESS, t.k->Close()); }, {1, 2}, nullptr,
                   {1, 2}, 4, true},
        // The control object lets go of the service object at once.
        InsideCase{"CloseAndRelease", 3, 1,
                   [](DeliveryTest& t) {
                     t.k->Close();
                     t.k.reset();
                   },
                   {1}, nullptr, {1}, 3, true},
        InsideCase{"CloseAndReopen", 2, 1,
                   [](DeliveryTest& t) {
                     t.k->Close();
                     EXPECT_EQ(OPOS_SUCCESS, t.k->OpenService("Keylock", "Keylock", &t.co));
                     t.Queue(5);
                   },
                   {1, 5}, nullptr, {1, 5}, 3, false}),
    [](const ::testing::TestParamInfo<InsideCase>& info) { return std::string(info.param.name); });

// The control object's thread opens the service and keeps dispatching; the
// last reference goes on another thread, as a "Both" object allows.
TEST(ForeignRelease, CloseOnAnotherThreadLetsTheWindowGoOnItsOwnThread) {
  TestCO co;
  std::atomic<int> deleted{0};
  std::atomic<CKeylock*> shared{nullptr};
  std::atomic<bool> released{false};
  std::atomic<bool> windowGone{false};
  std::atomic<DWORD> coThread{0};
  co.m_OnStatusUpdate = [&](LONG n) {
    // A delivery in flight when the other thread starts to close.
    if (n == 3) Sleep(200);
  };
  std::thread owner([&] {
    coThread = GetCurrentThreadId();
    auto* k = new CKeylock;
    if (k->OpenService("Keylock", "Keylock", &co) != OPOS_SUCCESS) return;
    shared = k;
    PumpUntil([&] { return released.load() && g_bWindowDestroying.load() == 1; }, 20000);
    windowGone = g_bWindowDestroying.load() == 1;
  });
  ASSERT_TRUE(PumpUntil([&] { return shared.load() != nullptr; }, kBound));
  CKeylock* k = shared.load();
  for (LONG n = 1; n <= 5; ++n) k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, n));
  ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() >= 3; }, kBound));
  delete k;  // the destructor closes, on this thread
  released = true;
  owner.join();
  EXPECT_TRUE(windowGone.load());
  EXPECT_EQ(5, deleted.load());
  const std::vector<LONG> got = co.StatusUpdates();
  ASSERT_GE(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(static_cast<LONG>(i + 1), got[i]);
  for (DWORD id : co.StatusThreads()) EXPECT_EQ(coThread.load(), id);
  EXPECT_EQ(0, co.AddRefs());
  EXPECT_EQ(0, co.Releases());
}

}  // namespace

namespace {

// The thread that opened the service ends without closing it; the object is
// released later on another thread.
TEST(ForeignRelease, TheOpeningThreadEndedBeforeTheRelease) {
  TestCO co;
  std::atomic<int> deleted{0};
  CKeylock* k = nullptr;
  std::thread owner([&] {
    k = new CKeylock;
    if (k->OpenService("Keylock", "Keylock", &co) != OPOS_SUCCESS) return;
    k->COFreezeEvents(TRUE);
    for (LONG n = 1; n <= 3; ++n) k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, n));
    PumpFor(100);  // the records reach the window's queue
  });
  owner.join();
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(OPOS_S_IDLE, k->GetPropertyNumber(PIDX_State));
  delete k;
  EXPECT_EQ(3, deleted.load());
  EXPECT_TRUE(co.StatusUpdates().empty());
}

// A handle the event thread waits on that cannot be waited on (its creation
// failed) can never be signaled, and every pass would fail at once: the
// event thread must end rather than spin. A gate fails the wait for all
// three; fire complete fails the wait for a delivery, with a window whose
// queue shows a record (nobody dispatches its messages here, so it stays so).
// m_Terminating stays 0 throughout, so only the failed wait can end the
// thread; the stop is asked for afterwards only to end a spinning thread.
struct UnwaitableCase {
  const char* name;
  bool gate;  // else fire complete
};
std::ostream& operator<<(std::ostream& os, const UnwaitableCase& c) { return os << c.name; }

class EventThreadEnds : public ::testing::TestWithParam<UnwaitableCase> {};

TEST_P(EventThreadEnds, WhenAHandleItWaitsOnCannotBeWaitedOn) {
  const UnwaitableCase& c = GetParam();
  CKeylock k;
  KeylockProbe probe(k);
  ASSERT_TRUE(probe.CreateGates());
  probe.SetGate(Gate::EventsPending, true);
  if (c.gate) {
    probe.DropGate(Gate::EventsPending);
  } else {
    CEventInterface* wnd = probe.CreateWindowHere();
    ASSERT_NE(nullptr, wnd);
    EventWindowProbe(wnd).DropFireComplete();
    EventWindowProbe(wnd).SetQueueEmptyFlag(false);
  }
  HANDLE hEnded = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(static_cast<HANDLE>(NULL), hEnded);
  std::thread eventThread([&] {
    k.DoEventThread();
    SetEvent(hEnded);
  });
  const DWORD waited = WaitForSingleObject(hEnded, kBound);
  probe.RequestStop();
  eventThread.join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited);
  if (!c.gate) EventWindowProbe(probe.Window()).SetQueueEmptyFlag(true);
  CloseHandle(hEnded);
  // The service object's teardown takes the window and the gates.
}

INSTANTIATE_TEST_SUITE_P(Cases, EventThreadEnds,
                         ::testing::Values(UnwaitableCase{"EventsPendingGate", true},
                                           UnwaitableCase{"FireComplete", false}),
                         [](const ::testing::TestParamInfo<UnwaitableCase>& info) {
                           return std::string(info.param.name);
                         });

// A FIRE_EVENT_TO_CO that cannot be posted (the window's queue is full, or
// its thread has gone) is never answered, so fire complete never comes. The
// event thread must not wait for it for good: once a window that can take
// the command is there, the records queued in it go out.
TEST(EventThread, AFireThatCannotBePostedIsTriedAgain) {
  TestCO co;
  std::atomic<int> deleted{0};
  CKeylock k;
  KeylockProbe probe(k);
  ASSERT_EQ(OPOS_SUCCESS, k.BindCOCallbacks(&co));
  ASSERT_TRUE(probe.CreateGates());
  probe.SetGate(Gate::EventsPending, true);
  // A window whose thread has ended, and took the window with it.
  CEventInterface* dead = nullptr;
  std::thread([&] {
    dead = new CEventInterface(&k);
    dead->CreateEventWindow();
  }).join();
  ASSERT_NE(nullptr, dead);
  ASSERT_FALSE(IsWindow(EventWindowProbe(dead).Handle()));
  EventWindowProbe(dead).SetQueueEmptyFlag(false);
  probe.AttachWindow(dead);
  std::thread eventThread([&] { k.DoEventThread(); });
  PumpFor(300);  // the event thread meets the window it cannot post to

  CEventInterface* live = probe.CreateWindowHere();
  ASSERT_NE(nullptr, live);
  PostMessageA(EventWindowProbe(live).Handle(), WM_COMMAND, ADD_EVENT_TO_QUEUE,
               reinterpret_cast<LPARAM>(new CountedRecord(deleted, STATUS_UPDATE_EVENT, 3)));
  const bool arrived = PumpUntil([&] { return co.StatusCount() == 1; }, kBound);

  // Ends the event thread wherever it waits.
  probe.RequestStop();
  probe.SetGate(Gate::EventsPending, true);
  EventWindowProbe(dead).SetFireComplete(true);
  EventWindowProbe(live).SetFireComplete(true);
  eventThread.join();
  EXPECT_TRUE(arrived) << "the event thread still waits for the window it could not post to";
  EXPECT_EQ(std::vector<LONG>{3}, co.StatusUpdates());
  delete dead;
  // The service object's teardown takes the live window and the gates.
  probe.UnbindControlObject();
  EXPECT_EQ(1, deleted.load());
}

}  // namespace
