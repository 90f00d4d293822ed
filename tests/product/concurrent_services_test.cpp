// Service objects that share a process and threads that share a service
// object: two services delivering while one of them closes, and a Close on
// another thread while the control object's callback is blocked.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"

using namespace keylock_test;

namespace {


// Whether updates are 1, 2, ... in order, with nothing missing or repeated.
bool InOrderFromOne(const std::vector<LONG>& updates) {
  for (size_t i = 0; i < updates.size(); ++i)
    if (updates[i] != static_cast<LONG>(i + 1)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Two service objects in one process, each with its own control object. The
// first has a backlog of records in flight when it closes; records go on
// flowing into the second from another thread, before, during and after that
// Close. The second must deliver every one of its records, once and in
// order; the first delivers a prefix of its own, in order, and deletes the
// rest. The first lives on the test's thread with the second, or on a thread
// of its own (closing there while the second's thread keeps dispatching).

struct TwoCase {
  const char* name;
  bool ownThread;  // the closing service on a thread of its own
};
std::ostream& operator<<(std::ostream& os, const TwoCase& c) { return os << c.name; }

class TwoServices : public ::testing::TestWithParam<TwoCase> {};

TEST_P(TwoServices, OneClosesWhileBothDeliver) {
  constexpr LONG kFirst = 2000;   // the closing service's backlog
  constexpr LONG kSecond = 3000;  // records for the one that stays
  constexpr size_t kCloseAfter = 50;
  const TwoCase& c = GetParam();

  TestCO firstCo, secondCo;
  std::atomic<int> firstDeleted{0}, secondDeleted{0};
  auto second = std::make_unique<CKeylock>();
  ASSERT_EQ(OPOS_SUCCESS, second->OpenService("Keylock", "Second", &secondCo));

  // The first service and what its thread did with it.
  std::atomic<CKeylock*> first{nullptr};
  std::atomic<bool> closed{false};
  std::atomic<bool> queuedAll{false};  // no record is handed on once Close may run
  std::atomic<LONG> closeResult{-1};
  // Runs on the first service's thread: opens, delivers until kCloseAfter
  // updates have arrived, closes, and lets go of the object.
  auto runFirst = [&](bool queueHere) {
    auto* k = new CKeylock;
    if (k->OpenService("Keylock", "First", &firstCo) != OPOS_SUCCESS) {
      delete k;
      closed = true;
      return;
    }
    first = k;
    if (queueHere) {
      for (LONG n = 1; n <= kFirst; ++n) k->DoQueueEvents(new CountedRecord(firstDeleted, STATUS_UPDATE_EVENT, n));
      queuedAll = true;
    }
    PumpUntil([&] { return queuedAll.load() && firstCo.StatusCount() >= kCloseAfter; }, kBound);
    closeResult = k->Close();
    first = nullptr;
    delete k;
    closed = true;
  };

  std::atomic<bool> stop{false};
  std::atomic<LONG> produced{0};
  std::thread producer([&] {
    for (LONG n = 1; n <= kSecond && !stop.load(); ++n) {
      second->DoQueueEvents(new CountedRecord(secondDeleted, STATUS_UPDATE_EVENT, n));
      produced = n;
      if (n % 16 == 0) Sleep(1);
    }
  });

  std::thread firstThread;
  if (c.ownThread) {
    firstThread = std::thread([&] {
      runFirst(false);
      // The window of a service closed on its own thread goes as its thread
      // dispatches; this thread then ends.
      PumpFor(200);
    });
    ASSERT_TRUE(PumpUntil([&] { return first.load() != nullptr || closed.load(); }, kBound));
    CKeylock* k = first.load();
    // Handed on from here, as the poller would, while the first's thread delivers.
    if (k != nullptr)
      for (LONG n = 1; n <= kFirst; ++n) k->DoQueueEvents(new CountedRecord(firstDeleted, STATUS_UPDATE_EVENT, n));
    queuedAll = true;
    // This thread is the second's: it keeps dispatching meanwhile.
    EXPECT_TRUE(PumpUntil([&] { return closed.load(); }, kBound));
  } else {
    runFirst(true);
  }

  const bool allArrived = PumpUntil([&] { return secondCo.StatusCount() >= static_cast<size_t>(kSecond); }, kBound);
  stop = true;
  producer.join();
  if (firstThread.joinable()) firstThread.join();
  PumpFor(100);

  EXPECT_EQ(OPOS_SUCCESS, closeResult.load());
  EXPECT_TRUE(allArrived) << "the second service delivered " << secondCo.StatusCount() << " of " << produced.load();
  const std::vector<LONG> secondGot = secondCo.StatusUpdates();
  EXPECT_EQ(static_cast<size_t>(kSecond), secondGot.size());
  EXPECT_TRUE(InOrderFromOne(secondGot)) << "the second service lost, repeated or reordered a record";
  const std::vector<LONG> firstGot = firstCo.StatusUpdates();
  EXPECT_GE(firstGot.size(), kCloseAfter);
  EXPECT_TRUE(InOrderFromOne(firstGot));
  EXPECT_EQ(kFirst, firstDeleted.load()) << "records of the closed service leaked or were deleted twice";
  for (DWORD id : secondCo.StatusThreads()) EXPECT_EQ(GetCurrentThreadId(), id);

  EXPECT_EQ(OPOS_SUCCESS, second->Close());
  EXPECT_EQ(kSecond, secondDeleted.load());
  second.reset();
  for (TestCO* co : {&firstCo, &secondCo}) {
    EXPECT_EQ(0, co->AddRefs());
    EXPECT_EQ(0, co->Releases());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoServices,
                         ::testing::Values(TwoCase{"SameThread", false}, TwoCase{"ClosingOnItsOwnThread", true}),
                         [](const ::testing::TestParamInfo<TwoCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The control object's thread is inside SOStatusUpdate, blocked, when the
// application closes the service on another thread and lets go of it at
// once. Close must not return while the delivery is in flight (the window
// would then reach a service object that is gone), and must return once it
// unwinds; nothing more is delivered, every record is deleted, and the
// window goes on its own thread.
TEST(BlockedCallback, CloseOnAnotherThreadWaitsForTheCallbackThenEndsCleanly) {
  constexpr LONG kRecords = 5;
  TestCO co;
  std::atomic<int> deleted{0};
  HANDLE hInside = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE hUnblock = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(static_cast<HANDLE>(NULL), hInside);
  ASSERT_NE(static_cast<HANDLE>(NULL), hUnblock);
  co.m_OnStatusUpdate = [&](LONG n) {
    if (n != 2) return;
    SetEvent(hInside);
    // Bounded, so that a Close that waits for good fails the test instead of hanging it.
    WaitForSingleObject(hUnblock, kBound);
  };

  std::atomic<CKeylock*> shared{nullptr};
  std::atomic<bool> released{false};
  std::atomic<bool> windowGone{false};
  DWORD coThread = 0;
  std::thread owner([&] {
    coThread = GetCurrentThreadId();
    auto* k = new CKeylock;
    if (k->OpenService("Keylock", "Blocked", &co) != OPOS_SUCCESS) {
      delete k;
      released = true;
      return;
    }
    for (LONG n = 1; n <= kRecords; ++n) k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, n));
    shared = k;
    // Dispatches until the other thread has let go and the window is gone.
    PumpUntil([&] { return released.load() && g_bWindowDestroying.load() == 1; }, kBound);
    windowGone = g_bWindowDestroying.load() == 1;
  });

  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hInside, kBound)) << "no delivery began";
  CKeylock* k = shared.load();
  ASSERT_NE(nullptr, k);
  HANDLE hClosed = CreateEventA(NULL, TRUE, FALSE, NULL);
  std::atomic<LONG> rc{-1};
  std::thread closer([&] {
    rc = k->Close();
    SetEvent(hClosed);
    delete k;  // the application's last reference, at once
    released = true;
  });
  const DWORD early = WaitForSingleObject(hClosed, 500);
  SetEvent(hUnblock);
  const DWORD late = WaitForSingleObject(hClosed, kBound);
  closer.join();
  owner.join();

  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), early) << "Close returned while the callback was still running";
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), late) << "Close did not return once the callback had unwound";
  EXPECT_EQ(OPOS_SUCCESS, rc.load());
  EXPECT_EQ((std::vector<LONG>{1, 2}), co.StatusUpdates()) << "nothing is delivered after Close";
  for (DWORD id : co.StatusThreads()) EXPECT_EQ(coThread, id);
  EXPECT_EQ(kRecords, deleted.load());
  EXPECT_TRUE(windowGone.load()) << "the window did not go on its own thread";
  EXPECT_EQ(0, co.AddRefs());
  EXPECT_EQ(0, co.Releases());
  CloseHandle(hClosed);
  CloseHandle(hInside);
  CloseHandle(hUnblock);
}

}  // namespace
