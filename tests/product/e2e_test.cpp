// End to end: the virtual key turned through the port driver, the poller,
// the event window and the event thread, up to the control object.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"
#include "service/Keylock.h"

using namespace keylock_test;

namespace {


class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TurnKey(KEY_NORMAL)) << "the port driver is not reachable";
    KeylockProbe(*k).SetPollPeriod(kTestPollMs);
    ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
    // The poller's first cycle settles m_KeyPosition at the starting position.
    ASSERT_TRUE(StoredBecomes(LOCK_KP_NORM));
  }
  void TearDown() override {
    if (k) {
      EXPECT_EQ(OPOS_SUCCESS, k->Close());
    }
  }
  void Enable(LONG on) {
    k->SetPropertyNumber(PIDX_DeviceEnabled, on);
    ASSERT_EQ(on, k->GetPropertyNumber(PIDX_DeviceEnabled));
  }
  // The poller has read the key at this position.
  bool StoredBecomes(LONG position) {
    return PumpUntil([&] { return KeylockProbe(*k).StoredKeyPosition() == position; }, kBound);
  }
  bool Arrived(size_t n) {
    return PumpUntil([&] { return co.StatusCount() >= n; }, kBound);
  }
  KeyBackToNormal keyBack;  // destroyed last, after the object has closed
  TestCO co;
  std::unique_ptr<CKeylock> k = std::make_unique<CKeylock>();
};

TEST_F(EndToEndTest, NormalToSupervisorGivesExactlyOneUpdateOnTheOpeningThread) {
  Enable(1);
  PumpFor(kQuiet);
  EXPECT_EQ(0u, co.StatusCount()) << "the starting position is not a change";
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  ASSERT_TRUE(Arrived(1));
  PumpFor(kQuiet);
  EXPECT_EQ(std::vector<LONG>{LOCK_KP_SUPR}, co.StatusUpdates());
  EXPECT_EQ(std::vector<DWORD>{GetCurrentThreadId()}, co.StatusThreads());
  EXPECT_EQ(LOCK_KP_SUPR, k->GetPropertyNumber(PIDXLock_KeyPosition));
}

TEST_F(EndToEndTest, ATourArrivesInOrder) {
  Enable(1);
  const struct {
    BYTE raw;
    LONG position;
  } tour[] = {{KEY_LOCK, LOCK_KP_LOCK}, {KEY_NORMAL, LOCK_KP_NORM}, {KEY_SUPERVISOR, LOCK_KP_SUPR}};
  std::vector<LONG> expected;
  for (const auto& step : tour) {
    ASSERT_TRUE(TurnKey(step.raw));
    expected.push_back(step.position);
    ASSERT_TRUE(Arrived(expected.size())) << "no update for " << step.position;
  }
  PumpFor(kQuiet);
  EXPECT_EQ(expected, co.StatusUpdates());
}

TEST_F(EndToEndTest, TurnsWhileDisabledAreNeverReportedAlsoAfterEnabling) {
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  PumpFor(kQuiet);
  ASSERT_TRUE(TurnKey(KEY_LOCK));
  PumpFor(kQuiet);
  // Enabling reads the switch: the position is there at once, as a starting
  // point, not as a turn.
  Enable(1);
  EXPECT_EQ(LOCK_KP_LOCK, k->GetPropertyNumber(PIDXLock_KeyPosition));
  PumpFor(kQuiet);
  EXPECT_EQ(0u, co.StatusCount());
  ASSERT_TRUE(TurnKey(KEY_NORMAL));
  ASSERT_TRUE(Arrived(1));
  EXPECT_EQ(std::vector<LONG>{LOCK_KP_NORM}, co.StatusUpdates());
}

TEST_F(EndToEndTest, FrozenTurnsWaitAndDrainInOrder) {
  Enable(1);
  k->COFreezeEvents(TRUE);
  ASSERT_TRUE(TurnKey(KEY_LOCK));
  ASSERT_TRUE(StoredBecomes(LOCK_KP_LOCK));
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  ASSERT_TRUE(StoredBecomes(LOCK_KP_SUPR));
  PumpFor(kQuiet);
  EXPECT_EQ(0u, co.StatusCount());
  k->COFreezeEvents(FALSE);
  ASSERT_TRUE(Arrived(2));
  EXPECT_EQ((std::vector<LONG>{LOCK_KP_LOCK, LOCK_KP_SUPR}), co.StatusUpdates());
}

TEST_F(EndToEndTest, AWaitOnTheOpeningThreadSeesTheTurnAndTheEventFollowsAfterIt) {
  Enable(1);
  ASSERT_TRUE(TurnKey(KEY_LOCK));
  EXPECT_EQ(OPOS_SUCCESS, k->WaitForKeylockChange(LOCK_KP_LOCK, 3000));
  // The update waited in this thread's queue while it slept.
  ASSERT_TRUE(Arrived(1));
  EXPECT_EQ(std::vector<LONG>{LOCK_KP_LOCK}, co.StatusUpdates());
}

}  // namespace
