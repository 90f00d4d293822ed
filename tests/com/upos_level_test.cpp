// The UnifiedPOS level a device entry asks for (UposVersion), seen through
// the dispatch interface as a control object sees it: ServiceObjectVersion,
// the methods and the properties each level has, and at 1.16 the statistics,
// which are kept per device across objects and all-or-nothing when changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "com_client.h"

using namespace comtest;
using namespace keylock_test;

namespace {

constexpr LONG kIdxDeviceEnabled = 3;
constexpr LONG kIdxResultCode = 6;
constexpr LONG kIdxResultCodeExtended = 7;
constexpr LONG kIdxServiceObjectVersion = 8;
constexpr LONG kIdxKeyPosition = 4001;
constexpr LONG kIllegal = 106;
const char kProgId[] = "ZOROPOS.RIZEZ232.SO";
const char kDeviceRoot[] = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\Keylock\\";
const char* const kLevelMethods[] = {"ResetStatistics", "RetrieveStatistics", "UpdateStatistics",
                                     "CompareFirmwareVersion", "UpdateFirmware"};

// The build part of ServiceObjectVersion: the project version's last number.
LONG BuildPart() {
  const std::string version = KEYLOCK_VERSION;
  return std::atol(version.substr(version.rfind('.') + 1).c_str());
}

// A device entry for the cases, with PollInterval 50 and a UposVersion
// value when one is given; removed with what the service kept in it.
class LevelEntry {
 public:
  LevelEntry(const std::string& name, DWORD type, const void* data, DWORD size)
      : m_Path(std::string(kDeviceRoot) + name) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_Path.c_str());
    HKEY key = NULL;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) !=
        ERROR_SUCCESS)
      return;
    const DWORD poll = 50;
    m_Made = RegSetValueExA(key, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&poll), sizeof(poll)) ==
             ERROR_SUCCESS;
    if (data != nullptr)
      m_Made = m_Made &&
               RegSetValueExA(key, "UposVersion", 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  ~LevelEntry() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_Path.c_str()); }
  bool Made() const { return m_Made; }

 private:
  std::string m_Path;
  bool m_Made = false;
};

