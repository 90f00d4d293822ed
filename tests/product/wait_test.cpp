// The message-pumping wait and WaitForKeylockChange.
#include <gtest/gtest.h>

#include <ostream>
#include <atomic>
#include <future>
#include <thread>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"
#include "events/EventInterface.h"
#include "service/Keylock.h"

using namespace keylock_test;

namespace {

// Runs fn on a thread of its own and gives up after BoundMs, so that a wait
// that never ends fails the test instead of hanging it.
template <class Fn>
bool RunBounded(Fn fn, DWORD BoundMs, LONG* pResult) {
  auto task = std::make_shared<std::packaged_task<LONG()>>(fn);
  std::future<LONG> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::milliseconds(BoundMs)) != std::future_status::ready) return false;
  *pResult = result.get();
  return true;
}

TEST(WaitWithMessages, SignaledHandleReturnsZeroWithoutDispatching) {
  CKeylock k;
  HANDLE e = CreateEventA(NULL, TRUE, TRUE, NULL);
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP + 1, 0, 0));
  EXPECT_EQ(WAIT_OBJECT_0, k.WaitWithMessages(e, 1000));
  MSG msg;
  EXPECT_TRUE(PeekMessageA(&msg, NULL, WM_APP + 1, WM_APP + 1, PM_REMOVE));  // still queued
  CloseHandle(e);
}

TEST(WaitWithMessages, InvalidHandleFails) {
  CKeylock k;
  EXPECT_EQ(WAIT_FAILED, k.WaitWithMessages(NULL, 1000));
}

TEST(WaitWithMessages, NoInputTimesOutWith258) {
  CKeylock k;
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), k.WaitWithMessages(e, 50));
  CloseHandle(e);
}

TEST(WaitWithMessages, AnOwnedMutexIsTakenAndAnAbandonedOneReported) {
  CKeylock k;
  HANDLE m = CreateMutexA(NULL, FALSE, NULL);
  std::thread([m] { WaitForSingleObject(m, INFINITE); }).join();  // ends owning it
  EXPECT_EQ(static_cast<DWORD>(WAIT_ABANDONED_0), k.WaitWithMessages(m, 1000));
  ReleaseMutex(m);
  EXPECT_EQ(WAIT_OBJECT_0, k.WaitWithMessages(m, 1000));
  ReleaseMutex(m);
  CloseHandle(m);
}

// A window whose every message takes a few milliseconds and posts the next,
// up to a limit: input is there at every look, and a burst of dispatching
// would never run dry unless the stop flag ends it after each message.
std::atomic<int> g_Reposts{0};
constexpr UINT WM_REPOST = WM_APP + 2;
constexpr int kRepostLimit = 400;

LRESULT CALLBACK RepostProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_REPOST) {
    Sleep(2);
    if (++g_Reposts < kRepostLimit) PostMessageA(hWnd, WM_REPOST, 0, 0);
    return 0;
  }
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

HWND MakeRepostWindow() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = RepostProc;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "KeylockTestRepost";
  RegisterClassA(&wc);
  return CreateWindowExA(0, "KeylockTestRepost", NULL, 0, 0, 0, 1, 1, NULL, NULL, GetModuleHandleA(NULL), NULL);
}

TEST(WaitWithMessages, WithTheStopFlagSetInputThatKeepsArrivingEndsTheWaitWithOne) {
  CKeylock k;
  KeylockProbe(k).RequestStop();  // one message per wake-up
  HWND hWnd = MakeRepostWindow();
  ASSERT_NE(static_cast<HWND>(NULL), hWnd);
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  g_Reposts = 0;
  PostMessageA(hWnd, WM_REPOST, 0, 0);
  const DWORD r = k.WaitWithMessages(e, 100);
  const int dispatched = g_Reposts.load();
  EXPECT_EQ(WAIT_OBJECT_0 + 1, r);
  // It stopped soon after the time-out, not after running the queue dry.
  EXPECT_LT(dispatched, kRepostLimit);
  EXPECT_GT(dispatched, 1);
  MSG msg;
  while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
  }
  DestroyWindow(hWnd);
  CloseHandle(e);
}

// A window that counts the messages dispatched to it.
std::atomic<int> g_Counted{0};
constexpr UINT WM_COUNTED = WM_APP + 3;

LRESULT CALLBACK CountProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COUNTED) {
    ++g_Counted;
    return 0;
  }
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

HWND MakeCountWindow() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = CountProc;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "KeylockTestCount";
  RegisterClassA(&wc);
  return CreateWindowExA(0, "KeylockTestCount", NULL, 0, 0, 0, 1, 1, NULL, NULL, GetModuleHandleA(NULL), NULL);
}

// The application's loop must still see the quit it asked for, with its
// exit code, after a wait met it: the wait hands it back and dispatches
// nothing more, but still waits for its handle up to its own bound.
struct QuitCase {
  const char* name;
  bool signalDuringTheWait;  // else nothing ends the wait but its time-out
  DWORD expected;
};
std::ostream& operator<<(std::ostream& os, const QuitCase& c) { return os << c.name; }

class WaitQuitTest : public ::testing::TestWithParam<QuitCase> {};

