// The device entry code that `keylock register/unregister --device` and the
// setup window share, called directly: the rules of a name and a poll
// period, and what an add, a change and a removal leave in each registry
// view, with the lines they say.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DeviceEntries.h"
#include "Doctor.h"
#include "RegistryViews.h"
#include "opos/Opos.h"
#include "service/Keylock.h"

namespace {

class DeviceEntries : public ::testing::Test {
 protected:
  // The entries a case makes, named after the case: under Wine the cases
  // run side by side in one registry. Each case starts and ends without
  // them.
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_Names[0] = "EntryOne" + test;
    m_Names[1] = "EntryTwo" + test;
    m_Devices[0] = m_Names[0].c_str();
    m_Devices[1] = m_Names[1].c_str();
    RemoveAll();
  }
  void TearDown() override { RemoveAll(); }
  void RemoveAll() {
    for (const RegistryView& view : RegistryViews())
      for (const std::string& device : m_Names) {
        HKEY hRoot = NULL;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, OPOS_KEYLOCK_REGISTRY_ROOT, 0, KEY_ALL_ACCESS | view.flag, &hRoot) ==
            ERROR_SUCCESS) {
          RegDeleteTreeA(hRoot, device.c_str());
          RegCloseKey(hRoot);
        }
      }
  }
  std::string m_Names[2];
  const char* m_Devices[2] = {nullptr, nullptr};
  // The entry of that name in view, if there is one.
  static bool Find(const RegistryView& view, const std::string& device, DeviceEntry* found) {
    std::vector<DeviceEntry> entries;
    EXPECT_EQ(ReadDeviceEntries(view, &entries), ERROR_SUCCESS);
    for (const DeviceEntry& e : entries)
      if (e.name == device) {
        *found = e;
        return true;
      }
    return false;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
};