// One service object created through COM.
class Service {
 public:
  Service() {
    CLSID clsid;
    if (SUCCEEDED(CLSIDFromProgID(Wide(kProgId).c_str(), &clsid)))
      CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&m_pDisp));
  }
  ~Service() {
    if (m_pDisp) {
      Call(m_pDisp, "Close");
      m_pDisp->Release();
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  IDispatch* Disp() const { return m_pDisp; }
  LONG Open(const char* device) {
    VARIANT cls = Str("Keylock"), dev = Str(device);
    const LONG rc = LongOf(Call(m_pDisp, "OpenService", {cls, dev, comtest::Disp(&m_CO)}));
    VariantClear(&cls);
    VariantClear(&dev);
    return rc;
  }
  LONG Get(LONG index) { return LongOf(Call(m_pDisp, "GetPropertyNumber", {I4(index)})); }
  std::string Text(LONG index) {
    CallResult r = Call(m_pDisp, "GetPropertyString", {I4(index)});
    return SUCCEEDED(r.hr) && r.value.vt == VT_BSTR ? Narrow(r.value.bstrVal) : "<no string>";
  }
  void Set(LONG index, LONG value) { Call(m_pDisp, "SetPropertyNumber", {I4(index), I4(value)}); }
  // A statistics method with a string argument; its result.
  LONG WithText(const char* method, const char* text) {
    VARIANT arg = Str(text);
    const LONG rc = LongOf(Call(m_pDisp, method, {arg}));
    VariantClear(&arg);
    return rc;
  }
  // RetrieveStatistics(text): the result, and the string it left in *xml.
  LONG Retrieve(const char* text, std::string* xml) {
    BSTR buffer = SysAllocString(Wide(text).c_str());
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &buffer;
    const LONG rc = LongOf(Call(m_pDisp, "RetrieveStatistics", {ref}));
    *xml = TakeBstr(buffer);
    return rc;
  }
  // One statistic's value as RetrieveStatistics gives it; -1 when missing.
  long long Count(const char* name) {
    std::string xml;
    if (Retrieve(name, &xml) != 0) return -1;
    const size_t at = xml.find(std::string("<Name>") + name + "</Name>");
    const size_t value = at == std::string::npos ? at : xml.find("<Value>", at);
    if (value == std::string::npos) return -1;
    return std::atoll(xml.c_str() + value + 7);
  }
  TestCO& CO() { return m_CO; }

 private:
  IDispatch* m_pDisp = nullptr;
  TestCO m_CO;
};

class UposLevel : public RegisteredModule {
 protected:
  void SetUp() override { ASSERT_TRUE(s_pModule->Loaded()) << "cannot load " << s_pModule->Path(); }
};

// --- The two levels ------------------------------------------------------------

struct LevelCase {
  const char* name;
  DWORD type;
  const char* value;  // nullptr: no UposVersion value
  bool at116;
};
std::ostream& operator<<(std::ostream& os, const LevelCase& c) { return os << c.name; }

class UposLevelEntry : public UposLevel, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(UposLevelEntry, ChoosesTheMethodsAndPropertiesOfTheLevel) {
  const LevelCase& c = GetParam();
  LevelEntry entry("LevelTest", c.type, c.value, c.value ? static_cast<DWORD>(std::strlen(c.value) + 1) : 0);
  ASSERT_TRUE(entry.Made());
  Service so;
  ASSERT_NE(so.Disp(), nullptr);
  ASSERT_EQ(0, so.Open("LevelTest"));
  EXPECT_EQ((c.at116 ? 1016000 : 1004000) + BuildPart(), so.Get(kIdxServiceObjectVersion));
  // The methods of 1.16 follow the 14 of 1.4, in their order; at 1.4 they
  // are not there, by name or by number.
  for (size_t i = 0; i < 5; ++i) {
    DISPID id = 0;
    EXPECT_EQ(c.at116 ? S_OK : DISP_E_UNKNOWNNAME, DispIdOf(so.Disp(), kLevelMethods[i], &id)) << kLevelMethods[i];
    if (c.at116) {
      EXPECT_EQ(static_cast<DISPID>(15 + i), id) << kLevelMethods[i];
    } else {
      CallResult r = InvokeId(so.Disp(), static_cast<DISPID>(15 + i), {});
      EXPECT_EQ(DISP_E_MEMBERNOTFOUND, r.hr) << 15 + i;
    }
  }
  DISPID id = 0;
  EXPECT_EQ(S_OK, DispIdOf(so.Disp(), "StartThread", &id));
  EXPECT_EQ(14, id);
  // The capabilities: statistics yes, firmware no, a standard keylock;
  // 106 for an index not served.
  const struct {
    LONG index;
    LONG at116;
  } numbers[] = {{502, 1}, {503, 1}, {504, 0}, {505, 0}, {4501, 1}};
  for (const auto& n : numbers) EXPECT_EQ(c.at116 ? n.at116 : kIllegal, so.Get(n.index)) << n.index;
  EXPECT_EQ(c.at116 ? "" : "[Error]", so.Text(1004001));
}

INSTANTIATE_TEST_SUITE_P(Entry, UposLevelEntry,
                         ::testing::Values(LevelCase{"Absent", REG_SZ, nullptr, false},
                                           LevelCase{"Release1_4", REG_SZ, "1.4", false},
                                           LevelCase{"Release1_16", REG_SZ, "1.16", true},
                                           LevelCase{"Unknown", REG_SZ, "1.8", false},
                                           LevelCase{"NotAString", REG_BINARY, "1.16", false}),
                         [](const ::testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

// A control object binds every name it may use before it opens the service
// and learns the level only afterwards: before OpenService every method binds.
TEST_F(UposLevel, BeforeOpenServiceEveryMethodBinds) {
  Service so;
  ASSERT_NE(so.Disp(), nullptr);
  for (size_t i = 0; i < 5; ++i) {
    DISPID id = 0;
    EXPECT_EQ(S_OK, DispIdOf(so.Disp(), kLevelMethods[i], &id)) << kLevelMethods[i];
    EXPECT_EQ(static_cast<DISPID>(15 + i), id) << kLevelMethods[i];
  }
  // Closed: the statistics say so.
  EXPECT_EQ(101, so.WithText("ResetStatistics", ""));
}

// --- Statistics ------------------------------------------------------------------

class Statistics : public UposLevel {
 protected:
  void SetUp() override {
    UposLevel::SetUp();
    if (!m_Device.Present()) GTEST_SKIP() << "the port driver " << kPortDriverDevice << " is not installed";
    ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
    ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));
    ASSERT_TRUE(m_Entry.Made());
  }
  void TearDown() override {
    if (m_Device.Present()) {
      m_Device.SetFault(GPD_FAULT_NONE);
      m_Device.SetKey(KEY_NORMAL);
    }
  }
  // Opens and enables so on the cases' device.
  void OpenEnabled(Service& so) {
    ASSERT_NE(so.Disp(), nullptr);
    ASSERT_EQ(0, so.Open("StatsTest"));
    so.Set(kIdxDeviceEnabled, 1);
    ASSERT_EQ(0, so.Get(kIdxResultCode));
  }
  // Turns the key and waits until so reports it.
  void Turn(Service& so, BYTE raw, LONG position) {
    const size_t before = so.CO().StatusCount();
    ASSERT_TRUE(m_Device.SetKey(raw));
    ASSERT_TRUE(PumpUntil([&] { return so.CO().StatusCount() > before; }, 5000));
    ASSERT_EQ(position, so.Get(kIdxKeyPosition));
  }
  void ExpectStatsError(Service& so, LONG rc, const char* what) {
    EXPECT_EQ(114, rc) << what;
    EXPECT_EQ(114, so.Get(kIdxResultCode)) << what;
    EXPECT_EQ(280, so.Get(kIdxResultCodeExtended)) << what;
  }

  GpdDevice m_Device;
  const char m_Level[5] = "1.16";
  LevelEntry m_Entry{"StatsTest", REG_SZ, m_Level, sizeof(m_Level)};
};

TEST_F(Statistics, TurnsAreCountedAndKeptForTheDevice) {
  {
    Service so;
    OpenEnabled(so);
    ASSERT_EQ(0, so.WithText("ResetStatistics", ""));
    EXPECT_EQ(0, so.Count("LockPositionChangeCount"));
    Turn(so, KEY_LOCK, 1);
    Turn(so, KEY_SUPERVISOR, 3);
    Turn(so, KEY_NORMAL, 2);
    EXPECT_EQ(3, so.Count("LockPositionChangeCount"));
    EXPECT_EQ(1, so.Count("LockPositionCount"));
    EXPECT_EQ(1, so.Count("SupervisorPositionCount"));
    EXPECT_EQ(1, so.Count("NormalPositionCount"));
    EXPECT_EQ(0, so.Count("CommunicationErrorCount"));
  }
  // Another object on the same device, and a second one open beside it: a
  // turn both see counts once.
  Service again, beside;
  OpenEnabled(again);
  OpenEnabled(beside);
  EXPECT_EQ(3, again.Count("LockPositionChangeCount"));
  const size_t besideBefore = beside.CO().StatusCount();
  Turn(again, KEY_LOCK, 1);
  ASSERT_TRUE(PumpUntil([&] { return beside.CO().StatusCount() > besideBefore; }, 5000));
  PumpFor(300);
  EXPECT_EQ(4, beside.Count("LockPositionChangeCount"));
  EXPECT_EQ(4, again.Count("LockPositionChangeCount"));
}

TEST_F(Statistics, FailedReadingsAreCommunicationErrors) {
  Service so;
  OpenEnabled(so);
  ASSERT_EQ(0, so.WithText("ResetStatistics", "CommunicationErrorCount"));
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_REFUSE));
  PumpFor(500);  // about ten readings at 50 ms
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
  const long long errors = so.Count("CommunicationErrorCount");
  EXPECT_GE(errors, 3);
  EXPECT_LE(errors, 20);
}

