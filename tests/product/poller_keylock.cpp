// The key position poller against the virtual keylock: what it stores, which
// changes it reports, how it stops, and a key turned by another process.
//
// The fixture starts the poller as OpenService does (the baseline reading,
// a manual-reset stop event, then CreateThread) on a service object that is
// not opened but has an event window on the test's thread, as OpenService
// makes it: what the poller hands on reaches that window's queue while the
// test dispatches its messages, and stays there, since no event thread fires
// it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "events/EventRecord.h"
#include "hardware/PortIo.h"
#include "opos/Opos.h"
#include "keylock_probe.h"
#include "keylock_test.h"

#ifndef _WIN32
#include "winstandin/testing_devices.h"
#endif

using namespace keylock_test;

namespace {

using Arrival = EventWindowProbe::Queued;

class Poller : public ::testing::Test {
 protected:
  Poller() : m_Keylock(new CKeylock), m_Probe(*m_Keylock) {}

  void SetUp() override {
    if (!m_Device.Present()) GTEST_SKIP() << "the port driver " GPD_DEVICE_NAME " is not installed";
    ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
    // The starting position of every case: the driver may be shared, as
    // under Wine, with a case before that failed midway.
    ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));
    ASSERT_EQ(m_Probe.Platform(), PLATFORM_NT) << "these cases read through the driver";
    ASSERT_TRUE(m_Probe.CreateGates());
    m_pWindow = m_Probe.CreateWindowHere();
    ASSERT_NE(m_pWindow, nullptr);
  }

  void TearDown() override {
    StopPoller();
#ifndef _WIN32
    WinStandinSetGpdPresent(TRUE);
#endif
    if (m_Device.Present()) m_Device.SetKey(KEY_NORMAL);
  }

  void StartPoller() {
    m_Probe.SetPollPeriod(kTestPollMs);
    ASSERT_TRUE(m_Probe.StartPoller());
  }
  // Signals the stop event and waits, bounded, for the thread to end.
  bool StopPoller() {
    const bool ended = m_Probe.StopPoller(10000);
    EXPECT_TRUE(ended) << "the poller did not end after its stop event";
    return ended;
  }
  void Enable(LONG on) { m_Keylock->SetPropertyNumber(PIDX_DeviceEnabled, on); }

  // What reached the window so far; dispatches what is posted to it first.
  std::vector<Arrival> Arrivals() {
    PumpFor(0);
    return EventWindowProbe(m_pWindow).Queue();
  }
  bool KeyPositionBecomes(LONG position) {
    return PumpUntil([&] { return m_Probe.StoredKeyPosition() == position; }, kBound);
  }
  bool ArrivalsReach(size_t count) {
    return PumpUntil([&] { return EventWindowProbe(m_pWindow).Queue().size() >= count; }, kBound);
  }

  // Waits until the poller has finished at least one whole cycle from now:
  // every reading starts by selecting the key register, so after the index
  // is moved elsewhere the second selection seen proves that the cycle in
  // between ran to its end. (A reading that races the move reads another
  // register, which shows no position and is ignored.)
  bool WholeCyclePassed() {
    for (int selection = 0; selection < 2; ++selection) {
      if (!m_Device.WriteByte(0, 0x00)) return false;
      if (!PumpUntil(
              [&] {
                BYTE index = 0;
                return m_Device.SelectedIndex(&index) && index == KEYLOCK_REGISTER;
              },
              10000))
        return false;
    }
    return true;
  }

  NoTrace m_NoTrace;
  KeylockPtr m_Keylock;
  KeylockProbe m_Probe;
  CEventInterface* m_pWindow = nullptr;  // the service object's; its teardown destroys it
  GpdDevice m_Device;
};

TEST_F(Poller, StartingPositionIsStoredButNotReported) {
  ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));
  Enable(1);
  StartPoller();
  ASSERT_TRUE(KeyPositionBecomes(LOCK_KP_NORM));
  ASSERT_TRUE(WholeCyclePassed());
  EXPECT_TRUE(Arrivals().empty());
}

TEST_F(Poller, EnabledTurnGivesOneStatusUpdate) {
  ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));
  Enable(1);
  StartPoller();
  ASSERT_TRUE(KeyPositionBecomes(LOCK_KP_NORM));
  ASSERT_TRUE(m_Device.SetKey(KEY_SUPERVISOR));
  ASSERT_TRUE(ArrivalsReach(1));
  // The key stays put for further cycles: still the one record.
  ASSERT_TRUE(WholeCyclePassed());
  ASSERT_TRUE(WholeCyclePassed());
  EXPECT_EQ(Arrivals(),
            (std::vector<Arrival>{{STATUS_UPDATE_EVENT, LOCK_KP_SUPR, 1}}));
  EXPECT_EQ(m_Keylock->GetPropertyNumber(PIDXLock_KeyPosition), LOCK_KP_SUPR);
}

