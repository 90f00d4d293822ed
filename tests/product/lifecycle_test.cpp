// OpenService, Close, the destructor and the fixed-outcome methods; what an
// open period leaves behind; the control object's reference count.
#include <gtest/gtest.h>

#include <ostream>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"
#include "events/EventInterface.h"
#include "service/Keylock.h"

using namespace keylock_test;

namespace {

// What shows that nothing of an open period is left: a record handed on is
// deleted at once (no window takes it), and a turn of the key is not
// followed (no poller reads it). The event thread's end shows in the trace.
void ExpectNothingRunning(CKeylock& k) {
  std::atomic<int> deleted{0};
  k.DoQueueEvents(new CountedRecord(deleted));
  EXPECT_EQ(1, deleted.load()) << "a window still takes records";
  GpdDevice device;
  if (!device.Present()) return;
  const KeyBackToNormal keyBack;
  KeylockProbe probe(k);
  const LONG before = probe.StoredKeyPosition();
  ASSERT_TRUE(device.SetKey(before == LOCK_KP_SUPR ? KEY_LOCK : KEY_SUPERVISOR));
  // More than one poll period of any service the cases open: a running
  // poller would have stored the turn.
  Sleep(kQuiet);
  EXPECT_EQ(before, probe.StoredKeyPosition()) << "a poller still follows the key";
}

// One row of the open test: which names the control object recognizes, whether it is passed at
// all, the code expected back, and the names the service should ask for, in order.
struct OpenCase {
  const char* name;
  bool knowsDirectIO;
  bool knowsStatusUpdate;
  bool passDispatch;
  LONG expected;
  std::vector<std::string> lookedUp;
};
std::ostream& operator<<(std::ostream& os, const OpenCase& c) { return os << c.name; }

class OpenServiceTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenServiceTest, BindsBothNamesOrFailsWith104AndLeavesNothingRunning) {
  const OpenCase& c = GetParam();
  TestCO co;
  co.m_KnowsDirectIO = c.knowsDirectIO;
  co.m_KnowsStatusUpdate = c.knowsStatusUpdate;
  TraceCapture trace(false);
  auto k = std::make_unique<CKeylock>();
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);  // a successful open disables the device
  KeylockProbe(*k).SetPollPeriod(kTestPollMs);
  EXPECT_EQ(c.expected, k->OpenService("Keylock", "Keylock", c.passDispatch ? &co : nullptr));
  EXPECT_EQ(c.expected, k->GetPropertyNumber(PIDX_ResultCode));
  std::vector<std::string> names;
  for (const TestCO::Lookup& l : co.Lookups()) {
    names.push_back(l.name);
    EXPECT_EQ(1u, l.count);
    EXPECT_EQ(static_cast<LCID>(0x800), l.lcid);
    EXPECT_TRUE(l.nullIid);
  }
  EXPECT_EQ(c.lookedUp, names);
  if (c.expected == OPOS_SUCCESS) {
    EXPECT_EQ(OPOS_S_IDLE, k->GetPropertyNumber(PIDX_State));
    EXPECT_EQ(0, k->GetPropertyNumber(PIDX_DeviceEnabled));
    EXPECT_FALSE(trace.Has(": DoEventThread() returning"));
    EXPECT_EQ(OPOS_SUCCESS, k->Close());
  } else {
    EXPECT_EQ(OPOS_S_CLOSED, k->GetPropertyNumber(PIDX_State));
    EXPECT_EQ(1, k->GetPropertyNumber(PIDX_DeviceEnabled));
    EXPECT_TRUE(trace.Has(": DoEventThread() returning")) << "the event thread still runs";
    ExpectNothingRunning(*k);
    EXPECT_EQ(static_cast<LPDISPATCH>(NULL), KeylockProbe(*k).BoundDispatch());
  }
  k.reset();
  EXPECT_EQ(0, co.AddRefs());
  EXPECT_EQ(0, co.Releases());
}

