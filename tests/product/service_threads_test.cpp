// One service object, many threads (the class is registered
// ThreadingModel=Both, so a multithreaded application may do this): two
// threads closing at once, two threads opening at once, eight threads making
// random calls. Each run is bounded; afterwards the process holds the threads
// and handles it held before.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"

using namespace keylock_test;

namespace {


// A thread of the test that dispatches its own messages whenever it is not
// running a job: a window made on it (by an OpenService there) is served as
// a control object's thread would serve it. Jobs run one at a time.
class ServingThread {
 public:
  ServingThread() : m_Thread([this] { Run(); }) {}
  ~ServingThread() {
    m_Stop = true;
    m_Thread.join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Runs job next; returns at once.
  void Post(std::function<void()> job) {
    m_Job = std::move(job);
    m_HasJob = true;
  }
  bool Idle() const { return !m_HasJob.load(); }

 private:
  void Run() {
    while (!m_Stop) {
      if (m_HasJob) {
        m_Job();
        m_HasJob = false;
      }
      MSG msg;
      while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      MsgWaitForMultipleObjects(0, NULL, FALSE, 5, QS_ALLINPUT);
    }
  }
  std::function<void()> m_Job;
  std::atomic<bool> m_HasJob{false};
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
};

// Holds back the callers of Go until every one of them is waiting, then lets
// them all go at once.
class StartLine {
 public:
  explicit StartLine(int callers) : m_Left(callers), m_Go(CreateEventA(NULL, TRUE, FALSE, NULL)) {}
  ~StartLine() { CloseHandle(m_Go); }
  void Go() {
    if (--m_Left == 0) SetEvent(m_Go);
    WaitForSingleObject(m_Go, kBound);
  }

 private:
  std::atomic<int> m_Left;
  HANDLE m_Go;
};

// The counts of an idle process: a first open and close has made whatever
// the platform makes once (window class, the driver's state).
ProcessCounts SettledBaseline() {
  {
    TestCO co;
    KeylockPtr k(new CKeylock);
    k->OpenService("Keylock", "Keylock", &co);
    k->Close();
    PumpFor(50);
  }
  return ProcessCounts::Now();
}

// Whether the counts come back to the baseline within the bound: an ended
// thread may take a moment to leave the system's list.
bool BackTo(const ProcessCounts& baseline, ProcessCounts* now) {
  const bool back = WaitUntil([&] { return (*now = ProcessCounts::Now()) == baseline; }, 5000);
  return back;
}

TEST(ServiceThreads, TwoThreadsClosingAtOnceCloseOnce) {
  const ProcessCounts baseline = SettledBaseline();
  for (int round = 0; round < 10; ++round) {
    TestCO co;
    std::atomic<int> deleted{0};
    KeylockPtr k(new CKeylock);
    ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
    k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
    for (LONG n = 1; n <= 20; ++n) k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, n));
    StartLine line(2);
    std::atomic<LONG> results[2] = {{-1}, {-1}};
    {
      ServingThread a, b;
      a.Post([&] {
        line.Go();
        results[0] = k->Close();
      });
      b.Post([&] {
        line.Go();
        results[1] = k->Close();
      });
      // This thread owns the window: it goes on dispatching, as the control
      // object's thread would.
      ASSERT_TRUE(PumpUntil([&] { return a.Idle() && b.Idle(); }, kBound)) << "round " << round;
    }
    EXPECT_EQ(OPOS_SUCCESS, results[0].load());
    EXPECT_EQ(OPOS_SUCCESS, results[1].load());
    EXPECT_EQ(OPOS_S_CLOSED, k->GetPropertyNumber(PIDX_State));
    EXPECT_EQ(nullptr, KeylockProbe(*k).Window());
    PumpFor(20);  // the window's own destruction, asked for by the closers
    k.reset();
    EXPECT_EQ(20, deleted.load()) << "round " << round << ": every record delivered or deleted once";
  }
  ProcessCounts now{};
  EXPECT_TRUE(BackTo(baseline, &now)) << "before: " << baseline << "; after: " << now;
}

// The control object closes from inside a status update while another
// thread is already closing: that Close waits for the delivery to end before
// it detaches the window, so the one inside must not wait for it in turn.
// Both return, and the service is closed once.
TEST(ServiceThreads, CloseFromInsideADeliveryWhileAnotherThreadClosesReturns) {
  const ProcessCounts baseline = SettledBaseline();
  TestCO co;
  std::atomic<int> deleted{0};
  KeylockPtr k(new CKeylock);
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  std::atomic<LONG> inner{-1};
  std::atomic<LONG> outer{-1};
  {
    ServingThread closer;
    co.m_OnStatusUpdate = [&](LONG) {
      closer.Post([&] { outer = k->Close(); });
      // The other Close has begun and soon waits for this delivery.
      WaitUntil([&] { return KeylockProbe(*k).TransitionElsewhere(); }, kBound);
      Sleep(100);
      inner = k->Close();
    };
    k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, 1));
    // This thread owns the window and delivers while it pumps.
    ASSERT_TRUE(PumpUntil([&] { return inner.load() != -1 && closer.Idle(); }, kBound))
        << "inner Close " << inner.load() << ", outer Close " << outer.load();
  }
  EXPECT_EQ(OPOS_SUCCESS, inner.load());
  EXPECT_EQ(OPOS_SUCCESS, outer.load());
  EXPECT_EQ(OPOS_S_CLOSED, k->GetPropertyNumber(PIDX_State));
  EXPECT_EQ(nullptr, KeylockProbe(*k).Window());
  PumpFor(20);  // the window's destruction, which the other thread asked for
  k.reset();
  EXPECT_EQ(1, deleted.load());
  ProcessCounts now{};
  EXPECT_TRUE(BackTo(baseline, &now)) << "before: " << baseline << "; after: " << now;
}