TEST_P(WaitQuitTest, AQuitIsHandedBackWithItsCodeAndNothingMoreIsDispatched) {
  const QuitCase& c = GetParam();
  CKeylock k;
  HWND hWnd = MakeCountWindow();
  ASSERT_NE(static_cast<HWND>(NULL), hWnd);
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  g_Counted = 0;
  PostQuitMessage(7);
  // Posted while the wait runs, after it has met the quit.
  std::thread other([&] {
    Sleep(50);
    PostMessageA(hWnd, WM_COUNTED, 0, 0);
    if (c.signalDuringTheWait) SetEvent(e);
  });
  const DWORD r = k.WaitWithMessages(e, c.signalDuringTheWait ? 10000 : 300);
  other.join();
  EXPECT_EQ(c.expected, r);
  EXPECT_EQ(0, g_Counted.load()) << "a message was dispatched after the quit";
  // The message posted after the quit comes first, then the quit itself.
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE));
  EXPECT_EQ(static_cast<UINT>(WM_COUNTED), msg.message);
  ASSERT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) << "the quit is gone";
  EXPECT_EQ(static_cast<UINT>(WM_QUIT), msg.message);
  EXPECT_EQ(static_cast<WPARAM>(7), msg.wParam);
  EXPECT_FALSE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE));
  DestroyWindow(hWnd);
  CloseHandle(e);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitQuitTest,
                         ::testing::Values(QuitCase{"UntilItsTimeOut", false, static_cast<DWORD>(WAIT_TIMEOUT)},
                                           QuitCase{"UntilItsHandle", true, WAIT_OBJECT_0}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

// An application that asks its loop to end, then closes the device (or lets
// go of it) on the same thread, must find the quit still there afterwards.
struct QuitAcrossCloseCase {
  const char* name;
  bool releaseInsteadOfClose;
};
std::ostream& operator<<(std::ostream& os, const QuitAcrossCloseCase& c) { return os << c.name; }

class QuitAcrossCloseTest : public ::testing::TestWithParam<QuitAcrossCloseCase> {};

TEST_P(QuitAcrossCloseTest, APendingQuitOutlivesTheEndOfTheService) {
  const QuitAcrossCloseCase& c = GetParam();
  ASSERT_TRUE(TurnKey(KEY_NORMAL));
  TestCO co;
  KeylockPtr k(new CKeylock);
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  PostQuitMessage(5);
  if (c.releaseInsteadOfClose) {
    k.reset();
  } else {
    EXPECT_EQ(OPOS_SUCCESS, k->Close());
  }
  MSG msg;
  bool quit = false;
  WPARAM code = 0;
  while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quit = true;
      code = msg.wParam;
    }
  }
  EXPECT_TRUE(quit) << "the quit was swallowed";
  EXPECT_EQ(static_cast<WPARAM>(5), code);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitAcrossCloseTest,
                         ::testing::Values(QuitAcrossCloseCase{"Close", false},
                                           QuitAcrossCloseCase{"LastRelease", true}),
                         [](const ::testing::TestParamInfo<QuitAcrossCloseCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(WaitWithMessages, TheWindowCopyDispatchesOnItsThread) {
  // The window's lock wait dispatches this thread's messages: a record
  // posted to the window is queued while the wait runs.
  CKeylock k;
  KeylockProbe probe(k);
  ASSERT_TRUE(probe.CreateGates());
  CEventInterface* wnd = probe.CreateWindowHere();
  ASSERT_NE(nullptr, wnd);
  std::atomic<int> deleted{0};
  PostMessageA(EventWindowProbe(wnd).Handle(), WM_COMMAND, ADD_EVENT_TO_QUEUE,
               reinterpret_cast<LPARAM>(new CountedRecord(deleted)));
  HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), wnd->WaitWithMessages(e, 100));
  EXPECT_FALSE(EventWindowProbe(wnd).QueueEmpty());
  EXPECT_TRUE(probe.GateSignaled(Gate::EventsPending));
  CloseHandle(e);
}

// WaitForKeylockChange works on the stored position alone, so these store it
// as the poller would, on a service that is open as far as the method can
// tell but has no poller: the device enabled, the key at normal.
class KeylockChangeWait : public ::testing::Test {
 protected:
  KeylockChangeWait() {
    KeylockProbe(k).MarkOpen();
    k.SetPropertyNumber(PIDX_DeviceEnabled, 1);
    KeylockProbe(k).StoreKeyPosition(LOCK_KP_NORM);
  }
  // The wait, on a thread of its own and bounded.
  bool Wait(LONG position, LONG timeout, DWORD boundMs, LONG* pResult) {
    return RunBounded([this, position, timeout] { return k.WaitForKeylockChange(position, timeout); }, boundMs,
                      pResult);
  }
  CKeylock k;
};

struct ArgCase {
  const char* name;
  LONG enabled;
  LONG keyPosition;
  LONG timeout;
  LONG expected;
};
std::ostream& operator<<(std::ostream& os, const ArgCase& c) { return os << c.name; }

