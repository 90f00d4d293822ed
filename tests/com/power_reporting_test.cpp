// Power reporting as a device entry asks for it, seen through the dispatch
// interface as a control object sees it: CapPowerReporting from the entry's
// PowerReporting value, the rules for PowerNotify, and the power states that
// the port driver's faults (and, on the stand-in, its removal) give, sent as
// status updates in order with the key turns. A switch that cannot be read
// and one that can again are traced once each, with or without reporting.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "com_client.h"
#include "hardware/KeylockHardware.h"
#ifndef _WIN32
#include <intrin.h>
#endif

#ifndef _WIN32
#include "winstandin/testing_devices.h"
#endif

using namespace comtest;
using namespace keylock_test;

namespace {

constexpr LONG kIdxDeviceEnabled = 3;
constexpr LONG kIdxResultCode = 6;
constexpr LONG kIdxPowerNotify = 13;
constexpr LONG kIdxPowerState = 14;
constexpr LONG kIdxCapPowerReporting = 501;
constexpr LONG kIdxKeyPosition = 4001;
constexpr LONG kIllegal = 106;
constexpr LONG kUnknown = 2000, kOnline = 2001, kOff = 2002, kOffline = 2003, kOffOffline = 2004;
const char kProgId[] = "ZOROPOS.RIZEZ232.SO";
const char kDeviceRoot[] = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\Keylock\\";
// The waits are the tests' own (test_timing.h): kBound for what must come,
// kQuiet, ten poll periods of the entry, for anything more that would show.

// A device entry with PollInterval kTestPollMs and, when given, a PowerReporting value
// of the given type; removed afterwards.
class PowerEntry {
 public:
  PowerEntry(const std::string& name, DWORD type, const void* data, DWORD size)
      : m_Path(std::string(kDeviceRoot) + name) {
    HKEY key = NULL;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) !=
        ERROR_SUCCESS)
      return;
    const DWORD poll = kTestPollMs;
    m_Made = RegSetValueExA(key, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&poll), sizeof(poll)) ==
             ERROR_SUCCESS;
    if (data != nullptr)
      m_Made = m_Made && RegSetValueExA(key, "PowerReporting", 0, type, static_cast<const BYTE*>(data), size) ==
                             ERROR_SUCCESS;
    RegCloseKey(key);
  }
  ~PowerEntry() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, m_Path.c_str()); }
  bool Made() const { return m_Made; }

 private:
  std::string m_Path;
  bool m_Made = false;
};