TEST(DeviceEntryRules, NamesAndPollPeriods) {
  struct NameCase {
    std::string name;
    bool ok;
  };
  const NameCase names[] = {
      {"Keylock", true},          {std::string(255, 'k'), true}, {"", false},
      {std::string(256, 'k'), false}, {"Front\\Desk", false},   {"Front Desk 2", true},
  };
  for (const NameCase& c : names) {
    const std::string problem = DeviceNameProblem(c.name);
    EXPECT_EQ(problem.empty(), c.ok) << "name of " << c.name.size() << " characters: '" << c.name.substr(0, 20) << "'";
    if (!c.ok) {
      EXPECT_EQ(problem, "device name must be 1 to 255 characters without '\\'");
    }
  }

  struct PollCase {
    const char* text;
    bool ok;
    DWORD value;
  };
  const PollCase polls[] = {
      {"20", true, 20},   {"5000", true, 5000}, {"0500", true, 500}, {"19", false, 0},   {"5001", false, 0},
      {"", false, 0},     {"+40", false, 0},    {"40ms", false, 0},  {"00040", false, 0}, {"-1", false, 0},
      {"4294967316", false, 0},
  };
  for (const PollCase& c : polls) {
    DWORD value = 12345;
    EXPECT_EQ(ParsePollInterval(c.text, &value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << "'" << c.text << "': a refused text leaves the value alone";
  }
  EXPECT_EQ(PollIntervalRange(), "milliseconds from " + std::to_string(KEYLOCK_POLL_MIN_MS) + " to " +
                                     std::to_string(KEYLOCK_POLL_MAX_MS));
}

// The period the service uses for what an entry holds: its own at both ends
// of the range, the default for anything else, with what is wrong said.
TEST(DeviceEntryRules, PollPeriodUsed) {
  struct UsedCase {
    DeviceEntry::Poll poll;
    DWORD value;
    DWORD used;
    const char* problem;
  };
  const UsedCase cases[] = {
      {DeviceEntry::Poll::Number, 20, 20, ""},
      {DeviceEntry::Poll::Number, 5000, 5000, ""},
      {DeviceEntry::Poll::Number, 19, KEYLOCK_POLL_DEFAULT_MS, "PollInterval 19 ms is out of range"},
      {DeviceEntry::Poll::Number, 5001, KEYLOCK_POLL_DEFAULT_MS, "PollInterval 5001 ms is out of range"},
      {DeviceEntry::Poll::Number, 0, KEYLOCK_POLL_DEFAULT_MS, "PollInterval 0 ms is out of range"},
      {DeviceEntry::Poll::Absent, 0, KEYLOCK_POLL_DEFAULT_MS, ""},
      // The number read with a value of another type is not used.
      {DeviceEntry::Poll::Unusable, 100, KEYLOCK_POLL_DEFAULT_MS, "PollInterval is not a REG_DWORD"},
  };
  for (const UsedCase& c : cases) {
    DeviceEntry entry;
    entry.poll = c.poll;
    entry.pollInterval = c.value;
    std::string problem = "left over";
    EXPECT_EQ(PollIntervalUsed(entry, &problem), c.used) << "PollInterval " << c.value;
    EXPECT_EQ(problem, c.problem) << "PollInterval " << c.value;
    EXPECT_EQ(PollIntervalUsed(entry), c.used) << "PollInterval " << c.value << ", no problem asked for";
  }
}

TEST_F(DeviceEntries, AddChangeAndRemoveInEachView) {
  for (const RegistryView& view : RegistryViews()) {
    SCOPED_TRACE(view.Name());
    std::vector<std::string> said;
    const DWORD poll = 40;
    ASSERT_EQ(WriteDeviceEntry(view, m_Devices[0], &poll, &said), ERROR_SUCCESS) << Joined(said);
    EXPECT_EQ(Joined(said), "device " + m_Names[0] + " -> " + KEYLOCK_PROGID + " (" + view.Name() + ")\ndevice " +
                                m_Names[0] + " polled every 40 ms\n");
    DeviceEntry entry;
    ASSERT_TRUE(Find(view, m_Devices[0], &entry));
    EXPECT_EQ(entry.progId, KEYLOCK_PROGID);
    EXPECT_EQ(entry.poll, DeviceEntry::Poll::Number);
    EXPECT_EQ(entry.pollInterval, 40u);
    // Only in the view it was written to.
    for (const RegistryView& other : RegistryViews()) {
      DeviceEntry elsewhere;
      if (other.bits != view.bits) {
        EXPECT_FALSE(Find(other, m_Devices[0], &elsewhere)) << other.Name();
      }
    }

    // A change without a period keeps the earlier one, and says so; with
    // one, replaces it.
    said.clear();
    ASSERT_EQ(WriteDeviceEntry(view, m_Devices[0], nullptr, &said), ERROR_SUCCESS);
    EXPECT_EQ(Joined(said), "device " + m_Names[0] + " -> " + KEYLOCK_PROGID + " (" + view.Name() + ")\ndevice " +
                                m_Names[0] + " polled every 40 ms (its PollInterval, kept)\n");
    ASSERT_TRUE(Find(view, m_Devices[0], &entry));
    EXPECT_EQ(entry.pollInterval, 40u);
    const DWORD slower = 1000;
    ASSERT_EQ(WriteDeviceEntry(view, m_Devices[0], &slower, &said), ERROR_SUCCESS);
    ASSERT_TRUE(Find(view, m_Devices[0], &entry));
    EXPECT_EQ(entry.pollInterval, 1000u);

    said.clear();
    EXPECT_EQ(RemoveDeviceEntry(view, m_Devices[0], &said), DeviceRemoval::Removed) << Joined(said);
    EXPECT_EQ(Joined(said), "device " + m_Names[0] + " removed (" + view.Name() + ")\n");
    EXPECT_FALSE(Find(view, m_Devices[0], &entry));
  }
}

TEST_F(DeviceEntries, RemovingWhatIsNotThereSaysWhereItIs) {
  const std::vector<RegistryView> views = RegistryViews();
  std::vector<std::string> said;
  EXPECT_EQ(RemoveDeviceEntry(views[0], m_Devices[1], &said), DeviceRemoval::Missing);
  ASSERT_EQ(said.size(), 2u) << Joined(said);
  EXPECT_EQ(said[0], "no device entry " + m_Names[1] + " in the " + views[0].Name() + " (HKEY_LOCAL_MACHINE\\" +
                         DeviceKeyPath(m_Names[1]) + ")");
  EXPECT_EQ(said[1], "'keylock devices' lists the device entries");
}

TEST_F(DeviceEntries, RemovingFromOneViewWhatIsInTheOtherNamesThatOne) {
  const std::vector<RegistryView> views = RegistryViews();
  if (views.size() < 2) GTEST_SKIP() << "one registry view on this system: no other view to point to";
  std::vector<std::string> said;
  ASSERT_EQ(WriteDeviceEntry(views[1], m_Devices[1], nullptr, &said), ERROR_SUCCESS);
  said.clear();
  EXPECT_EQ(RemoveDeviceEntry(views[0], m_Devices[1], &said), DeviceRemoval::Missing);
  ASSERT_EQ(said.size(), 2u) << Joined(said);
  EXPECT_EQ(said[1], m_Names[1] + " is in the " + views[1].Name() + ": remove it with the keylock program of that width");
  DeviceEntry entry;
  EXPECT_TRUE(Find(views[1], m_Devices[1], &entry)) << "the other view's entry stays";
}

// A name that is no single key below the device root never reaches the
// registry: an empty one would remove every entry of the view.
TEST_F(DeviceEntries, ANameThatIsNoEntryChangesNothing) {
  const RegistryView view = OwnView();
  std::vector<std::string> said;
  ASSERT_EQ(WriteDeviceEntry(view, m_Devices[0], nullptr, &said), ERROR_SUCCESS);
  for (const std::string& bad : {std::string(), m_Names[0] + "\\Sub", std::string(300, 'x')}) {
    said.clear();
    EXPECT_EQ(RemoveDeviceEntry(view, bad, &said), DeviceRemoval::Failed) << bad.size();
    EXPECT_EQ(Joined(said), "device name must be 1 to 255 characters without '\\'\n");
    said.clear();
    EXPECT_NE(WriteDeviceEntry(view, bad, nullptr, &said), ERROR_SUCCESS);
  }
  DeviceEntry entry;
  EXPECT_TRUE(Find(view, m_Devices[0], &entry));
  HKEY hKey = NULL;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, DeviceKeyPath(m_Names[0] + "\\Sub").c_str(), 0, KEY_READ, &hKey),
            ERROR_SUCCESS);
}

