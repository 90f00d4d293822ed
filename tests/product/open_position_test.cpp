// The key position is known when OpenService returns: an application that
// opens, enables and reads KeyPosition at once gets the switch's position,
// and a wait for a change that nobody makes times out.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"

#ifndef _WIN32
#include "winstandin/testing_devices.h"
#endif

namespace {

using namespace keylock_test;

// Longer than one poll period (the cases run the poller at kTestPollMs):
// every poller cycle that could report the starting position has run by then.
constexpr DWORD kPastOnePeriod = kQuiet;

class OpenPosition : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_Device.Present()) GTEST_SKIP() << "the port driver " << kPortDriverDevice << " is not installed";
    ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
    ASSERT_EQ(PLATFORM_NT, KeylockProbe(*m_Keylock).Platform()) << "these cases read through the driver";
  }
  void TearDown() override {
    if (m_Keylock) m_Keylock->Close();
    Reachable(true);
    if (m_Device.Present()) {
      m_Device.SetFault(GPD_FAULT_NONE);
      m_Device.SetKey(KEY_NORMAL);
    }
  }
  // Makes the driver unreachable (absent or refusing) or reachable again.
  void Reachable(bool yes, bool absent = false) {
#ifndef _WIN32
    WinStandinSetGpdPresent(yes || !absent ? TRUE : FALSE);
#endif
    if (m_Device.Present()) m_Device.SetFault(yes || absent ? GPD_FAULT_NONE : GPD_FAULT_REFUSE);
  }
  void OpenAndEnable() {
    KeylockProbe(*m_Keylock).SetPollPeriod(kTestPollMs);
    ASSERT_EQ(OPOS_SUCCESS, m_Keylock->OpenService("Keylock", "Keylock", &m_CO));
    m_Keylock->SetPropertyNumber(PIDX_DeviceEnabled, 1);
    ASSERT_EQ(OPOS_SUCCESS, m_Keylock->GetPropertyNumber(PIDX_ResultCode));
  }
  LONG KeyPosition() { return m_Keylock->GetPropertyNumber(PIDXLock_KeyPosition); }

  GpdDevice m_Device;
  TestCO m_CO;
  std::unique_ptr<CKeylock> m_Keylock = std::make_unique<CKeylock>();
};

struct StartCase {
  const char* name;
  BYTE raw;            // the switch when the service opens
  enum { Answers, Refuses, Absent } driver;
  BYTE earlier;        // the switch of an earlier open period, 0 for none
  LONG expected;       // KeyPosition right after OpenService and enabling
};
std::ostream& operator<<(std::ostream& os, const StartCase& c) { return os << c.name; }

class OpenPositionCases : public OpenPosition, public ::testing::WithParamInterface<StartCase> {};

// Right after OpenService and enabling, KeyPosition is the switch's position;
// the starting position is never reported. A reading that shows no position
// leaves what an earlier open period left, and then the first position read
// is a change, even when it equals that earlier one.
TEST_P(OpenPositionCases, KeyPositionHoldsTheSwitchFromTheStart) {
  const StartCase& c = GetParam();
#ifdef _WIN32
  if (c.driver == StartCase::Absent) GTEST_SKIP() << "the driver can be made absent only on the stand-in";
#endif
  if (c.earlier != 0) {
    ASSERT_TRUE(m_Device.SetKey(c.earlier));
    OpenAndEnable();
    ASSERT_EQ(OPOS_SUCCESS, m_Keylock->Close());
  }
  ASSERT_TRUE(m_Device.SetKey(c.raw));
  if (c.driver != StartCase::Answers) Reachable(false, c.driver == StartCase::Absent);
  OpenAndEnable();
  EXPECT_EQ(c.expected, KeyPosition());
  PumpFor(kPastOnePeriod);
  EXPECT_EQ(c.expected, KeyPosition());
  EXPECT_TRUE(m_CO.StatusUpdates().empty()) << "the starting position was reported";
  if (DecodeKeySwitch(c.raw) != 0 && c.driver == StartCase::Answers) return;

  // The first position that decodes counts as a change.
  Reachable(true);
  ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));
  ASSERT_TRUE(PumpUntil([&] { return m_CO.StatusCount() >= 1; }, kBound));
  EXPECT_EQ(std::vector<LONG>{LOCK_KP_NORM}, m_CO.StatusUpdates());
  EXPECT_EQ(LOCK_KP_NORM, KeyPosition());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenPositionCases,
    ::testing::Values(StartCase{"Lock", KEY_LOCK, StartCase::Answers, 0, LOCK_KP_LOCK},
                      StartCase{"Normal", KEY_NORMAL, StartCase::Answers, 0, LOCK_KP_NORM},
                      StartCase{"Supervisor", KEY_SUPERVISOR, StartCase::Answers, 0, LOCK_KP_SUPR},
                      StartCase{"Undecodable", 0x00, StartCase::Answers, 0, 0},
                      StartCase{"UndecodableAfterAnEarlierOpen", 0x04, StartCase::Answers,
                                KEY_NORMAL, LOCK_KP_NORM},
                      StartCase{"DriverRefuses", KEY_LOCK, StartCase::Refuses,
                                KEY_SUPERVISOR, LOCK_KP_SUPR},
                      StartCase{"DriverAbsent", KEY_LOCK, StartCase::Absent, 0, 0}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// An application that waits for the next turn right after enabling must not
// be told that the key moved when nobody touched it.
TEST_F(OpenPosition, WaitForAnyChangeRightAfterEnablingTimesOutWhenTheKeyStays) {
  ASSERT_TRUE(m_Device.SetKey(KEY_SUPERVISOR));
  OpenAndEnable();
  EXPECT_EQ(OPOS_E_TIMEOUT, m_Keylock->WaitForKeylockChange(LOCK_KP_ANY, 10 * kTestPollMs));
  EXPECT_EQ(OPOS_E_TIMEOUT, m_Keylock->GetPropertyNumber(PIDX_ResultCode));
  PumpFor(kPastOnePeriod);
  EXPECT_TRUE(m_CO.StatusUpdates().empty());
  EXPECT_EQ(LOCK_KP_SUPR, KeyPosition());
}

}  // namespace
