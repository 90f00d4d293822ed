// CheckHealth reads the key switch once and tells what it found: success
// only for a reading that shows a position, OPOS_E_NOHARDWARE with the cause
// in CheckHealthText otherwise.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <ostream>
#include <string>

#include "keylock_probe.h"
#include "keylock_test.h"

#ifndef _WIN32
#include "winstandin/testing_devices.h"
#endif

namespace {

using namespace keylock_test;

enum class Driver { Answers, Absent, Refuses, AnswersShort };

struct HealthCase {
  const char* name;
  LONG level;
  // The byte put into the key switch before the check. It need not be a valid position: 0x04 is
  // used for a switch that answers but shows none.
  BYTE raw;
  Driver driver;
  // Checked in three places: the return value, ResultCode and the rc in the closing trace line.
  LONG expected;
  // CheckHealthText, whole; or its start and end where the middle is an
  // error code that differs between the targets.
  std::string text;
  // Empty means that text is compared whole. DriverRefuses sets it to ")", so its text must start
  // with "... (error " and end with ")", whatever code stands between.
  std::string textEnd;
};
// Lets a failing case be printed by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const HealthCase& c) { return os << c.name; }

class CheckHealth : public ::testing::TestWithParam<HealthCase> {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
  // which is why it asks again whether the device is present.
  void SetUp() override {
    if (!m_Device.Present()) GTEST_SKIP() << "the port driver " << kPortDriverDevice << " is not installed";
    ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
    ASSERT_EQ(PLATFORM_NT, KeylockProbe(*m_Keylock).Platform()) << "these cases read through the driver";
  }
  void TearDown() override {
#ifndef _WIN32
    // Undoes the Absent case first, ahead of the resets below that go through the device.
    WinStandinSetGpdPresent(TRUE);
#endif
    if (m_Device.Present()) {
      m_Device.SetFault(GPD_FAULT_NONE);
      m_Device.SetKey(KEY_NORMAL);
    }
  }
  std::string Text() { return TakeBstr(m_Keylock->GetPropertyString(PIDX_CheckHealthText)); }

  GpdDevice m_Device;
  std::unique_ptr<CKeylock> m_Keylock = std::make_unique<CKeylock>();
};

TEST_P(CheckHealth, ReadsTheSwitchAndNamesWhatItFound) {
  const HealthCase& c = GetParam();
  // The key is turned before the driver is made absent or faulty, while requests to it can still
  // succeed.
  ASSERT_TRUE(m_Device.SetKey(c.raw));
  switch (c.driver) {
    case Driver::Answers: break;
    case Driver::Absent:
#ifdef _WIN32
      GTEST_SKIP() << "the driver can be made absent only on the stand-in";
#else
      WinStandinSetGpdPresent(FALSE);
#endif
      break;
    case Driver::Refuses: ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_REFUSE)); break;
    case Driver::AnswersShort: ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_SHORT)); break;
  }
  TraceCapture trace(false);
  m_Keylock = std::make_unique<CKeylock>();  // traces into the capture
  m_Keylock->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  // A value no case expects, so a match on ResultCode below shows that CheckHealth itself stored
  // it.
  m_Keylock->SetPropertyNumber(PIDX_ResultCode, -7);

  EXPECT_EQ(c.expected, m_Keylock->CheckHealth(c.level));
  EXPECT_EQ(c.expected, m_Keylock->GetPropertyNumber(PIDX_ResultCode));
  const std::string text = Text();
  if (c.textEnd.empty()) {
    EXPECT_EQ(c.text, text);
  } else {
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(0u, text.rfind(c.text, 0)) << text;
    // Must stop the test on failure: with a text shorter than textEnd the subtraction below would
    // wrap and substr would throw. The sum also keeps start and end from overlapping.
    ASSERT_GE(text.size(), c.text.size() + c.textEnd.size()) << text;
    EXPECT_EQ(c.textEnd, text.substr(text.size() - c.textEnd.size())) << text;
  }
  // Uses the text actually read, not c.text, so the error code in the middle is compared too.
  EXPECT_TRUE(trace.Has(": CheckHealth: " + text)) << "the outcome is traced";
  EXPECT_TRUE(trace.Has(": CheckHealth returning, rc=" + std::to_string(c.expected) + " (Level=" +
                        std::to_string(c.level) + ")"));
  // The reading leaves the key position to the poller.
  EXPECT_EQ(0, KeylockProbe(*m_Keylock).StoredKeyPosition());
}