TEST_F(Statistics, ResetAndUpdateAreAllOrNothing) {
  Service so;
  OpenEnabled(so);
  ASSERT_EQ(0, so.WithText("UpdateStatistics", "LockPositionChangeCount=7, SupervisorPositionCount=2"));
  EXPECT_EQ(0, so.Get(kIdxResultCodeExtended));
  EXPECT_EQ(7, so.Count("LockPositionChangeCount"));
  EXPECT_EQ(2, so.Count("SupervisorPositionCount"));
  // One bad part refuses the whole change.
  const char* const badUpdates[] = {"LockPositionChangeCount=8,NoSuchStatistic=1", "LockPositionChangeCount=x",
                                    "LockPositionChangeCount", "LockPositionChangeCount=-1", "=3", ""};
  for (const char* bad : badUpdates) ExpectStatsError(so, so.WithText("UpdateStatistics", bad), bad);
  const char* const badResets[] = {"LockPositionChangeCount,NoSuchStatistic", "X_", "lockpositionchangecount"};
  for (const char* bad : badResets) ExpectStatsError(so, so.WithText("ResetStatistics", bad), bad);
  EXPECT_EQ(7, so.Count("LockPositionChangeCount"));
  EXPECT_EQ(2, so.Count("SupervisorPositionCount"));
  // The groups: "M_" the manufacturer's, "U_" the UnifiedPOS ones.
  ASSERT_EQ(0, so.WithText("ResetStatistics", "M_"));
  EXPECT_EQ(0, so.Count("SupervisorPositionCount"));
  EXPECT_EQ(7, so.Count("LockPositionChangeCount"));
  ASSERT_EQ(0, so.WithText("UpdateStatistics", "U_=5"));
  EXPECT_EQ(5, so.Count("LockPositionChangeCount"));
  EXPECT_EQ(5, so.Count("HoursPoweredCount"));
  ASSERT_EQ(0, so.WithText("ResetStatistics", ""));
  EXPECT_EQ(0, so.Count("LockPositionChangeCount"));
  EXPECT_EQ(0, so.Count("HoursPoweredCount"));
}

