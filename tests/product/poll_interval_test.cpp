// The poll period that the device entry's "PollInterval" value sets (the
// poller's pause and WaitForKeylockChange's step), and the poller's one
// driver handle for its whole life.
#include <gtest/gtest.h>

#include <windows.h>
#include <intrin.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "opos/Opos.h"
#include "gpd_control.h"
#include "service/Keylock.h"
#include "test_co.h"

#ifndef _WIN32
#include "winstandin/testing_devices.h"
#endif

using namespace keylock_test;

namespace {

// Between the shortest step (50 ms here) and the default one (500 ms), far
// enough from both that a sleep that ends a tick early or a busy machine
// cannot move a wait to the wrong side.
constexpr ULONGLONG kBetweenSteps = 300;

// The device's OPOS entry, written for one test and removed after it.
class DeviceEntry {
 public:
  explicit DeviceEntry(const std::string& name) : m_Path(std::string(OPOS_KEYLOCK_REGISTRY_ROOT) + "\\" + name) {
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &m_hKey, NULL);
  }
  ~DeviceEntry() {
    if (m_hKey != NULL) RegCloseKey(m_hKey);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, m_Path.c_str());
  }
  bool Set(DWORD type, const void* data, DWORD size) {
    return m_hKey != NULL &&
           RegSetValueExA(m_hKey, "PollInterval", 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
  }

 private:
  std::string m_Path;
  HKEY m_hKey = NULL;
};

// A service opened on the device NAME, enabled, its key at normal; with a
// PollInterval value when one is given.
class PollingService {
 public:
  explicit PollingService(const char* name, const DWORD* period = nullptr) : m_Name(name), m_Entry(name) {
    if (period != nullptr) m_Entry.Set(REG_DWORD, period, sizeof(*period));
  }
  DeviceEntry& Entry() { return m_Entry; }
  // Makes the service object (which reads the trace switches now), opens and
  // enables it; the key stands at normal, which OpenService has read.
  bool Open() {
    if (!TurnKey(KEY_NORMAL)) return false;
    m_Keylock = std::make_unique<CKeylock>();
    if (m_Keylock->OpenService("Keylock", m_Name, &m_CO) != OPOS_SUCCESS) return false;
    m_Keylock->SetPropertyNumber(PIDX_DeviceEnabled, 1);
    return m_Keylock->GetPropertyNumber(PIDXLock_KeyPosition) == LOCK_KP_NORM;
  }
  CKeylock& Keylock() { return *m_Keylock; }
  TestCO& CO() { return m_CO; }
  bool Arrived(size_t n) {
    return PumpUntil([&] { return m_CO.StatusCount() >= n; }, kBound);
  }

 private:
  KeyBackToNormal m_KeyBack;  // destroyed last, after the object has closed
  const char* m_Name;
  DeviceEntry m_Entry;
  TestCO m_CO;
  std::unique_ptr<CKeylock> m_Keylock;  // goes before the control object it calls
};

struct PollCase {
  const char* name;
  DWORD type;  // REG_NONE: no value at all
  DWORD number;
  const char* text;  // the data of a REG_SZ
  DWORD period;      // what the service polls at
  bool traced;       // the unusable value is named in the trace
};

void PrintTo(const PollCase& c, std::ostream* out) { *out << c.name; }

class PollIntervalTest : public ::testing::TestWithParam<PollCase> {};