TEST_F(Poller, EachPositionIsReportedInTurn) {
  Enable(1);
  StartPoller();
  ASSERT_TRUE(KeyPositionBecomes(LOCK_KP_NORM));
  const struct {
    BYTE raw;
    LONG position;
  } turns[] = {{KEY_LOCK, LOCK_KP_LOCK}, {0xFE, LOCK_KP_NORM}, {0x85, LOCK_KP_SUPR}, {0xFF, LOCK_KP_LOCK}};
  std::vector<Arrival> expected;
  for (const auto& t : turns) {
    ASSERT_TRUE(m_Device.SetKey(t.raw));
    expected.push_back({STATUS_UPDATE_EVENT, t.position, 1});
    ASSERT_TRUE(ArrivalsReach(expected.size())) << "raw 0x" << std::hex << int(t.raw);
  }
  EXPECT_EQ(Arrivals(), expected);
}

// Bytes that show no position are ignored: the stored position stays and
// nothing is reported; the next byte that decodes is compared as usual.
TEST_F(Poller, UndecodableReadingsChangeNothing) {
  Enable(1);
  StartPoller();
  ASSERT_TRUE(KeyPositionBecomes(LOCK_KP_NORM));
  for (BYTE raw : {BYTE{0x00}, BYTE{0x04}, BYTE{0xF8}}) {
    ASSERT_TRUE(m_Device.SetKey(raw));
    ASSERT_TRUE(WholeCyclePassed());
    EXPECT_EQ(m_Probe.StoredKeyPosition(), LOCK_KP_NORM) << "raw 0x" << std::hex << int(raw);
  }
  EXPECT_TRUE(Arrivals().empty());
  ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));
  ASSERT_TRUE(WholeCyclePassed());
  EXPECT_TRUE(Arrivals().empty()) << "back at the reported position is no change";
}

// While the device is disabled the poller reads nothing: the index port
// keeps what was written to it last, where every reading would select the
// key register again. Enabling starts the readings again.
TEST_F(Poller, ReadsNothingWhileDisabled) {
  Enable(1);
  StartPoller();
  ASSERT_TRUE(WholeCyclePassed());
  Enable(0);
  PumpFor(50);  // a reading already under way ends
  ASSERT_TRUE(m_Device.WriteByte(0, 0x00));
  PumpFor(1300);  // more than two default periods
  BYTE index = 0xFF;
  ASSERT_TRUE(m_Device.SelectedIndex(&index));
  EXPECT_EQ(index, 0x00) << "the poller read the switch while the device was disabled";
  Enable(1);
  EXPECT_TRUE(WholeCyclePassed()) << "the poller did not wake when the device was enabled";
}

TEST_F(Poller, TurnWhileDisabledIsNeverReportedLater) {
  Enable(0);
  StartPoller();
  ASSERT_TRUE(KeyPositionBecomes(LOCK_KP_NORM));
  ASSERT_TRUE(m_Device.SetKey(KEY_SUPERVISOR));
  m_Keylock->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  // The enabling's own reading is the new starting point.
  EXPECT_EQ(m_Probe.StoredKeyPosition(), LOCK_KP_SUPR);
  ASSERT_TRUE(WholeCyclePassed());
  ASSERT_TRUE(WholeCyclePassed());
  EXPECT_TRUE(Arrivals().empty());
  // The next real turn is the first report.
  ASSERT_TRUE(m_Device.SetKey(KEY_LOCK));
  ASSERT_TRUE(ArrivalsReach(1));
  EXPECT_EQ(Arrivals(), (std::vector<Arrival>{{STATUS_UPDATE_EVENT, LOCK_KP_LOCK, 1}}));
}

// A baseline that shows no position leaves "last reported" at none, so the
// first reading that decodes is a change.
TEST_F(Poller, UndecodableBaselineMakesTheFirstPositionAChange) {
  ASSERT_TRUE(m_Device.SetKey(0x00));
  Enable(1);
  StartPoller();
  ASSERT_TRUE(WholeCyclePassed());  // the baseline and a cycle have read 0x00
  EXPECT_EQ(m_Probe.StoredKeyPosition(), 0);
  ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));
  ASSERT_TRUE(ArrivalsReach(1));
  EXPECT_EQ(Arrivals(), (std::vector<Arrival>{{STATUS_UPDATE_EVENT, LOCK_KP_NORM, 1}}));
}

TEST_F(Poller, RefusingDriverLeavesThePositionAndReportsNothing) {
  m_Probe.StoreKeyPosition(LOCK_KP_SUPR);  // left by an earlier open period
  Enable(1);
  ASSERT_TRUE(m_Device.SetKey(KEY_LOCK));
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_REFUSE));
  StartPoller();
  // Nothing can be observed through a refusing driver; a fixed window of
  // many periods lets the poller run its cycles before the look.
  Sleep(kQuiet);
  EXPECT_EQ(m_Probe.StoredKeyPosition(), LOCK_KP_SUPR);
  EXPECT_TRUE(Arrivals().empty()) << "an old position is not reported as a turn";
  // Once the driver answers again, polling goes on at the same period.
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
  ASSERT_TRUE(ArrivalsReach(1));
  EXPECT_EQ(Arrivals(), (std::vector<Arrival>{{STATUS_UPDATE_EVENT, LOCK_KP_LOCK, 1}}));
}

