// Many records from another thread, as the poller hands them on, while the
// control object's thread freezes and thaws both gates in random order and
// keeps dispatching: every record arrives exactly once and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"
#include "service/Keylock.h"

using namespace keylock_test;

namespace {

// An open service object, a control object, and the count of records deleted.
class Stress : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open()); }
  void Open() {
    k = std::make_unique<CKeylock>();
    ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  }
  void Queue(LONG number) { k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, number)); }
  TestCO co;
  std::unique_ptr<CKeylock> k;
  std::atomic<int> deleted{0};
};

TEST_F(Stress, RecordsUnderRandomFreezesArriveExactlyOnceInOrder) {
  constexpr LONG kRecords = 3000;
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);

  std::atomic<bool> produced{false};
  std::thread producer([&] {
    std::mt19937 rng(12345);
    for (LONG n = 1; n <= kRecords; ++n) {
      Queue(n);
      if (rng() % 64 == 0) Sleep(1);
    }
    produced = true;
  });

  // A fresh freeze pattern each run; a failure names its seed so it can be replayed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "freeze pattern seed " << seed);
  std::mt19937 rng(seed);
  const ULONGLONG end = GetTickCount64() + 20000;
  while (!produced.load() && GetTickCount64() < end) {
    switch (rng() % 4) {
      case 0: k->COFreezeEvents(rng() % 2 ? TRUE : FALSE); break;
      case 1: k->SetPropertyNumber(PIDX_FreezeEvents, static_cast<LONG>(rng() % 2)); break;
      default: break;
    }
    PumpFor(rng() % 5);
  }
  producer.join();
  ASSERT_TRUE(produced.load());
  k->COFreezeEvents(FALSE);
  k->SetPropertyNumber(PIDX_FreezeEvents, 0);
  ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() >= static_cast<size_t>(kRecords); }, 30000))
      << "arrived " << co.StatusCount();
  PumpFor(100);
  const std::vector<LONG> got = co.StatusUpdates();
  ASSERT_EQ(static_cast<size_t>(kRecords), got.size());
  for (LONG n = 1; n <= kRecords; ++n) ASSERT_EQ(n, got[n - 1]) << "at " << n;
  EXPECT_EQ(kRecords, deleted.load());
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
}

// With every line traced, three threads write at once into one file through
// the service object's stream (the producer and the event thread) and the
// window's stream (this thread): each line stays whole and none is lost.
TEST_F(Stress, TracedDeliveryFromThreeThreadsKeepsEveryLineWhole) {
  constexpr LONG kRecords = 400;
  TraceCapture trace(true);
  ASSERT_NO_FATAL_FAILURE(Open());  // again: the switches are read at construction
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  std::atomic<bool> produced{false};
  std::thread producer([&] {
    for (LONG n = 1; n <= kRecords; ++n) Queue(n);
    produced = true;
  });
  const bool arrived = PumpUntil([&] { return produced.load() && co.StatusCount() >= static_cast<size_t>(kRecords); },
                                 30000);
  producer.join();
  ASSERT_TRUE(arrived) << "arrived " << co.StatusCount();
  k.reset();  // the last lines of both streams, and both closed

  // A whole line: its prefix (cut off by Lines()), then text that holds no
  // second prefix.
  static const std::regex kPrefix(R"(\d{8} \d\d:\d\d:\d\d\.\d{3} P[0-9a-f]+/T[0-9a-f]+)");
  size_t queued = 0, fired = 0;
  for (const std::string& body : trace.Lines()) {
    ASSERT_TRUE(!body.empty() && body[0] == ':' && !std::regex_search(body, kPrefix))
        << "broken or mixed line: '" << body << "'";
    if (body.rfind(": DoQueueEvents(", 0) == 0 && body.find(") entered") != std::string::npos) ++queued;
    if (body == ": FireEventToCO() entered") ++fired;
  }
  EXPECT_EQ(queued, static_cast<size_t>(kRecords));
  EXPECT_GE(fired, static_cast<size_t>(kRecords));
}

TEST_F(Stress, CloseWhileRecordsFlowLosesAndLeaksNothing) {
  constexpr LONG kRecords = 2000;
  std::atomic<LONG> posted{0};
  for (int round = 0; round < 5; ++round) {
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(Open());
    }
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      for (LONG n = 0; n < kRecords && !stop.load(); ++n) {
        Queue(n);
        ++posted;
      }
    });
    PumpFor(20);
    stop = true;
    producer.join();
    EXPECT_EQ(OPOS_SUCCESS, k->Close());
    EXPECT_EQ(posted.load(), deleted.load()) << "round " << round;
  }
}

// Each update queues the next from inside the control object's handler, so
// the new record reaches the window just as the event thread decides
// whether the queue ran empty: a record appended between that look and the
// reset of events pending must still go out.
TEST_F(Stress, ARecordQueuedAsTheQueueRunsEmptyIsNotStranded) {
  constexpr LONG kChain = 20000;
  co.m_OnStatusUpdate = [&](LONG n) {
    if (n < kChain) Queue(n + 1);
  };
  Queue(1);
  size_t seen = 0;
  // Progress is required within every bound, not just overall.
  while (seen < static_cast<size_t>(kChain)) {
    ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() > seen; }, 5000)) << "stranded after " << seen;
    seen = co.StatusCount();
  }
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  EXPECT_EQ(kChain, deleted.load());
}

}  // namespace