// The period the service takes from the entry, exactly; and for the short
// ones, what it is used for: the step of a wait that cannot succeed gives up
// after one whole step, however short its time-out. (A step of the default
// or a longer period would only make the case slower: the shipped default
// is pinned with the other shipped timings.)
TEST_P(PollIntervalTest, SetsThePeriodOfTheWaitAndTracesWhatItRefuses) {
  const PollCase& c = GetParam();
  PollingService service("PollTest");
  if (c.type == REG_DWORD) {
    ASSERT_TRUE(service.Entry().Set(REG_DWORD, &c.number, sizeof(c.number)));
  } else if (c.type == REG_SZ) {
    ASSERT_TRUE(service.Entry().Set(REG_SZ, c.text, static_cast<DWORD>(std::strlen(c.text) + 1)));
  }
  TraceCapture trace(false);
  ASSERT_TRUE(service.Open());
  CKeylock& k = service.Keylock();
  EXPECT_EQ(KeylockProbe(k).PollPeriod(), c.period);

  if (c.period < KEYLOCK_POLL_DEFAULT_MS) {
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(OPOS_E_TIMEOUT, k.WaitForKeylockChange(LOCK_KP_ANY, 1));
    const ULONGLONG waited = GetTickCount64() - start;
    EXPECT_LT(waited, kBetweenSteps) << "a step of the default period, not of " << c.period << " ms";
  }
  EXPECT_EQ(OPOS_SUCCESS, k.Close());

  bool named = false;
  for (const std::string& line : trace.Lines()) named = named || line.find("PollInterval") != std::string::npos;
  EXPECT_EQ(c.traced, named);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PollIntervalTest,
    ::testing::Values(PollCase{"no value: the default", REG_NONE, 0, "", 500, false},
                      PollCase{"20 ms, the shortest", REG_DWORD, 20, "", 20, false},
                      PollCase{"50 ms", REG_DWORD, 50, "", 50, false},
                      PollCase{"19 ms: too short", REG_DWORD, 19, "", 500, true},
                      PollCase{"0 ms", REG_DWORD, 0, "", 500, true},
                      PollCase{"5000 ms, the longest", REG_DWORD, 5000, "", 5000, false},
                      PollCase{"5001 ms: too long", REG_DWORD, 5001, "", 500, true},
                      PollCase{"a string", REG_SZ, 0, "50", 500, true}));

// With a 20 ms period a cashier's turns arrive well inside what a single
// 500 ms period would take.
TEST(PollInterval, ShortPeriodReportsEachTurnQuickly) {
  const DWORD period = 20;
  PollingService service("PollFast", &period);
  ASSERT_TRUE(service.Open());

  const ULONGLONG start = GetTickCount64();
  const BYTE turns[] = {KEY_SUPERVISOR, KEY_LOCK, KEY_NORMAL};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(TurnKey(turns[i]));
    ASSERT_TRUE(service.Arrived(i + 1)) << "turn " << i;
  }
  EXPECT_LT(GetTickCount64() - start, 500u) << "three turns took longer than one default period";
  EXPECT_EQ((std::vector<LONG>{LOCK_KP_SUPR, LOCK_KP_LOCK, LOCK_KP_NORM}), service.CO().StatusUpdates());
  EXPECT_EQ(OPOS_SUCCESS, service.Keylock().Close());
}

// A driver that refuses for a while: the poller lets go of its handle after
// a failed request and opens a new one, so turns arrive again afterwards.
TEST(PollInterval, PollerRecoversAfterTheDriverRefused) {
  const DWORD period = 20;
  PollingService service("PollRefuse", &period);
  ASSERT_TRUE(service.Open());
  {
    GpdDevice device;
    ASSERT_TRUE(device.Present());
    ASSERT_TRUE(device.SetFault(GPD_FAULT_REFUSE));
    PumpFor(100);  // several refused readings
    ASSERT_TRUE(device.SetFault(GPD_FAULT_NONE));
  }
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  EXPECT_TRUE(service.Arrived(1));
  EXPECT_EQ(std::vector<LONG>{LOCK_KP_SUPR}, service.CO().StatusUpdates());
  EXPECT_EQ(OPOS_SUCCESS, service.Keylock().Close());
}

#ifndef _WIN32
// The poller keeps the handle it opened: once the device can no longer be
// opened, a poller that opened it for every request would go blind.
TEST(PollInterval, PollerKeepsItsDriverHandle) {
  PollingService service("PollKeep");
  ASSERT_TRUE(service.Open());
  // A turn that the poller reports: it has read through its handle. (The
  // position at the start comes from OpenService's own reading.)
  ASSERT_TRUE(TurnKey(KEY_LOCK));
  ASSERT_TRUE(service.Arrived(1));
  WinStandinSetGpdPresent(FALSE);
  // The same virtual keylock, reached without the driver.
  __outbyte(KEYLOCK_INDEX_PORT, KEYLOCK_REGISTER);
  __outbyte(KEYLOCK_DATA_PORT, KEY_SUPERVISOR);
  const bool seen = service.Arrived(2);
  WinStandinSetGpdPresent(TRUE);
  EXPECT_TRUE(seen) << "the poller lost the key when the device could no longer be opened";
  EXPECT_EQ(OPOS_SUCCESS, service.Keylock().Close());
}
#endif

}  // namespace