// The lookup lists show where each open stops. NoDirectIO ends after the first name,
// NoStatusUpdate fails on the second, and NoInterface passes a null dispatch, so the control
// object is never asked and its list stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenServiceTest,
    ::testing::Values(OpenCase{"BothNames", true, true, true, OPOS_SUCCESS, {"SODirectIO", "SOStatusUpdate"}},
                      OpenCase{"NoDirectIO", false, true, true, OPOS_E_NOSERVICE, {"SODirectIO"}},
                      OpenCase{"NoStatusUpdate", true, false, true, OPOS_E_NOSERVICE, {"SODirectIO", "SOStatusUpdate"}},
                      OpenCase{"NoInterface", true, true, false, OPOS_E_NOSERVICE, {}}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

class LifecycleTest : public ::testing::Test {
 protected:
  void Open() {
    KeylockProbe(*k).SetPollPeriod(kTestPollMs);
    ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  }
  TestCO co;
  std::unique_ptr<CKeylock> k = std::make_unique<CKeylock>();
  std::atomic<int> deleted{0};
};

TEST_F(LifecycleTest, CloseEndsTheOpenPeriodAndKeepsTheProperties) {
  Open();
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  ASSERT_EQ(1, k->GetPropertyNumber(PIDX_DeviceEnabled));
  // Plants a failure code, so the OPOS_SUCCESS read back below must have been written by Close and
  // is not left over from the open.
  k->SetResult(OPOS_E_ILLEGAL);
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  EXPECT_EQ(OPOS_S_CLOSED, k->GetPropertyNumber(PIDX_State));
  // The device stays marked as enabled after Close; it is the next successful open that sets it
  // back to 0.
  EXPECT_EQ(1, k->GetPropertyNumber(PIDX_DeviceEnabled));
  EXPECT_EQ(OPOS_SUCCESS, k->GetPropertyNumber(PIDX_ResultCode));
  EXPECT_EQ(1, g_bWindowDestroying.load());
  ExpectNothingRunning(*k);
}

TEST_F(LifecycleTest, CloseWithoutOpenTouchesNothingAndSucceeds) {
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  EXPECT_EQ(OPOS_S_CLOSED, k->GetPropertyNumber(PIDX_State));
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  EXPECT_EQ(OPOS_SUCCESS, k->GetPropertyNumber(PIDX_ResultCode));
}

// Five records are caught at two stages: 1 to 3 already in the window's queue, 4 and 5 still
// posted messages. Close has to find both kinds, and the freeze keeps the event thread from firing
// the queued ones first.
TEST_F(LifecycleTest, CloseWhileFrozenDeletesQueuedAndStillPostedRecordsWithoutFiringThem) {
  Open();
  k->COFreezeEvents(TRUE);
  for (LONG n = 1; n <= 3; ++n) k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, n));
  // Let the window take them into its queue.
  ASSERT_TRUE(PumpUntil([&] { return !EventWindowProbe(KeylockProbe(*k).Window()).QueueEmpty(); }, 5000));
  // The wait above ends with the first record in the queue; this gives the other two time to
  // arrive.
  PumpFor(50);
  // Nothing is pumped between these posts and Close, so the window has not yet taken these two
  // when Close begins.
  for (LONG n = 4; n <= 5; ++n) k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, n));
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  EXPECT_EQ(5, deleted.load());
  EXPECT_TRUE(co.StatusUpdates().empty());
  // A message that outlived the window would be handled here, and a second deletion would push the
  // count past 5.
  PumpFor(50);
  EXPECT_EQ(5, deleted.load());
}

TEST_F(LifecycleTest, RecordsQueuedAfterCloseAreDeleted) {
  Open();
  ASSERT_EQ(OPOS_SUCCESS, k->Close());
  k->DoQueueEvents(new CountedRecord(deleted));
  EXPECT_EQ(1, deleted.load());
}

// A window object whose window could not be created has no handle; a post
// to a NULL handle would land in the posting thread's own queue, where
// nothing ever takes the record over.
TEST(LifecycleNoWindow, RecordsForAWindowNeverCreatedAreDeleted) {
  CKeylock k;
  std::atomic<int> deleted{0};
  auto* wnd = new CEventInterface(&k);
  ASSERT_EQ(static_cast<HWND>(NULL), EventWindowProbe(wnd).Handle());
  // Marks the window as accepting, so that the missing handle alone is left as the reason to turn
  // the record away.
  EventWindowProbe(wnd).SetAccepting(1);
  KeylockProbe(k).AttachWindow(wnd);
  k.DoQueueEvents(new CountedRecord(deleted));
  EXPECT_EQ(1, deleted.load());
  MSG msg;
  // A NULL window handle makes PeekMessageA look at the calling thread's own messages, including
  // those posted to no window, which is where a post to a NULL handle ends up.
  EXPECT_FALSE(PeekMessageA(&msg, NULL, WM_COMMAND, WM_COMMAND, PM_REMOVE)) << "posted to this thread instead";
  // Detached before the delete, since k outlives the window object here and its destructor closes
  // whatever is still attached.
  KeylockProbe(k).DetachWindow();
  delete wnd;
}