// The doctor the setup window runs reads what the shared code wrote, and
// reports it as keylock doctor does.
TEST_F(DeviceEntries, TheDoctorSeesTheEntries) {
  const RegistryView view = OwnView();
  std::vector<std::string> said;
  const DWORD poll = 40;
  ASSERT_EQ(WriteDeviceEntry(view, m_Devices[0], &poll, &said), ERROR_SUCCESS);
  DoctorReport report;
  RunDoctor(report);
  const std::string row = "device " + m_Names[0] + " (" + view.Name() + ") -> " + KEYLOCK_PROGID +
                          ", polled every 40 ms (PollInterval)";
  const auto& lines = report.Entries();
  const auto found = std::find_if(lines.begin(), lines.end(), [&](const DoctorLine& l) { return l.what == row; });
  ASSERT_NE(found, lines.end()) << report.Text();
  EXPECT_TRUE(found->ok);
  // The text holds every line, a FAIL with what to do, and the summary.
  const std::string text = report.Text();
  EXPECT_NE(text.find("OK    " + row + "\n"), std::string::npos) << text;
  int failures = 0;
  for (const DoctorLine& l : lines)
    if (!l.ok) {
      ++failures;
      EXPECT_NE(text.find("FAIL  " + l.what + "\n      to do: " + l.remedy + "\n"), std::string::npos) << text;
    }
  EXPECT_EQ(failures, report.Failures());
  const std::string summary = failures == 0 ? "keylock doctor: all " + std::to_string(lines.size()) + " lines OK\n"
                                            : "keylock doctor: " + std::to_string(failures) + " of " +
                                                  std::to_string(lines.size()) + " lines FAIL\n";
  EXPECT_EQ(text.substr(text.size() - summary.size()), summary);
}

}  // namespace
