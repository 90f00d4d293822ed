// Frozen means frozen: a freeze that the application makes right after a
// turn, while the event thread has already asked the window for the
// delivery but the window has not made it yet, holds that status update back
// too, on whichever thread the freeze is set; it stays queued in order and
// goes out once both freezes are lifted.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "events/EventInterface.h"
#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"

using namespace keylock_test;

namespace {


// Dispatches this thread's messages, the poller's records among them, until
// the event thread's request for a delivery is the next message for the
// window; that one stays queued.
bool PumpUntilTheDeliveryIsAskedFor(HWND window) {
  const ULONGLONG deadline = GetTickCount64() + kBound;
  while (GetTickCount64() < deadline) {
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE)) {
      if (msg.hwnd == window && msg.message == WM_COMMAND && msg.wParam == FIRE_EVENT_TO_CO) return true;
      PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE);
      DispatchMessageA(&msg);
    }
    MsgWaitForMultipleObjects(0, NULL, FALSE, 20, QS_ALLINPUT);
  }
  return false;
}

struct FreezeCase {
  const char* name;
  std::function<void(CKeylock&, bool)> freeze;
};
std::ostream& operator<<(std::ostream& os, const FreezeCase& c) { return os << c.name; }

class FreezeBetweenPostAndDelivery : public ::testing::TestWithParam<FreezeCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TurnKey(KEY_NORMAL));
    KeylockProbe(*k).SetPollPeriod(kTestPollMs);
    ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
    k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
    window = EventWindowProbe(KeylockProbe(*k).Window()).Handle();
    ASSERT_NE(static_cast<HWND>(NULL), window);
  }
  void TearDown() override {
    if (k) k->Close();
    TurnKey(KEY_NORMAL);
  }
  TestCO co;
  KeylockPtr k{new CKeylock};
  HWND window = NULL;
};

TEST_P(FreezeBetweenPostAndDelivery, HoldsThatUpdateBackUntilTheFreezeIsLifted) {
  const FreezeCase& c = GetParam();
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  ASSERT_TRUE(PumpUntilTheDeliveryIsAskedFor(window));
  c.freeze(*k, true);
  PumpFor(kQuiet);
  EXPECT_TRUE(co.StatusUpdates().empty()) << "a status update went out while frozen";
  // Another turn while frozen queues behind it.
  ASSERT_TRUE(TurnKey(KEY_LOCK));
  PumpFor(kQuiet);
  EXPECT_TRUE(co.StatusUpdates().empty());
  c.freeze(*k, false);
  ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() >= 2; }, kBound));
  PumpFor(kQuiet);
  EXPECT_EQ((std::vector<LONG>{LOCK_KP_SUPR, LOCK_KP_LOCK}), co.StatusUpdates()) << "once each, in order";
}

// A window on the test's thread that runs a check each time it is poked:
// run from inside the service window's delivery, it sees how far that got.
constexpr UINT WM_POKE = WM_APP + 7;
std::function<void()>* g_OnPoke = nullptr;

LRESULT CALLBACK PokeProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_POKE && g_OnPoke != nullptr) {
    (*g_OnPoke)();
    return 0;
  }
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