// Closed on another thread than the one that made it, a window object that
// never got its window cannot be asked to destroy itself: nothing would
// answer, and the request would land in the closing thread's own queue.
TEST(LifecycleNoWindow, CloseOnAnotherThreadDeletesAWindowNeverCreated) {
  // Counts its own destruction. The destructor is virtual, so a delete through a CEventInterface
  // pointer is counted too.
  struct CountedWindow : CEventInterface {
    CountedWindow(CKeylock* pOwner, std::atomic<int>& deleted) : CEventInterface(pOwner), m_pDeleted(&deleted) {}
    ~CountedWindow() override { ++*m_pDeleted; }
    std::atomic<int>* m_pDeleted;
  };
  CKeylock k;
  std::atomic<int> deleted{0};
  CountedWindow* wnd = nullptr;
  // The join means the creating thread has already ended when Close runs, so no one is left there
  // to handle a request.
  std::thread([&] { wnd = new CountedWindow(&k, deleted); }).join();
  ASSERT_EQ(static_cast<HWND>(NULL), EventWindowProbe(wnd).Handle());
  KeylockProbe(k).AttachWindow(wnd);
  EXPECT_EQ(OPOS_SUCCESS, k.Close());
  EXPECT_EQ(1, deleted.load());
  EXPECT_EQ(nullptr, KeylockProbe(k).Window());
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, NULL, WM_EVENTWND_DESTROY_SELF, WM_EVENTWND_DESTROY_SELF, PM_REMOVE))
      << "the request went to the closing thread";
}

// What the documentation promises of a new object's timing: the poll period
// when the device entry sets none, and how long Close waits for the event
// thread before it gives up on it.
TEST(LifecycleTiming, ShippedPollPeriodAndCloseBound) {
  CKeylock k;
  EXPECT_EQ(500u, KeylockProbe(k).PollPeriod());
  EXPECT_EQ(5000u, KeylockProbe(k).CloseBound());
}

// Close waits a bounded time for the event thread. An event that is never
// signaled stands in for the handle of an event thread that does not end:
// Close waits out its bound (a short one here), then goes on with its
// remaining steps all the same.
TEST(LifecycleStuckEventThread, CloseGoesOnWhenTheEventThreadDoesNotEnd) {
  CKeylock k;
  KeylockProbe(k).SetCloseBound(kTestCloseBoundMs);
  HANDLE hNeverEnds = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE hStandIn = NULL;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hNeverEnds, GetCurrentProcess(), &hStandIn, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(KeylockProbe(k).PretendOpen(hStandIn));  // Close closes this copy
  HANDLE hClosed = CreateEventA(NULL, TRUE, FALSE, NULL);
  LONG rc = -1;
  ULONGLONG took = 0;
  std::thread closer([&] {
    const ULONGLONG start = GetTickCount64();
    rc = k.Close();
    took = GetTickCount64() - start;
    SetEvent(hClosed);
  });
  const DWORD waited = WaitForSingleObject(hClosed, 30000);
  // Frees a Close that waits without a bound, so the test fails instead of hanging.
  SetEvent(hNeverEnds);
  closer.join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited);
  // Not before the bound: one tick of the clock is the only slack.
  EXPECT_GE(took + 16, static_cast<ULONGLONG>(kTestCloseBoundMs)) << "Close gave up before its bound";
  EXPECT_EQ(OPOS_SUCCESS, rc);
  EXPECT_EQ(OPOS_S_CLOSED, k.GetPropertyNumber(PIDX_State));
  for (Gate g : {Gate::EventsPending, Gate::Freeze, Gate::COFreeze})
    EXPECT_FALSE(KeylockProbe(k).GateExists(g)) << "Close stopped before the gates";
  CloseHandle(hClosed);
  CloseHandle(hNeverEnds);
}