// A writer killed while it held the store leaves its claim behind. One
// dated later than now (the tick count of a boot before the last restart,
// as a till that lost power leaves it) is taken over at once, as one that
// has stood too long is.
TEST_F(Statistics, AClaimLeftFromBeforeARestartIsTakenOver) {
  const std::string writer = std::string(kDeviceRoot) + "StatsTest\\Statistics\\Writer";
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, writer.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  const ULONGLONG since = GetTickCount64() + 30ull * 24 * 3600 * 1000;  // a month of uptime ahead
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Since", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&since),
                                          sizeof(since)));
  RegCloseKey(key);
  Service so;
  OpenEnabled(so);
  ASSERT_EQ(0, so.WithText("UpdateStatistics", "LockPositionChangeCount=5"));
  EXPECT_EQ(5, so.Count("LockPositionChangeCount"));
}

TEST_F(Statistics, RetrieveAnswersWhatWasAskedInTheStatisticsXml) {
  Service so;
  OpenEnabled(so);
  struct Ask {
    const char* text;
    std::vector<std::string> present, absent;
  };
  const Ask asks[] = {
      {"", {"HoursPoweredCount", "CommunicationErrorCount", "LockPositionChangeCount", "LockPositionCount"}, {}},
      {"U_", {"HoursPoweredCount", "LockPositionChangeCount"}, {"NormalPositionCount"}},
      {"M_", {"LockPositionCount", "NormalPositionCount", "SupervisorPositionCount"}, {"HoursPoweredCount"}},
      {"LockPositionChangeCount", {"LockPositionChangeCount"}, {"HoursPoweredCount", "LockPositionCount"}},
  };
  for (const Ask& a : asks) {
    std::string xml;
    ASSERT_EQ(0, so.Retrieve(a.text, &xml)) << a.text;
    EXPECT_EQ(0u, xml.find("<?xml")) << a.text;
    EXPECT_NE(std::string::npos, xml.find("<DeviceCategory UPOS=\"Keylock\"/>")) << a.text;
    EXPECT_NE(std::string::npos, xml.find("<UnifiedPOSVersion>1.16</UnifiedPOSVersion>")) << a.text;
    for (const std::string& n : a.present)
      EXPECT_NE(std::string::npos, xml.find("<Name>" + n + "</Name>")) << a.text << ": " << n;
    for (const std::string& n : a.absent)
      EXPECT_EQ(std::string::npos, xml.find("<Name>" + n + "</Name>")) << a.text << ": " << n;
    EXPECT_NE(std::string::npos, xml.rfind("</UPOSStat>")) << a.text;
  }
  // An unknown name comes back with an empty value.
  std::string xml;
  ASSERT_EQ(0, so.Retrieve("NoSuchStatistic,LockPositionChangeCount", &xml));
  EXPECT_NE(std::string::npos, xml.find("<Name>NoSuchStatistic</Name>\n    <Value></Value>")) << xml;
  EXPECT_NE(std::string::npos, xml.find("<Name>LockPositionChangeCount</Name>")) << xml;
  // The firmware methods: there is none.
  EXPECT_EQ(kIllegal, so.WithText("UpdateFirmware", "fw.bin"));
}

}  // namespace