// A service object created through COM and opened on its own device entry
// with a control object of the tests; the driver answers, the key at normal.
class PowerService : public RegisteredModule {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_pModule->Loaded()) << "cannot load " << s_pModule->Path();
    if (!m_Device.Present()) GTEST_SKIP() << "the port driver " << kPortDriverDevice << " is not installed";
    ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
    ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));
  }
  void TearDown() override {
    if (m_pDisp) {
      Call(m_pDisp, "Close");
      m_pDisp->Release();
    }
#ifndef _WIN32
    WinStandinSetGpdPresent(TRUE);
#endif
    if (m_Device.Present()) {
      m_Device.SetFault(GPD_FAULT_NONE);
      m_Device.SetKey(KEY_NORMAL);
    }
  }

  // Opens the object on an entry whose PowerReporting is the DWORD given
  // (none: no such value).
  void Open(const DWORD* reporting) {
    m_Entry = std::make_unique<PowerEntry>("PowerTest", REG_DWORD, reporting, sizeof(DWORD));
    ASSERT_TRUE(m_Entry->Made());
    OpenOn("PowerTest");
  }
  void OpenOn(const char* device) {
    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromProgID(Wide(kProgId).c_str(), &clsid));
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                     reinterpret_cast<void**>(&m_pDisp)));
    VARIANT cls = Str("Keylock"), dev = Str(device);
    const LONG rc = LongOf(Call(m_pDisp, "OpenService", {cls, dev, Disp(&m_CO)}));
    VariantClear(&cls);
    VariantClear(&dev);
    ASSERT_EQ(0, rc);
  }
  LONG Get(LONG index) { return LongOf(Call(m_pDisp, "GetPropertyNumber", {I4(index)})); }
  // Sets a number; the ResultCode the setter left.
  LONG Set(LONG index, LONG value) {
    Call(m_pDisp, "SetPropertyNumber", {I4(index), I4(value)});
    return Get(kIdxResultCode);
  }
  // Enables with PowerNotify 1: the state found comes at once.
  void EnableNotified() {
    ASSERT_EQ(0, Set(kIdxPowerNotify, 1));
    ASSERT_EQ(0, Set(kIdxDeviceEnabled, 1));
    ASSERT_TRUE(Arrives({kOnline}));
  }
  // The status updates since the last look are exactly these, and nothing
  // follows them within the quiet stretch.
  bool Arrives(const std::vector<LONG>& expected) {
    const size_t want = m_Seen + expected.size();
    PumpUntil([&] { return m_CO.StatusCount() >= want; }, kBound);
    PumpUntil([&] { return m_CO.StatusCount() > want; }, kQuiet);
    const std::vector<LONG> all = m_CO.StatusUpdates();
    const std::vector<LONG> got(all.begin() + static_cast<long>(std::min(m_Seen, all.size())), all.end());
    m_Seen = all.size();
    EXPECT_EQ(expected, got);
    return expected == got;
  }

  GpdDevice m_Device;
  TestCO m_CO;
  std::unique_ptr<PowerEntry> m_Entry;
  IDispatch* m_pDisp = nullptr;
  size_t m_Seen = 0;
};

// --- What the entry asks for ------------------------------------------------

struct EntryCase {
  const char* name;
  DWORD type;
  DWORD value;
  bool present;
  LONG capability;
  bool traced;  // a value that is there but unusable is traced
};
std::ostream& operator<<(std::ostream& os, const EntryCase& c) { return os << c.name; }

class PowerEntryValue : public PowerService, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(PowerEntryValue, SetsCapPowerReporting) {
  const EntryCase& c = GetParam();
  TraceCapture trace(false);
  m_Entry = std::make_unique<PowerEntry>("PowerTest", c.type, c.present ? &c.value : nullptr, sizeof(c.value));
  ASSERT_TRUE(m_Entry->Made());
  OpenOn("PowerTest");
  EXPECT_EQ(c.capability, Get(kIdxCapPowerReporting));
  EXPECT_EQ(0, Get(kIdxPowerNotify));
  EXPECT_EQ(kUnknown, Get(kIdxPowerState));
  bool tracedLine = false;
  for (const std::string& line : trace.Lines())
    tracedLine = tracedLine || line.find("no power reporting") != std::string::npos;
  EXPECT_EQ(c.traced, tracedLine);
  if (c.capability == 0) {
    // The seed's rule: every change of PowerNotify is refused.
    for (LONG value : {0, 1, 2}) EXPECT_EQ(kIllegal, Set(kIdxPowerNotify, value)) << value;
    EXPECT_EQ(0, Get(kIdxPowerNotify));
  }
}

INSTANTIATE_TEST_SUITE_P(Entry, PowerEntryValue,
                         ::testing::Values(EntryCase{"Absent", REG_DWORD, 0, false, 0, false},
                                           EntryCase{"None", REG_DWORD, 0, true, 0, false},
                                           EntryCase{"Standard", REG_DWORD, 1, true, 1, false},
                                           EntryCase{"Advanced", REG_DWORD, 2, true, 2, false},
                                           EntryCase{"OutOfRange", REG_DWORD, 3, true, 0, true},
                                           EntryCase{"NotADword", REG_BINARY, 2, true, 0, true}),
                         [](const ::testing::TestParamInfo<EntryCase>& i) { return std::string(i.param.name); });