TEST(ServiceThreads, TwoThreadsOpeningAtOnceLeaveOneServiceRunning) {
  const ProcessCounts baseline = SettledBaseline();
  for (int round = 0; round < 10; ++round) {
    TestCO co;
    std::atomic<int> deleted{0};
    KeylockPtr k(new CKeylock);
    StartLine line(2);
    std::atomic<LONG> results[2] = {{-1}, {-1}};
    {
      ServingThread a, b;
      a.Post([&] {
        line.Go();
        results[0] = k->OpenService("Keylock", "Keylock", &co);
      });
      b.Post([&] {
        line.Go();
        results[1] = k->OpenService("Keylock", "Keylock", &co);
      });
      ASSERT_TRUE(WaitUntil([&] { return a.Idle() && b.Idle(); }, kBound)) << "round " << round;
      EXPECT_EQ(OPOS_SUCCESS, results[0].load());
      EXPECT_EQ(OPOS_SUCCESS, results[1].load());
      EXPECT_EQ(OPOS_S_IDLE, k->GetPropertyNumber(PIDX_State));
      // One open period runs: the two openers, one event thread, one poller.
      // The period the second open ended has its threads' handles signaled;
      // the system may still list such a thread for a moment as it exits.
      EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() == baseline.threads + 4; }, kBound))
          << "round " << round << ": " << ProcessThreadCount() << " threads, " << baseline.threads + 4 << " expected";
      // It delivers, on the thread that opened last.
      k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, 3));
      EXPECT_TRUE(WaitUntil([&] { return co.StatusCount() == 1; }, kBound)) << "round " << round;
      EXPECT_EQ(OPOS_SUCCESS, k->Close());
    }
    k.reset();
    EXPECT_EQ(1, deleted.load());
  }
  ProcessCounts now{};
  EXPECT_TRUE(BackTo(baseline, &now)) << "before: " << baseline << "; after: " << now;
}

// Eight threads, each dispatching its messages between calls, make random
// calls on one object for a while: opening and closing it, enabling,
// freezing, waiting, reading, turning the key. Nothing may crash or hang,
// and nothing stays behind (the sanitizer builds see to the records).
TEST(ServiceThreads, EightThreadsMakingRandomCallsLeaveNothingBehind) {
  constexpr int kThreads = 8;
  // With the poller at the short test period, the key turns reach the
  // control object many times over within the run.
  constexpr DWORD kRunMs = 1500;
  // A fixed seed, so that a run repeats its calls (the threads' interleaving
  // is the machine's); KEYLOCK_THREADS_SEED picks another.
  const char* seedText = std::getenv("KEYLOCK_THREADS_SEED");
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 0)) : 20261224u;
  const ProcessCounts baseline = SettledBaseline();
  TestCO co;
  KeylockPtr k(new CKeylock);
  KeylockProbe(*k).SetPollPeriod(kTestPollMs);
  {
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<ServingThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<ServingThread>());
      threads.back()->Post([&, t] {
        std::mt19937 random(seed + static_cast<unsigned>(t));
        while (!stop) {
          switch (random() % 12) {
            case 0: k->OpenService("Keylock", "Keylock", &co); break;
            case 1: k->Close(); break;
            case 2: k->SetPropertyNumber(PIDX_DeviceEnabled, static_cast<LONG>(random() % 2)); break;
            case 3: k->SetPropertyNumber(PIDX_FreezeEvents, static_cast<LONG>(random() % 2)); break;
            case 4: k->COFreezeEvents(random() % 2 == 0 ? TRUE : FALSE); break;
            case 5: k->WaitForKeylockChange(LOCK_KP_ANY, 0); break;
            case 6: k->GetPropertyNumber(static_cast<LONG>(random() % 16)); break;
            case 7: TakeBstr(k->GetPropertyString(PIDX_CheckHealthText)); break;
            case 8: k->CheckHealth(OPOS_CH_INTERNAL); break;
            case 9: {
              // A turn of the key, which an open service's poller reports.
              const BYTE keys[] = {KEY_LOCK, KEY_NORMAL, KEY_SUPERVISOR};
              TurnKey(keys[random() % 3]);
              break;
            }
            case 10: k->GetPropertyNumber(PIDXLock_KeyPosition); break;
            default: {
              MSG msg;
              while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
            }
          }
        }
      });
    }
    Sleep(kRunMs);
    stop = true;
    for (auto& t : threads)
      ASSERT_TRUE(WaitUntil([&] { return t->Idle(); }, kBound)) << "a caller hangs (seed " << seed << ")";
    EXPECT_EQ(OPOS_SUCCESS, k->Close());
    PumpFor(50);
  }  // the threads end, and with them the windows made on them
  k.reset();
  TurnKey(KEY_NORMAL);
  ProcessCounts now{};
  EXPECT_TRUE(BackTo(baseline, &now)) << "before: " << baseline << "; after: " << now << " (seed " << seed << ")";
}

}  // namespace