TEST(LifecycleReopen, SecondOpenReplacesTheFirstSet) {
  TraceCapture trace(true);
  TestCO co;
  std::atomic<int> deleted{0};
  auto k = std::make_unique<CKeylock>();
  KeylockProbe(*k).SetPollPeriod(kTestPollMs);
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  auto destroyed = [&] {
    int n = 0;
    for (const std::string& l : trace.Lines()) n += l == ": PostNcDestroy called!!!!!!!" ? 1 : 0;
    return n;
  };
  EXPECT_EQ(1, destroyed());  // the first window went
  EXPECT_EQ(0, g_bWindowDestroying.load());  // the second window is alive
  k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, 3));
  ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() >= 1; }, 5000));
  PumpFor(100);
  EXPECT_EQ(std::vector<LONG>{3}, co.StatusUpdates());
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  EXPECT_EQ(1, deleted.load());
  EXPECT_EQ(2, destroyed());
}

// What an object shows through its methods: every number property served,
// then the outcomes of the methods that look at the open period. Taken in
// this order, since the methods move ResultCode.
struct Outlook {
  std::vector<LONG> numbers;
  LONG checkHealth;
  std::string checkHealthText;
  LONG waitForAnyChange;
  bool operator==(const Outlook& o) const {
    return numbers == o.numbers && checkHealth == o.checkHealth && checkHealthText == o.checkHealthText &&
           waitForAnyChange == o.waitForAnyChange;
  }
};
std::ostream& operator<<(std::ostream& os, const Outlook& o) {
  os << "numbers";
  for (LONG n : o.numbers) os << ' ' << n;
  return os << ", CheckHealth " << o.checkHealth << " \"" << o.checkHealthText << "\", wait "
            << o.waitForAnyChange;
}

// Where ResultCode stands in Outlook::numbers.
constexpr size_t kResultCodeAt = 3;

Outlook LookAt(CKeylock& k) {
  Outlook o;
  for (LONG index : {PIDX_Claimed, PIDX_DeviceEnabled, PIDX_FreezeEvents, PIDX_ResultCode, PIDX_ResultCodeExtended,
                     PIDX_ServiceObjectVersion, PIDX_State, PIDX_BinaryConversion, PIDX_PowerNotify, PIDX_PowerState,
                     PIDX_CapPowerReporting, PIDXLock_KeyPosition, PIDXLock_PositionCount})
    o.numbers.push_back(k.GetPropertyNumber(index));
  o.checkHealth = k.CheckHealth(OPOS_CH_INTERNAL);
  o.checkHealthText = TakeBstr(k.GetPropertyString(PIDX_CheckHealthText));
  // Bounded: an open service would wait its two steps out and time out.
  o.waitForAnyChange = k.WaitForKeylockChange(LOCK_KP_ANY, 1000);
  return o;
}

// A second OpenService whose control object cannot be bound leaves the object
// as Close followed by that failed open would: closed, its waits ended, and
// nothing of either open period running.
TEST(LifecycleReopen, AFailedSecondOpenLeavesWhatCloseThenAFailedOpenLeaves) {
  ASSERT_TRUE(TurnKey(KEY_NORMAL));
  TestCO co;
  TestCO noStatusUpdate(true, false);
  auto replaced = std::make_unique<CKeylock>();
  auto closedFirst = std::make_unique<CKeylock>();
  for (CKeylock* k : {replaced.get(), closedFirst.get()}) {
    ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
    k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
    k->SetPropertyNumber(PIDX_FreezeEvents, 1);
  }
  // Would time out (112) if the failed open left it running.
  std::atomic<LONG> waited{-1};
  std::thread wait([&] { waited = replaced->WaitForKeylockChange(LOCK_KP_SUPR, 2000); });
  PumpFor(100);
  EXPECT_EQ(OPOS_E_NOSERVICE, replaced->OpenService("Keylock", "Keylock", &noStatusUpdate));
  ASSERT_EQ(OPOS_SUCCESS, closedFirst->Close());
  EXPECT_EQ(OPOS_E_NOSERVICE, closedFirst->OpenService("Keylock", "Keylock", &noStatusUpdate));
  wait.join();
  EXPECT_EQ(OPOS_E_CLOSED, waited.load()) << "the first period's wait did not end with it";

  EXPECT_EQ(OPOS_S_CLOSED, replaced->GetPropertyNumber(PIDX_State));
  const Outlook expected = LookAt(*closedFirst);
  Outlook seen = LookAt(*replaced);
  // The first period's wait returns on its own thread while the second open
  // fails, and each records its result as it returns: ResultCode is the
  // open's or, when the wait's return came last, the wait's.
  const LONG resultCode = seen.numbers[kResultCodeAt];
  EXPECT_TRUE(resultCode == OPOS_E_NOSERVICE || resultCode == OPOS_E_CLOSED) << resultCode;
  seen.numbers[kResultCodeAt] = expected.numbers[kResultCodeAt];
  EXPECT_EQ(expected, seen);
  ExpectNothingRunning(*replaced);
  EXPECT_EQ(static_cast<LPDISPATCH>(NULL), KeylockProbe(*replaced).BoundDispatch());
  EXPECT_EQ(OPOS_SUCCESS, replaced->Close());
  // And it opens again as any closed object does.
  ASSERT_EQ(OPOS_SUCCESS, replaced->OpenService("Keylock", "Keylock", &co));
  EXPECT_EQ(OPOS_S_IDLE, replaced->GetPropertyNumber(PIDX_State));
  EXPECT_EQ(OPOS_SUCCESS, replaced->Close());
}