// --- PowerNotify and PowerState -------------------------------------------------

TEST_F(PowerService, PowerNotifyIsSetOnlyWhileDisabledAndOnlyToZeroOrOne) {
  const DWORD standard = 1;
  Open(&standard);
  EXPECT_EQ(kIllegal, Set(kIdxPowerNotify, 2));
  EXPECT_EQ(kIllegal, Set(kIdxPowerNotify, -1));
  EXPECT_EQ(0, Get(kIdxPowerNotify));
  EXPECT_EQ(0, Set(kIdxPowerNotify, 1));
  EXPECT_EQ(1, Get(kIdxPowerNotify));
  ASSERT_EQ(0, Set(kIdxDeviceEnabled, 1));
  EXPECT_EQ(kIllegal, Set(kIdxPowerNotify, 0)) << "enabled";
  EXPECT_EQ(1, Get(kIdxPowerNotify));
  ASSERT_EQ(0, Set(kIdxDeviceEnabled, 0));
  EXPECT_EQ(0, Set(kIdxPowerNotify, 0));
  EXPECT_EQ(0, Get(kIdxPowerNotify));
}

TEST_F(PowerService, NoStateIsSentWithoutPowerNotify) {
  const DWORD advanced = 2;
  Open(&advanced);
  ASSERT_EQ(0, Set(kIdxDeviceEnabled, 1));
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_REFUSE));
  PumpFor(kQuiet);
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
  ASSERT_TRUE(m_Device.SetKey(KEY_LOCK));
  EXPECT_TRUE(Arrives({1}));
  EXPECT_EQ(kUnknown, Get(kIdxPowerState));
}

TEST_F(PowerService, EnablingSendsTheStateAndDisablingForgetsIt) {
  const DWORD advanced = 2;
  Open(&advanced);
  EXPECT_EQ(kUnknown, Get(kIdxPowerState));
  EnableNotified();
  EXPECT_EQ(kOnline, Get(kIdxPowerState));
  ASSERT_EQ(0, Set(kIdxDeviceEnabled, 0));
  EXPECT_EQ(kUnknown, Get(kIdxPowerState));
  // Enabled again on a switch that shows no position: the state found.
  ASSERT_TRUE(m_Device.SetKey(0x08));
  ASSERT_EQ(0, Set(kIdxDeviceEnabled, 1));
  EXPECT_TRUE(Arrives({kOffline}));
  EXPECT_EQ(kOffline, Get(kIdxPowerState));
}

// A fault while enabled: the state it stands for once, PowerState the same,
// then 2001 once the switch reads again and the turn made meanwhile after
// it; a turn after that is a plain turn.
struct FaultCase {
  const char* name;
  DWORD reporting;
  enum Fault { Refuse, Short, NoPosition, Removed } fault;
  LONG state;
};
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class PowerFault : public PowerService, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void Inject(FaultCase::Fault fault) {
    switch (fault) {
      case FaultCase::Refuse: ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_REFUSE)); break;
      case FaultCase::Short: ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_SHORT)); break;
      case FaultCase::NoPosition: ASSERT_TRUE(m_Device.SetKey(0x08)); break;
      case FaultCase::Removed:
#ifdef _WIN32
        GTEST_SKIP() << "the driver can be removed only on the stand-in (the Wine lane stops its service)";
#else
        // A driver that goes away: the handles open on it fail, and it
        // cannot be opened again.
        ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_REFUSE));
        WinStandinSetGpdPresent(FALSE);