class WaitArgsTest : public KeylockChangeWait, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(WaitArgsTest, ChecksComeFirstInOrder) {
  const ArgCase& c = GetParam();
  k.SetPropertyNumber(PIDX_DeviceEnabled, c.enabled);
  LONG r = -1;
  ASSERT_TRUE(Wait(c.keyPosition, c.timeout, 3000, &r));
  EXPECT_EQ(c.expected, r);
  EXPECT_EQ(c.expected, k.GetPropertyNumber(PIDX_ResultCode));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitArgsTest,
    ::testing::Values(ArgCase{"DisabledBeforeEverything", 0, 7, -9, OPOS_E_DISABLED},
                      ArgCase{"DisabledValid", 0, LOCK_KP_NORM, 0, OPOS_E_DISABLED},
                      ArgCase{"PositionBelowRange", 1, -1, 0, OPOS_E_ILLEGAL},
                      ArgCase{"PositionAboveRange", 1, 4, 0, OPOS_E_ILLEGAL},
                      ArgCase{"TimeoutBelowMinusOne", 1, LOCK_KP_LOCK, -2, OPOS_E_ILLEGAL},
                      ArgCase{"AlreadyThereNoWait", 1, LOCK_KP_NORM, 0, OPOS_SUCCESS},
                      ArgCase{"AlreadyThereForever", 1, LOCK_KP_NORM, -1, OPOS_SUCCESS},
                      ArgCase{"ElsewhereNoWait", 1, LOCK_KP_SUPR, 0, OPOS_E_TIMEOUT},
                      ArgCase{"AnyChangeNoWait", 1, LOCK_KP_ANY, 0, OPOS_E_TIMEOUT}),
    [](const ::testing::TestParamInfo<ArgCase>& info) { return std::string(info.param.name); });

// The key turns turnAfterMs into the wait, whose steps are one poll period
// (kStep here; the shipped 500 ms is pinned with the other shipped
// timings). Turned between the first step and the second, a wait allowed
// one step misses it and one allowed two sees it. The device may be
// disabled on the way (by the control object, on another thread): the wait
// goes on regardless.
constexpr LONG kStep = 200;

struct StepCase {
  const char* name;
  LONG awaited;
  LONG timeout;
  DWORD turnAfterMs;
  LONG turnTo;
  DWORD disableAfterMs;  // 0: stays enabled
  LONG expected;
};
std::ostream& operator<<(std::ostream& os, const StepCase& c) { return os << c.name; }

class WaitStepsTest : public KeylockChangeWait, public ::testing::WithParamInterface<StepCase> {};

TEST_P(WaitStepsTest, EachStepIsOnePollPeriod) {
  const StepCase& c = GetParam();
  KeylockProbe(k).SetPollPeriod(kStep);
  std::thread turner([&] {
    DWORD slept = 0;
    if (c.disableAfterMs != 0) {
      Sleep(c.disableAfterMs);
      slept = c.disableAfterMs;
      k.SetPropertyNumber(PIDX_DeviceEnabled, 0);
    }
    Sleep(c.turnAfterMs - slept);
    KeylockProbe(k).StoreKeyPosition(c.turnTo);
  });
  LONG r = -1;
  const bool ended = Wait(c.awaited, c.timeout, kBound, &r);
  turner.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(c.expected, r);
}

constexpr DWORD kBetweenFirstAndSecond = kStep * 3 / 2;
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitStepsTest,
    ::testing::Values(
        StepCase{"TimeoutOneAllowsOneStep", LOCK_KP_SUPR, 1, kBetweenFirstAndSecond, LOCK_KP_SUPR, 0, OPOS_E_TIMEOUT},
        StepCase{"TimeoutOfOneStepAllowsOneStep", LOCK_KP_SUPR, kStep, kBetweenFirstAndSecond, LOCK_KP_SUPR, 0,
                 OPOS_E_TIMEOUT},
        StepCase{"TimeoutOfOneStepAndOneAllowsTwo", LOCK_KP_SUPR, kStep + 1, kBetweenFirstAndSecond, LOCK_KP_SUPR, 0,
                 OPOS_SUCCESS},
        StepCase{"TimeoutOfTwoStepsAllowsTwo", LOCK_KP_SUPR, 2 * kStep, kBetweenFirstAndSecond, LOCK_KP_SUPR, 0,
                 OPOS_SUCCESS},
        StepCase{"ForeverEndsWhenMet", LOCK_KP_SUPR, -1, kBetweenFirstAndSecond, LOCK_KP_SUPR, 0, OPOS_SUCCESS},
        StepCase{"AnyChange", LOCK_KP_ANY, 2 * kStep, kStep / 2, LOCK_KP_SUPR, 0, OPOS_SUCCESS},
        StepCase{"OtherPositionNeverMet", LOCK_KP_LOCK, 2 * kStep, kStep / 2, LOCK_KP_SUPR, 0, OPOS_E_TIMEOUT},
        StepCase{"DisablingDoesNotEndIt", LOCK_KP_LOCK, 3 * kStep, kBetweenFirstAndSecond, LOCK_KP_LOCK, kStep * 2 / 5,
                 OPOS_SUCCESS}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

}  // namespace