// Both freezes are still on at Close. After the reopen the two freeze gates must be signaled,
// which lets events through, while EventsPending must not be, as nothing is queued yet.
TEST_F(LifecycleTest, ReopenAfterCloseOpensBothGatesWhateverTheFreezesSaid) {
  Open();
  k->COFreezeEvents(TRUE);
  k->SetPropertyNumber(PIDX_FreezeEvents, 1);
  ASSERT_EQ(OPOS_SUCCESS, k->Close());
  Open();
  KeylockProbe probe(*k);
  EXPECT_TRUE(probe.GateSignaled(Gate::Freeze));
  EXPECT_TRUE(probe.GateSignaled(Gate::COFreeze));
  EXPECT_FALSE(probe.GateSignaled(Gate::EventsPending));
}

TEST_F(LifecycleTest, AVeryLongDeviceNameIsHarmless) {
  const std::string name(5000, 'K');
  KeylockProbe(*k).SetPollPeriod(kTestPollMs);
  EXPECT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", name.c_str(), &co));
  EXPECT_EQ(OPOS_SUCCESS, k->OpenService(NULL, NULL, &co));
}

TEST_F(LifecycleTest, TheControlObjectIsNeverReferencedOrReleased) {
  Open();
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, 2));
  ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() == 1; }, 5000));
  k->Close();
  Open();
  co.m_KnowsStatusUpdate = false;
  KeylockProbe(*k).SetPollPeriod(kTestPollMs);
  EXPECT_EQ(OPOS_E_NOSERVICE, k->OpenService("Keylock", "Keylock", &co));
  co.m_KnowsStatusUpdate = true;
  Open();
  k.reset();  // the destructor closes
  EXPECT_EQ(0, co.AddRefs());
  EXPECT_EQ(0, co.Releases());
}

// One call with a known outcome; enabled is the device state set before the call, since some
// outcomes depend on it.
struct FixedCase {
  const char* name;
  bool enabled;
  std::function<LONG(CKeylock&)> call;
  LONG expected;
};
std::ostream& operator<<(std::ostream& os, const FixedCase& c) { return os << c.name; }

class FixedOutcomeTest : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedOutcomeTest, ReturnsAndRecordsItsCode) {
  const FixedCase& c = GetParam();
  CKeylock k;
  k.SetPropertyNumber(PIDX_DeviceEnabled, c.enabled ? 1 : 0);
  // A marker value: a method that returned its code without recording it would leave -7 here.
  k.SetPropertyNumber(PIDX_ResultCode, -7);
  EXPECT_EQ(c.expected, c.call(k));
  EXPECT_EQ(c.expected, k.GetPropertyNumber(PIDX_ResultCode));
  // Holds for the Claim rows as well: a refused claim must not mark the device as claimed.
  EXPECT_EQ(0, k.GetPropertyNumber(PIDX_Claimed));
}

LONG Health(CKeylock& k, LONG level) { return k.CheckHealth(level); }