#endif
        break;
    }
  }
  // Turns the key while the fault lasts: through the driver where it still
  // takes writes, else (on the stand-in) at the ports themselves. False
  // when it cannot be done here.
  bool TurnMeanwhile(FaultCase::Fault fault, BYTE raw) {
    if (fault == FaultCase::Short || fault == FaultCase::NoPosition) return m_Device.SetKey(raw);
#ifdef _WIN32
    return false;
#else
    __outbyte(KEYLOCK_INDEX_PORT, KEYLOCK_REGISTER);
    __outbyte(KEYLOCK_DATA_PORT, raw);
    return true;
#endif
  }
  void Mend(FaultCase::Fault fault) {
#ifndef _WIN32
    if (fault == FaultCase::Removed) WinStandinSetGpdPresent(TRUE);
#endif
    ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
  }
};

TEST_P(PowerFault, StateFollowsTheSwitchInOrderWithTheTurns) {
  const FaultCase& c = GetParam();
  Open(&c.reporting);
  EnableNotified();
  ASSERT_TRUE(m_Device.SetKey(KEY_SUPERVISOR));
  ASSERT_TRUE(Arrives({3}));

  Inject(c.fault);
  if (IsSkipped()) return;
  ASSERT_TRUE(Arrives({c.state}));
  EXPECT_EQ(c.state, Get(kIdxPowerState));
  EXPECT_EQ(3, Get(kIdxKeyPosition)) << "a reading that fails leaves the position";

  // Mended with the key at lock: back online first, then the turn. (Where
  // the key cannot be turned during the fault it is turned right after the
  // mending; the reading in between shows the position last reported, no
  // change.)
  const bool turned = TurnMeanwhile(c.fault, KEY_LOCK);
  Mend(c.fault);
  if (!turned) {
    ASSERT_TRUE(m_Device.SetKey(KEY_LOCK));
  }
  EXPECT_TRUE(Arrives({kOnline, 1}));
  EXPECT_EQ(kOnline, Get(kIdxPowerState));
  ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));
  EXPECT_TRUE(Arrives({2}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PowerFault,
    ::testing::Values(FaultCase{"StandardRefuses", 1, FaultCase::Refuse, kOffOffline},
                      FaultCase{"StandardAnswersShort", 1, FaultCase::Short, kOffOffline},
                      FaultCase{"StandardNoPosition", 1, FaultCase::NoPosition, kOffOffline},
                      FaultCase{"StandardDriverRemoved", 1, FaultCase::Removed, kOffOffline},
                      FaultCase{"AdvancedRefuses", 2, FaultCase::Refuse, kOffline},
                      FaultCase{"AdvancedAnswersShort", 2, FaultCase::Short, kOffline},
                      FaultCase{"AdvancedNoPosition", 2, FaultCase::NoPosition, kOffline},
                      FaultCase{"AdvancedDriverRemoved", 2, FaultCase::Removed, kOff}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// --- The trace ----------------------------------------------------------------

// Many failed readings, one line; the recovery, one line; the same without
// power reporting.
class ReachTrace : public PowerService, public ::testing::WithParamInterface<bool> {};

TEST_P(ReachTrace, FailureAndRecoveryAreTracedOnceEach) {
  TraceCapture trace(false);
  const DWORD advanced = 2;
  Open(GetParam() ? &advanced : nullptr);
  ASSERT_EQ(0, Set(kIdxDeviceEnabled, 1));
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_REFUSE));
  PumpFor(kQuiet);  // ten failed readings
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
  ASSERT_TRUE(m_Device.SetKey(KEY_LOCK));
  ASSERT_TRUE(Arrives({1}));
  std::vector<std::string> reach;
  for (const std::string& line : trace.Lines())
    if (line.find(": key switch ") == 0) reach.push_back(line);
  ASSERT_EQ(2u, reach.size()) << ::testing::PrintToString(reach);
  EXPECT_EQ(0u, reach[0].find(": key switch cannot be read: port driver \\\\.\\GpdDev refused the request (error "))
      << reach[0];
  EXPECT_EQ(": key switch can be read again", reach[1]);
}

INSTANTIATE_TEST_SUITE_P(Reporting, ReachTrace, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Advanced" : "None");
                         });

}  // namespace