const std::string kDriver = std::string("port driver ") + kPortDriverDevice;

// Each level succeeds once with a different key position; the failures then vary the cause. The
// names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckHealth,
    ::testing::Values(
        HealthCase{"Internal", OPOS_CH_INTERNAL, KEY_NORMAL, Driver::Answers, OPOS_SUCCESS,
                   "Internal HCheck: Successful", ""},
        HealthCase{"External", OPOS_CH_EXTERNAL, KEY_LOCK, Driver::Answers, OPOS_SUCCESS,
                   "External HCheck: Successful", ""},
        HealthCase{"Interactive", OPOS_CH_INTERACTIVE, KEY_SUPERVISOR, Driver::Answers, OPOS_SUCCESS,
                   "Interactive HCheck: Successful", ""},
        HealthCase{"DriverAbsent", OPOS_CH_INTERNAL, KEY_NORMAL, Driver::Absent, OPOS_E_NOHARDWARE,
                   "Internal HCheck: " + kDriver + " not available (error 2)", ""},
        HealthCase{"DriverRefuses", OPOS_CH_EXTERNAL, KEY_NORMAL, Driver::Refuses, OPOS_E_NOHARDWARE,
                   "External HCheck: " + kDriver + " refused the request (error ", ")"},
        HealthCase{"DriverAnswersShort", OPOS_CH_INTERACTIVE, KEY_NORMAL, Driver::AnswersShort,
                   OPOS_E_NOHARDWARE, "Interactive HCheck: " + kDriver + " answered 0 of 1 bytes", ""},
        HealthCase{"NoPosition", OPOS_CH_INTERNAL, 0x04, Driver::Answers, OPOS_E_NOHARDWARE,
                   "Internal HCheck: key switch shows no position (register 0x26 reads 0x04)", ""}),
    [](const ::testing::TestParamInfo<HealthCase>& info) { return std::string(info.param.name); });

// Disabled, or an unknown level: the results stay as they were, nothing is
// read and the text keeps what the last check left.
TEST(CheckHealthRefused, DisabledAndUnknownLevelsKeepTheirResultsAndTheText) {
  GpdDevice device;
  if (!device.Present()) GTEST_SKIP() << "the port driver " << kPortDriverDevice << " is not installed";
  ASSERT_TRUE(device.SetFault(GPD_FAULT_NONE));
  ASSERT_TRUE(device.SetKey(KEY_NORMAL));
  CKeylock k;
  k.SetPropertyNumber(PIDX_DeviceEnabled, 1);
  // A successful check first, so that there is a known text for the refused calls to leave alone.
  ASSERT_EQ(OPOS_SUCCESS, k.CheckHealth(OPOS_CH_INTERNAL));
  // Levels 0 and 4 lie just outside the valid 1 to 3. The pair {0, 4} breaks both rules and
  // expects OPOS_E_DISABLED, so the enabled state takes precedence over the level.
  const struct {
    LONG enabled, level, expected;
  } cases[] = {{1, 0, OPOS_E_ILLEGAL}, {1, 4, OPOS_E_ILLEGAL}, {0, 1, OPOS_E_DISABLED}, {0, 4, OPOS_E_DISABLED}};
  for (const auto& c : cases) {
    k.SetPropertyNumber(PIDX_DeviceEnabled, c.enabled);
    EXPECT_EQ(c.expected, k.CheckHealth(c.level)) << "enabled " << c.enabled << ", level " << c.level;
    EXPECT_EQ(c.expected, k.GetPropertyNumber(PIDX_ResultCode));
    // ResultCode changes with each refusal while this text stays that of the first check.
    EXPECT_EQ("Internal HCheck: Successful", TakeBstr(k.GetPropertyString(PIDX_CheckHealthText)));
  }
}

}  // namespace