#ifndef _WIN32
TEST_F(Poller, AbsentDriverLeavesThePositionAndReportsNothing) {
  m_Probe.StoreKeyPosition(LOCK_KP_NORM);
  Enable(1);
  ASSERT_TRUE(m_Device.SetKey(KEY_SUPERVISOR));
  WinStandinSetGpdPresent(FALSE);
  StartPoller();
  Sleep(kQuiet);  // as above: many periods with nothing to observe
  EXPECT_EQ(m_Probe.StoredKeyPosition(), LOCK_KP_NORM);
  EXPECT_TRUE(Arrivals().empty());
  ASSERT_TRUE(StopPoller());
}
#endif

TEST_F(Poller, StopEventEndsThePollerDuringItsPause) {
  StartPoller();
  ASSERT_TRUE(KeyPositionBecomes(LOCK_KP_NORM));
  ASSERT_TRUE(m_Probe.SignalPollerStop());
  DWORD code = STILL_ACTIVE;
  ASSERT_TRUE(m_Probe.WaitPollerEnded(10000, &code));
  EXPECT_EQ(code, 0u);
}

// Runs the keylock command with one argument list and waits, bounded, for its
// exit code; -1 when it could not be started or did not end in time.
int RunKeylockCommand(const std::vector<std::string>& arguments) {
  childprocess::Request request;
#ifdef _WIN32
  request.program = std::string("Z:") + KEYLOCK_BIN_DIR "/keylock.exe";
  for (char& c : request.program)
    if (c == '/') c = '\\';
#else
  request.program = KEYLOCK_BIN_DIR "/keylock";
#endif
  for (const std::string& a : arguments) request.arguments += (request.arguments.empty() ? "" : " ") + a;
  request.timeoutMs = 30000;
  const childprocess::Result run = childprocess::RunProgram(request);
  if (!run.failure.empty()) std::fprintf(stderr, "keylock %s: %s\n", request.arguments.c_str(), run.failure.c_str());
  return run.status;
}

// The key turned by the keylock command in a second process.
TEST_F(Poller, FollowsAKeyTurnedByAnotherProcess) {
  Enable(1);
  StartPoller();
  ASSERT_TRUE(KeyPositionBecomes(LOCK_KP_NORM));
  const struct {
    const char* argument;
    LONG position;
  } turns[] = {{"supervisor", LOCK_KP_SUPR}, {"lock", LOCK_KP_LOCK}, {"normal", LOCK_KP_NORM}};
  for (const auto& t : turns) {
    ASSERT_EQ(RunKeylockCommand({"turn", t.argument}), 0) << t.argument;
    EXPECT_TRUE(KeyPositionBecomes(t.position)) << t.argument;
  }
}

TEST_F(Poller, KeylockCommandTurnsRawBytesAndRejectsBadArguments) {
  Enable(1);
  StartPoller();
  ASSERT_TRUE(KeyPositionBecomes(LOCK_KP_NORM));
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
  } cases[] = {
      {{"turn"}, 2},           {{"turn", "sideways"}, 2},       {{"turn", "raw"}, 2},
      {{"turn", "raw", "0x100"}, 2}, {{"turn", "raw", "-1"}, 2}, {{"turn", "raw", "0x0Dz"}, 2},
      {{"turn", "lock", "extra"}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(RunKeylockCommand(c.arguments), c.exitCode) << c.arguments.size();
  ASSERT_TRUE(WholeCyclePassed());
  EXPECT_EQ(m_Probe.StoredKeyPosition(), LOCK_KP_NORM) << "a refused command does not turn the key";
  ASSERT_EQ(RunKeylockCommand({"turn", "raw", "0x85"}), 0);
  EXPECT_TRUE(KeyPositionBecomes(LOCK_KP_SUPR));
  ASSERT_EQ(RunKeylockCommand({"position"}), 0);
}

// Refused before any service object is made, so no registration is needed.
TEST(KeylockWatchArguments, BadSecondCountsAreRefused) {
  const struct {
    const char* seconds;
    const char* why;
  } cases[] = {
      {"99999999999999999999", "beyond the 64-bit range"},
      {"-1", "negative"},
      {"5s", "trailing text"},
      {"", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunKeylockCommand({"watch", "--seconds", c.seconds}), 2) << c.why;
  EXPECT_EQ(RunKeylockCommand({"watch", "--minutes", "1"}), 2) << "unknown option";
}

}  // namespace