// The freeze comes on another thread while the window's delivery has begun
// but not yet looked at its queue (the test holds the queue's lock there):
// once the setter has returned, that delivery must hold its update back.
TEST_P(FreezeBetweenPostAndDelivery, AFreezeFromAnotherThreadHoldsBackADeliveryUnderWay) {
  const FreezeCase& c = GetParam();
  WNDCLASSA wc = {};
  wc.lpfnWndProc = PokeProc;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "KeylockTestPoke";
  RegisterClassA(&wc);
  HWND poke = CreateWindowExA(0, "KeylockTestPoke", NULL, 0, 0, 0, 1, 1, NULL, NULL, GetModuleHandleA(NULL), NULL);
  ASSERT_NE(static_cast<HWND>(NULL), poke);
  EventWindowProbe wnd(KeylockProbe(*k).Window());
  std::atomic<bool> underWay{false};
  std::function<void()> onPoke = [&] {
    if (wnd.Delivering()) underWay = true;
  };
  g_OnPoke = &onPoke;

  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  ASSERT_TRUE(PumpUntilTheDeliveryIsAskedFor(window));
  HANDLE held = CreateEventA(NULL, TRUE, FALSE, NULL);
  std::atomic<bool> frozen{false};
  std::thread other([&] {
    const HANDLE queueLock = wnd.QueueLock();
    if (WaitForSingleObject(queueLock, kBound) != WAIT_OBJECT_0) return;
    SetEvent(held);
    // The delivery waits for the queue, dispatching: a poke answered from
    // inside it shows it is under way.
    const ULONGLONG deadline = GetTickCount64() + kBound;
    while (!underWay.load() && GetTickCount64() < deadline) {
      PostMessageA(poke, WM_POKE, 0, 0);
      Sleep(10);
    }
    if (underWay.load()) {
      c.freeze(*k, true);
      frozen = true;
    }
    ReleaseMutex(queueLock);
  });
  const bool wasHeld = WaitForSingleObject(held, kBound) == WAIT_OBJECT_0;
  const bool done = wasHeld && PumpUntil([&] { return frozen.load(); }, 2 * kBound);
  other.join();
  g_OnPoke = nullptr;
  DestroyWindow(poke);
  CloseHandle(held);
  ASSERT_TRUE(wasHeld);
  ASSERT_TRUE(done) << "the delivery was never seen under way";
  PumpFor(kQuiet);
  EXPECT_TRUE(co.StatusUpdates().empty()) << "a status update went out after the freeze had returned";
  c.freeze(*k, false);
  ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() >= 1; }, kBound));
  EXPECT_EQ(std::vector<LONG>{LOCK_KP_SUPR}, co.StatusUpdates()) << "held back, not lost";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreezeBetweenPostAndDelivery,
    ::testing::Values(FreezeCase{"FreezeEventsProperty",
                                 [](CKeylock& k, bool on) { k.SetPropertyNumber(PIDX_FreezeEvents, on ? 1 : 0); }},
                      FreezeCase{"ControlObjectFreeze",
                                 [](CKeylock& k, bool on) { k.COFreezeEvents(on ? TRUE : FALSE); }}),
    [](const ::testing::TestParamInfo<FreezeCase>& info) { return std::string(info.param.name); });

// With both freezes on, lifting one releases nothing; the update held back
// at its delivery goes out only when the second is lifted.
TEST(FreezeBoth, TheHeldUpdateWaitsForBothToBeLifted) {
  ASSERT_TRUE(TurnKey(KEY_NORMAL));
  TestCO co;
  KeylockPtr k(new CKeylock);
  KeylockProbe(*k).SetPollPeriod(kTestPollMs);
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  const HWND window = EventWindowProbe(KeylockProbe(*k).Window()).Handle();
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  ASSERT_TRUE(PumpUntilTheDeliveryIsAskedFor(window));
  k->COFreezeEvents(TRUE);
  k->SetPropertyNumber(PIDX_FreezeEvents, 1);
  PumpFor(kQuiet);
  k->COFreezeEvents(FALSE);
  PumpFor(kQuiet);
  EXPECT_TRUE(co.StatusUpdates().empty()) << "one freeze is still on";
  k->SetPropertyNumber(PIDX_FreezeEvents, 0);
  EXPECT_TRUE(PumpUntil([&] { return co.StatusCount() == 1; }, kBound));
  EXPECT_EQ(std::vector<LONG>{LOCK_KP_SUPR}, co.StatusUpdates());
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  TurnKey(KEY_NORMAL);
}

// A freeze does not outlive its open period: after Close and OpenService the
// property reads 0 and its gate is open with it, so what it reads is what
// the delivery does. A freeze made in the new period holds updates again.
TEST(FreezeAcrossReopen, TheNewOpenPeriodStartsUnfrozenPropertyAndGateAlike) {
  ASSERT_TRUE(TurnKey(KEY_NORMAL));
  TestCO co;
  KeylockPtr k(new CKeylock);
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  k->SetPropertyNumber(PIDX_FreezeEvents, 1);
  ASSERT_EQ(OPOS_SUCCESS, k->Close());
  EXPECT_EQ(k->GetPropertyNumber(PIDX_FreezeEvents), 1) << "Close leaves the property as it is";

  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  EXPECT_EQ(k->GetPropertyNumber(PIDX_FreezeEvents), 0);
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  PumpFor(kQuiet);  // the poller's first readings
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  EXPECT_TRUE(PumpUntil([&] { return co.StatusCount() == 1; }, kBound)) << "the gate is open, as the property says";

  k->SetPropertyNumber(PIDX_FreezeEvents, 1);
  ASSERT_TRUE(TurnKey(KEY_LOCK));
  PumpFor(kQuiet);
  EXPECT_EQ(co.StatusCount(), 1u) << "frozen again in the new period";
  k->SetPropertyNumber(PIDX_FreezeEvents, 0);
  EXPECT_TRUE(PumpUntil([&] { return co.StatusCount() == 2; }, kBound));
  EXPECT_EQ((std::vector<LONG>{LOCK_KP_SUPR, LOCK_KP_LOCK}), co.StatusUpdates());
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  TurnKey(KEY_NORMAL);
}

}  // namespace