// HealthDisabledBadLevel fixes the order of the checks: level 4 on a disabled device gives
// OPOS_E_DISABLED, not OPOS_E_ILLEGAL, so the device state is tested before the level. DirectIO 1
// succeeds even when disabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedOutcomeTest,
    ::testing::Values(
        FixedCase{"Claim", true, [](CKeylock& k) { return k.Claim(1000); }, OPOS_E_ILLEGAL},
        FixedCase{"ClaimNoWait", false, [](CKeylock& k) { return k.Claim(-1); }, OPOS_E_ILLEGAL},
        FixedCase{"Release", true, [](CKeylock& k) { return k.Release(); }, OPOS_E_ILLEGAL},
        FixedCase{"HealthInternal", true, [](CKeylock& k) { return Health(k, 1); }, OPOS_SUCCESS},
        FixedCase{"HealthExternal", true, [](CKeylock& k) { return Health(k, 2); }, OPOS_SUCCESS},
        FixedCase{"HealthInteractive", true, [](CKeylock& k) { return Health(k, 3); }, OPOS_SUCCESS},
        FixedCase{"HealthLevel0", true, [](CKeylock& k) { return Health(k, 0); }, OPOS_E_ILLEGAL},
        FixedCase{"HealthLevel4", true, [](CKeylock& k) { return Health(k, 4); }, OPOS_E_ILLEGAL},
        FixedCase{"HealthDisabled", false, [](CKeylock& k) { return Health(k, 1); }, OPOS_E_DISABLED},
        FixedCase{"HealthDisabledBadLevel", false, [](CKeylock& k) { return Health(k, 4); }, OPOS_E_DISABLED},
        FixedCase{"DirectIO1", false, [](CKeylock& k) { LONG d = 5; BSTR s = NULL; LONG r = k.DirectIO(1, &d, &s);
                    // Folds the argument check into the code: had the call changed the number or
                    // the string, -1 would come back in place of the result.
                    return d == 5 && s == NULL ? r : -1; }, OPOS_SUCCESS},
        FixedCase{"DirectIO0", true, [](CKeylock& k) { LONG d = 5; BSTR s = NULL; return k.DirectIO(0, &d, &s); },
                  OPOS_E_ILLEGAL},
        FixedCase{"DirectIO2", true, [](CKeylock& k) { LONG d = 5; BSTR s = NULL; return k.DirectIO(2, &d, &s); },
                  OPOS_E_ILLEGAL}),
    [](const ::testing::TestParamInfo<FixedCase>& info) { return std::string(info.param.name); });

// StartThread returns success yet neither records it nor opens the service: 111 survives and the
// state is still closed.
TEST(NoResultMethods, StartThreadAndPosEventMessageLeaveResultCodeAlone) {
  CKeylock k;
  k.SetPropertyNumber(PIDX_ResultCode, 111);
  EXPECT_EQ(OPOS_SUCCESS, k.StartThread());
  k.PosEventMessage(0x4201, 1, 2);
  EXPECT_EQ(111, k.GetPropertyNumber(PIDX_ResultCode));
  EXPECT_EQ(OPOS_S_CLOSED, k.GetPropertyNumber(PIDX_State));
}

// The lines of the open, the close and the destructor, without the open's
// lines about what it uses (the golden traces pin those).
std::vector<std::string> ServiceLines(const TraceCapture& t) {
  std::vector<std::string> lines;
  for (const std::string& l : t.Lines())
    if ((l.find("OpenService") != std::string::npos || l.find("Close") != std::string::npos ||
         l.find("Destructor") != std::string::npos) &&
        l.rfind(": OpenService uses ", 0) != 0 && l.rfind(": OpenService reads ", 0) != 0)
      lines.push_back(l);
  return lines;
}

TEST(LifecycleTrace, ReleasingAnOpenObjectClosesItBeforeItsLastLine) {
  TraceCapture trace(false);
  TestCO co;
  auto k = std::make_unique<CKeylock>();
  KeylockProbe(*k).SetPollPeriod(kTestPollMs);
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Dev1", &co));
  k.reset();
  const std::vector<std::string> expected = {": OpenService(Keylock, Dev1) entered", ":In OpenService(Numlock = 0) ",
                                             ": OpenService() returning, rc=0", ": Close entered",
                                             ": Close returning, rc=0", ": Destructor called"};
  EXPECT_EQ(expected, ServiceLines(trace));
  EXPECT_EQ(": Destructor called", trace.Lines().back());
  // The event thread ended inside Close.
  const std::vector<std::string> all = trace.Lines();
  const auto ended = std::find(all.begin(), all.end(), ": DoEventThread() returning");
  const auto closed = std::find(all.begin(), all.end(), ": Close returning, rc=0");
  EXPECT_TRUE(ended < closed);
}

TEST(LifecycleTrace, ANeverOpenedObjectWritesOnlyItsDestructorLine) {
  TraceCapture trace(false);
  { CKeylock k; }
  // The destructor closes an open object, but here no Close line may appear, as there was no open
  // period to end.
  EXPECT_EQ(std::vector<std::string>{": Destructor called"}, ServiceLines(trace));
}

}  // namespace
