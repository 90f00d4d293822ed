// keylock register / unregister / devices / doctor run as a user runs them:
// a separate process that loads the module next to itself, with its exit
// status, its output and what it left in the registry read back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "com_client.h"
#include "json_reader.h"
#include "test_timing.h"
#include "tool_runner.h"

using namespace comtest;
using namespace tooltest;

namespace {

// The ProgID is expected in two places: as the default value of a device entry that register
// writes, and in the class registration that ClassRegistered resolves. Tests compare against this
// constant in both.
const char kProgId[] = "ZOROPOS.RIZEZ232.SO";
// There is no backslash at the end, because this key is also opened itself when its subkeys are
// enumerated. DevicePath adds the separator.
const char kDeviceRoot[] = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\Keylock";
// The device names the cases use; the fixture removes them.
const char* const kTestDevices[] = {"ToolTestDevice", "ToolTestOther", "ToolTestBare", "ToolTest \"Odd\"\tName"};

// "ToolTestDevice" gives SOFTWARE\OLEforRetail\ServiceOPOS\Keylock\ToolTestDevice. The name goes
// in unchanged, so a backslash inside it would address a deeper key.
std::string DevicePath(const std::string& device) { return std::string(kDeviceRoot) + "\\" + device; }

// Any failure to open counts as absent, not only a missing key. No view flag is passed, so this
// looks in the registry view that is the default for the test process.
bool DeviceKeyExists(const std::string& device) {
  HKEY hKey = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, DevicePath(device).c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return false;
  RegCloseKey(hKey);
  return true;
}

// A device entry written as an installer of another vendor would.
void WriteDevice(const std::string& device, const char* progId) {
  HKEY hKey = NULL;
  // RegCreateKeyExA opens the key when it is already there, so values other than the one written
  // below survive. The ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, DevicePath(device).c_str(), 0, NULL, 0, KEY_WRITE, NULL, &hKey, NULL),
            ERROR_SUCCESS);
  // With a null progId the key exists but has no default value. That is the case devices shows as
  // "(none)" in text and as null in JSON.
  if (progId != nullptr) {
    EXPECT_EQ(RegSetValueExA(hKey, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId),
                             static_cast<DWORD>(std::strlen(progId) + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(hKey);
}

// Both halves are needed: the ProgID must resolve, and it must resolve to CLSID_Keylock. A ProgID
// that leads to some other class counts as not registered. The module itself is not loaded by this
// check.
bool ClassRegistered() {
  CLSID clsid;
  return SUCCEEDED(CLSIDFromProgID(Wide(kProgId).c_str(), &clsid)) && IsEqualCLSID(clsid, CLSID_Keylock);
}

// Gives each test a start with the class unregistered and afterwards registers the module again if
// class entries were there before. It does so through m_Module in the test process, not through
// the tool, so that setup and cleanup do not depend on the commands being tested.
class RegisterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FileExists(ToolPath())) << ToolPath();
    // This has to be read before Unregister below, which would otherwise wipe out the answer
    // TearDown needs.
    m_WasRegistered = !ClassEntries().empty();
    if (m_WasRegistered) m_Module.Unregister();
    // If the class still resolved here, a later check that register made it appear would prove
    // nothing. A failure in SetUp keeps the test body from running, while TearDown still runs.
    ASSERT_FALSE(ClassRegistered());
  }
  void TearDown() override {
    // Unregisters whatever the test did, since a failed ASSERT can end a body while its
    // registration is still in place.
    m_Module.Unregister();
    if (m_WasRegistered) m_Module.Register();
    // The results are ignored because a test normally creates only some of these entries, and
    // deleting an absent key just returns an error.
    for (const char* device : kTestDevices) RegDeleteTreeA(HKEY_LOCAL_MACHINE, DevicePath(device).c_str());
  }
  ServerModule m_Module;
  bool m_WasRegistered = false;
};

// Module registration and device entry are separate pieces of state. The steps take the entry away
// first and the module second, and look at both after each step, so that a command removing too
// much is noticed.
TEST_F(RegisterTool, RegistersTheModuleAndTheDeviceAndTakesEachAwayOnItsOwn) {
  ASSERT_TOOL_SUCCEEDS("register --device ToolTestDevice");
  EXPECT_TRUE(ClassRegistered());
  std::string text;
  DWORD type = 0;
  // The NULL value name reads the key's default value, which is where a device entry holds its
  // ProgID.
  ASSERT_TRUE(ReadString(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice"), NULL, &text, &type, NULL));
  EXPECT_EQ(text, kProgId);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  // The device entry goes, the module stays.
  ToolRun run = RunTool("unregister --device ToolTestDevice");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(DeviceKeyExists("ToolTestDevice"));
  EXPECT_TRUE(ClassRegistered());

  // A device that is not there is a fault, said on stderr; nothing changes.
  run = RunTool("unregister --device ToolTestDevice");
  // Status 1 stands for a fault found while doing the work. The tests below expect 2 for bad
  // arguments and 3 for a module that cannot be loaded.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no device entry ToolTestDevice"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(ClassRegistered());

  // The module goes on its own.
  run = RunTool("unregister");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(ClassRegistered());
  EXPECT_TRUE(ClassEntries().empty());
}

// The entry's PollInterval: REG_DWORD value, or 0 with type 0 when it has none.
DWORD ReadPollInterval(DWORD* type) {
  HKEY hKey = NULL;
  // size goes in as the room available, four bytes. A longer stored value makes the query fail and
  // is then returned as 0.
  DWORD value = 0, size = sizeof value;
  *type = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice").c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
    return 0;
  if (RegQueryValueExA(hKey, "PollInterval", NULL, type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
    value = 0;
  RegCloseKey(hKey);
  return value;
}

// --poll-interval writes the entry's period, which doctor then reports;
// without it the entry keeps what it has, and register says which period
// that is.
TEST_F(RegisterTool, PollIntervalIsWrittenWithTheDeviceAndShownByDoctor) {
  struct Row {
    const char* arguments;
    DWORD type, value;     // the PollInterval the entry then has
    const char* lastLine;  // what register says of it
  };
  // The rows run in order on one entry, each starting from what the row before left: a new entry
  // gets 100, the option writes 50, the third row keeps that 50, and the last writes 70. Moving a
  // row changes what the others must expect. Both spellings, "--device NAME" and "--device=NAME",
  // and both option orders are covered as well.
  const Row rows[] = {
      {"register --device ToolTestDevice", REG_DWORD, 100, "device ToolTestDevice polled every 100 ms"},
      {"register --device ToolTestDevice --poll-interval 50", REG_DWORD, 50, "device ToolTestDevice polled every 50 ms"},
      {"register --device=ToolTestDevice", REG_DWORD, 50,
       "device ToolTestDevice polled every 50 ms (its PollInterval, kept)"},
      {"register --poll-interval=70 --device ToolTestDevice", REG_DWORD, 70, "device ToolTestDevice polled every 70 ms"},
  };
  for (const Row& row : rows) {
    const ToolRun run = RunTool(row.arguments);
    ASSERT_EQ(run.status, 0) << row.arguments << "\n" << run.err;
    DWORD type = 0;
    EXPECT_EQ(ReadPollInterval(&type), row.value) << row.arguments;
    EXPECT_EQ(type, row.type) << row.arguments;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), row.lastLine) << row.arguments;
  }
  // The exit status is left unchecked because doctor also reports on things this test does not set
  // up, such as the port driver, and one failing line makes it exit 1.
  const ToolRun run = RunTool("doctor");
  EXPECT_NE(LineWith(run.out, {"OK", "device ToolTestDevice", "polled every 70 ms"}), "") << run.out;
}

// The period a device entry ends up with: a new one gets 100 ms unless the
// command gives one; an entry that is there keeps what it has, a value or
// none (the service's own 500 ms).
TEST_F(RegisterTool, NewEntriesGetTheShortPeriodExistingOnesKeepTheirs) {
  struct Row {
    const char* what;
    bool existing;
    DWORD existingPeriod;  // 0: the existing entry has no PollInterval
    const char* option;
    DWORD expected;        // 0: no PollInterval afterwards
  };
  const Row rows[] = {
      {"new entry, no option", false, 0, "", 100},
      {"new entry, option", false, 0, " --poll-interval 250", 250},
      {"existing entry with a period, no option", true, 40, "", 40},
      {"existing entry without a period, no option", true, 0, "", 0},
      {"existing entry with a period, option", true, 40, " --poll-interval 60", 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Unlike the rows of the test above, these are independent. Without this delete, a period left
    // by one row would be taken as an existing entry's period in the next.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice").c_str());
    if (row.existing) {
      HKEY hKey = NULL;
      // The entry made here has no ProgID, so the existence of the key alone is what makes
      // register treat it as an existing entry and add no PollInterval of its own.
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice").c_str(), 0, NULL, 0, KEY_WRITE,
                                NULL, &hKey, NULL),
                ERROR_SUCCESS);
      if (row.existingPeriod != 0) {
        EXPECT_EQ(RegSetValueExA(hKey, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&row.existingPeriod),
                                 sizeof row.existingPeriod),
                  ERROR_SUCCESS);
      }
      RegCloseKey(hKey);
    }
    const ToolRun run = RunTool(std::string("register --device ToolTestDevice") + row.option);
    ASSERT_EQ(run.status, 0) << run.err;
    HKEY hKey = NULL;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice").c_str(), 0, KEY_READ, &hKey),
              ERROR_SUCCESS);
    DWORD value = 0, type = 0, size = sizeof value;
    const LSTATUS rc = RegQueryValueExA(hKey, "PollInterval", NULL, &type, reinterpret_cast<BYTE*>(&value), &size);
    // Closed before the checks, because a failing ASSERT returns from the test at once and would
    // leave the handle open.
    RegCloseKey(hKey);
    // An expected 0 means that the value must be missing, so the return code is checked and not
    // the number. A PollInterval written as 0 would read back with ERROR_SUCCESS and fail here.
    if (row.expected == 0) {
      EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << "PollInterval " << value;
    } else {
      ASSERT_EQ(rc, ERROR_SUCCESS);
      EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
      EXPECT_EQ(value, row.expected);
    }
  }
}

// --power-reporting and --upos-version write the entry's values, which
// devices and doctor show; a later register without them keeps them, one
// with them changes only what it names.
TEST_F(RegisterTool, PowerReportingAndLevelAreWrittenAndShown) {
  ASSERT_TOOL_SUCCEEDS("register --device ToolTestDevice --power-reporting advanced --upos-version 1.16");
  DWORD power = 0, type = 0;
  std::string level;
  // Reads the entry into power, type and level by reference, so the checks after each call see the
  // state at that moment. An ASSERT inside leaves only the lambda; the test then goes on with the
  // values of the previous call.
  auto readBack = [&] {
    HKEY hKey = NULL;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice").c_str(), 0, KEY_READ, &hKey),
              ERROR_SUCCESS);
    // Set anew on each call, since RegQueryValueExA overwrites it with the size it found.
    DWORD size = sizeof power;
    EXPECT_EQ(RegQueryValueExA(hKey, "PowerReporting", NULL, &type, reinterpret_cast<BYTE*>(&power), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    RegCloseKey(hKey);
    DWORD levelType = 0;
    ASSERT_TRUE(ReadString(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice"), "UposVersion", &level, &levelType, NULL));
    EXPECT_EQ(levelType, static_cast<DWORD>(REG_SZ));
  };
  readBack();
  // The option takes a word and the entry stores a number: "advanced" becomes 2 here, and
  // "standard" becomes 1 further down.
  EXPECT_EQ(power, 2u);
  EXPECT_EQ(level, "1.16");
  ToolRun run = RunTool("devices");
  EXPECT_NE(LineWith(run.out, {"view", "device", "ProgID", "power", "UPOS", "module"}), "") << run.out;
  EXPECT_NE(LineWith(run.out, {"ToolTestDevice", kProgId, "advanced", "1.16", m_Module.Path()}), "") << run.out;
  run = RunTool("doctor");
  EXPECT_NE(LineWith(run.out, {"OK", "device ToolTestDevice", "power reporting advanced"}), "") << run.out;
  EXPECT_NE(LineWith(run.out, {"OK", "device ToolTestDevice", "UnifiedPOS 1.16"}), "") << run.out;

  ASSERT_TOOL_SUCCEEDS("register --device ToolTestDevice --power-reporting standard");
  readBack();
  EXPECT_EQ(power, 1u);
  EXPECT_EQ(level, "1.16") << "a value not named stays";
  // The reverse of the step before: now only the level is named, and the power reporting of 1 has
  // to stay.
  ASSERT_TOOL_SUCCEEDS("register --device ToolTestDevice --upos-version 1.4");
  readBack();
  EXPECT_EQ(power, 1u);
  EXPECT_EQ(level, "1.4");
}

TEST_F(RegisterTool, RefusesBadArgumentsWithoutRegisteringAnything) {
  struct Row {
    std::string arguments;
    int status;
  };
  // Status 2 marks arguments refused as such, status 3 a module that could not be loaded. The
  // interval rows sit just outside the limits: 19 is refused here while the watch test registers
  // with 20. The device options without --device are refused too, as there is no entry to write
  // them to, and the 256-character name is one more than a registry key name may have.
  const Row rows[] = {
      {"register --device \"\"", 2},
      {"register --device \"a\\\\b\"", 2},
      {"register --device " + std::string(256, 'n'), 2},
      {"register --device", 2},
      {"register --module", 2},
      {"register --device One --device Two", 2},
      {"register --colour blue", 2},
      {"unregister --device One --module x.dll", 2},
      {"register --device One --poll-interval 19", 2},
      {"register --device One --poll-interval 5001", 2},
      {"register --device One --poll-interval 0x32", 2},
      {"register --device One --poll-interval", 2},
      {"register --poll-interval 50", 2},
      {"unregister --device One --poll-interval 50", 2},
      {"register --device One --power-reporting full", 2},
      {"register --device One --power-reporting 1", 2},
      {"register --device One --power-reporting", 2},
      {"register --power-reporting standard", 2},
      {"register --device One --upos-version 1.8", 2},
      {"register --device One --upos-version 1.16 --upos-version 1.4", 2},
      {"register --upos-version 1.16", 2},
      {"unregister --device One --upos-version 1.16", 2},
      {"register --module no-such-module-here.dll", 3},
      {"unregister --module no-such-module-here.dll", 3},
  };
  for (const Row& row : rows) {
    const ToolRun run = RunTool(row.arguments);
    // The message is cut to 60 characters so that the row with the 256-character name stays
    // readable.
    EXPECT_EQ(run.status, row.status) << row.arguments.substr(0, 60);
    EXPECT_NE(run.err, "") << row.arguments.substr(0, 60);
    // Checked after every row and not once at the end, so that a failure names the arguments that
    // registered something.
    EXPECT_FALSE(ClassRegistered()) << row.arguments.substr(0, 60);
  }
  EXPECT_FALSE(DeviceKeyExists("One"));
  // A name with a backslash taken as it stands would have created "a" as a parent key with the
  // rest below it. This is the trace that such a row would leave.
  EXPECT_FALSE(DeviceKeyExists("a"));
}

TEST_F(RegisterTool, AModuleThatCannotBeLoadedIsNamedWithTheSystemsText) {
  const ToolRun run = RunTool("register --module no-such-module-here.dll");
  EXPECT_EQ(run.status, 3);
  const std::string line = LineWith(run.err, {"cannot load the module no-such-module-here.dll", "(error "});
  ASSERT_NE(line, "") << run.err;
  // The code is followed by nothing but its text: "TEXT (error N)".
  EXPECT_EQ(line.find(": (error"), std::string::npos) << line;
}

// Sets up three kinds of entry: one whose ProgID leads to the module, one whose ProgID is not
// registered, and one with no ProgID at all. The text output is checked first, then the JSON for
// the same entries plus one with quotes and a tab in its name.
TEST_F(RegisterTool, DevicesListsEachEntryWithItsProgIdAndWhereItLeads) {
  ASSERT_TOOL_SUCCEEDS("register --device ToolTestDevice");
  WriteDevice("ToolTestOther", "Other.Vendor.SO");
  WriteDevice("ToolTestBare", nullptr);

  ToolRun run = RunTool("devices");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(LineWith(run.out, {"view", "device", "ProgID", "module"}), "") << run.out;
  EXPECT_NE(LineWith(run.out, {"ToolTestDevice", kProgId, m_Module.Path()}), "") << run.out;
  EXPECT_NE(LineWith(run.out, {"ToolTestOther", "Other.Vendor.SO", "not resolved: ProgID Other.Vendor.SO"}), "")
      << run.out;
  EXPECT_NE(LineWith(run.out, {"ToolTestBare", "(none)", "not resolved"}), "") << run.out;

  // --json: the same entries, a name that needs escaping kept exactly.
  const std::string odd = "ToolTest \"Odd\"\tName";
  WriteDevice(odd, kProgId);
  run = RunTool("devices --json");
  ASSERT_EQ(run.status, 0) << run.err;
  jsontest::Value v;
  jsontest::Reader reader;
  ASSERT_TRUE(reader.Parse(run.out, &v)) << reader.Error() << ": " << run.out;
  // The pointers lead into v, so v must stay alive and must not be parsed into again while this
  // map is in use.
  std::map<std::string, const jsontest::Value*> byName;
  for (const jsontest::Value& d : v["devices"].items) {
    EXPECT_EQ(d["view"].kind, jsontest::Value::kNumber);
    // Entries that the machine already had are passed over by the name prefix. Should a name be
    // listed more than once, the later element replaces the earlier one in the map.
    if (d["device"].text.rfind("ToolTest", 0) == 0) byName[d["device"].text] = &d;
  }
  // Four are the three entries above and the odd one. This must be an ASSERT: the lookups below
  // use operator[], which gives a null pointer for a missing name, and that pointer is
  // dereferenced.
  ASSERT_EQ(byName.size(), 4u) << run.out;
  for (const std::string& name : {std::string("ToolTestDevice"), odd}) {
    const jsontest::Value& d = *byName[name];
    EXPECT_EQ(d["progId"].text, kProgId) << name;
    EXPECT_TRUE(d["resolved"].boolean) << name;
    EXPECT_EQ(d["module"].text, m_Module.Path()) << name;
    EXPECT_EQ(d["problem"].kind, jsontest::Value::kNull) << name;
  }
  const jsontest::Value& other = *byName["ToolTestOther"];
  EXPECT_FALSE(other["resolved"].boolean);
  EXPECT_EQ(other["module"].kind, jsontest::Value::kNull);
  EXPECT_EQ(other["problem"].text, "ProgID Other.Vendor.SO is not registered");
  EXPECT_EQ((*byName["ToolTestBare"])["progId"].kind, jsontest::Value::kNull);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, DevicePath(odd).c_str());

  // Without the module the entry leads nowhere, and says so.
  ASSERT_TOOL_SUCCEEDS("unregister");
  run = RunTool("devices");
  // Entries that lead nowhere are part of the listing and no fault of the command, so the status
  // stays 0. Judging a setup is left to doctor.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(LineWith(run.out, {"ToolTestDevice", kProgId, "not resolved: ProgID " + std::string(kProgId)}), "")
      << run.out;
}

TEST_F(RegisterTool, DevicesSaysSoWhenThereIsNone) {
  // Looks in the process's default view and in the 64-bit and 32-bit views, since an entry in any
  // of them could appear in the tool's list. A view without the root key holds no entries and is
  // passed over.
  for (const REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceRoot, 0, KEY_READ | view, &hKey) != ERROR_SUCCESS) continue;
    char name[256];
    DWORD cch = sizeof name;
    // Asking for the subkey at index 0 is enough, because it succeeds exactly when there is at
    // least one that the buffer can hold.
    const bool any = RegEnumKeyExA(hKey, 0, name, &cch, NULL, NULL, NULL, NULL) == ERROR_SUCCESS;
    RegCloseKey(hKey);
    // Entries that the tests did not make are left alone, so the empty case can be checked only
    // where the registry has none.
    if (any) GTEST_SKIP() << "this registry already holds Keylock device entries";
  }
  const ToolRun run = RunTool("devices");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("no OPOS Keylock device entries"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("keylock register --device NAME"), std::string::npos) << run.out;
}

// ---- keylock doctor --------------------------------------------------------

// Every line but the summary is OK or FAIL; a FAIL line is followed by what
// to do.
void ExpectReportShape(const std::string& out) {
  const std::vector<std::string> lines = Lines(out);
  // Has to stop here on empty output, since lines.back() below needs at least one line.
  ASSERT_FALSE(lines.empty());
  // The bound i + 1 < size leaves out the last line, the summary, which has its own check after
  // the loop.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Both prefixes are six characters wide, "OK" padded with four spaces and "FAIL" with two, and
    // a "to do" line is indented by the same six. Text that is out of step with this layout
    // matches none of the three.
    const bool ok = line.rfind("OK    ", 0) == 0, fail = line.rfind("FAIL  ", 0) == 0;
    const bool todo = line.rfind("      to do: ", 0) == 0;
    EXPECT_TRUE(ok || fail || todo) << line;
    if (fail) {
      EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].rfind("      to do: ", 0) == 0) << line;
    }
  }
  EXPECT_EQ(lines.back().rfind("keylock doctor: ", 0), 0u) << lines.back();
}

// doctor --json in the same environment holds the text report's lines,
// line for line, and the same verdict.
void ExpectJsonAgrees(const ToolRun& text, const Environment& env) {
  // This is a second run of doctor, so whatever the text report was about must still be in place.
  // Callers have to undo a fault only after this check.
  const ToolRun json = RunTool("doctor --json", env);
  EXPECT_EQ(json.status, text.status);
  jsontest::Value v;
  jsontest::Reader reader;
  ASSERT_TRUE(reader.Parse(json.out, &v)) << reader.Error() << ": " << json.out;
  // Folds the text into one string per check. The prefix "      to do: " is 13 characters long,
  // hence substr(13), so "FAIL  x" followed by "      to do: y" becomes "FAIL  x | y". The summary
  // line matches no prefix and is dropped.
  std::vector<std::string> expected;
  for (const std::string& line : Lines(text.out))
    if (line.rfind("      to do: ", 0) == 0 && !expected.empty())
      expected.back() += " | " + line.substr(13);
    else if (line.rfind("OK    ", 0) == 0 || line.rfind("FAIL  ", 0) == 0)
      expected.push_back(line);
  std::vector<std::string> got;
  int failures = 0;
  // Rebuilds the same strings from the JSON. Any status other than "OK" counts as a failure and
  // must carry a remedy string, while an OK check must have null there.
  for (const jsontest::Value& c : v["checks"].items) {
    const bool ok = c["status"].text == "OK";
    failures += ok ? 0 : 1;
    EXPECT_EQ(c["remedy"].kind, ok ? jsontest::Value::kNull : jsontest::Value::kString);
    got.push_back((ok ? "OK    " : "FAIL  ") + c["what"].text + (ok ? "" : " | " + c["remedy"].text));
  }
  EXPECT_EQ(got, expected);
  // "lines" counts checks, not lines of text. Six OK checks and one failure give 7, although the
  // text report then has nine lines with the "to do" line and the summary.
  EXPECT_EQ(v["lines"].number, static_cast<double>(expected.size()));
  EXPECT_EQ(v["failures"].number, static_cast<double>(failures));
  EXPECT_EQ(v["ok"].boolean, text.status == 0);
}

TEST_F(RegisterTool, DoctorIsOkOnAGoodSetup) {
  if (!DriverOpens()) GTEST_SKIP() << "needs the port driver";
  ASSERT_TOOL_SUCCEEDS("register --device ToolTestDevice");
  // Puts the switch in a known position, as the report is expected below to name the position and
  // its raw value.
  ASSERT_TOOL_SUCCEEDS("turn normal");
  const ToolRun run = RunTool("doctor");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  ExpectReportShape(run.out);
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
  EXPECT_NE(LineWith(run.out, {"OK", "ProgID", kProgId, ClsidText(CLSID_Keylock)}), "") << run.out;
  EXPECT_NE(LineWith(run.out, {"OK", "module in the", m_Module.Path(), "ThreadingModel Both"}), "") << run.out;
  EXPECT_NE(LineWith(run.out, {"OK", "device ToolTestDevice", kProgId}), "") << run.out;
  EXPECT_NE(LineWith(run.out, {"OK", "port driver", "opens"}), "") << run.out;
  EXPECT_NE(LineWith(run.out, {"OK", "key position: normal (raw 0x0E)"}), "") << run.out;
  EXPECT_NE(LineWith(run.out, {"OK", "trace: off"}), "") << run.out;
#ifndef _WIN32
  // The files an application must share with it.
  EXPECT_NE(LineWith(run.out, {"OK", std::string("registry file ") + std::getenv("WINSTANDIN_REGISTRY") +
                                         " (WINSTANDIN_REGISTRY)"}),
            "")
      << run.out;
  EXPECT_NE(LineWith(run.out, {"OK", std::string("virtual key file ") + std::getenv("WINSTANDIN_KEYLOCK")}), "")
      << run.out;
#endif
  ExpectJsonAgrees(run, {});

  // Tracing on: the log's path as the service has it, and natively the file
  // of the drive folder it is, which the service's log then is.
  const std::string log = "c:\\keylock-doctor-" + std::to_string(GetCurrentProcessId()) + ".log";
  // These variables go to the tool's process only. The process id in the log's name keeps test
  // processes that run at the same time from sharing one file.
  const Environment traced = {{"ZOR_OPOS_TRACE", "on"}, {"ZOR_OPOS_LOG_FILE", log}};
  const ToolRun on = RunTool("doctor", traced);
  EXPECT_EQ(on.status, 0) << on.out;
  std::string where = log;
#ifndef _WIN32
  const std::string host = std::string(std::getenv("XDG_STATE_HOME")) + "/winstandin/drive_c/keylock-doctor-" +
                           std::to_string(GetCurrentProcessId()) + ".log";
  where += " (the file " + host + ")";
  // The log is there once doctor has run with tracing on. Finding it at this path shows that the
  // file named in the report is the one really used, and it is then removed.
  EXPECT_TRUE(FileExists(host)) << host;
  std::remove(host.c_str());
#else
  std::remove(log.c_str());
#endif
  EXPECT_NE(LineWith(on.out, {"OK    trace: on, detail lines off, every line written at once; log " + where}), "")
      << on.out;
  // Values that mean what the service makes of them raise nothing.
  for (const Environment& env : {Environment{{"ZOR_OPOS_TRACE", "off"}}, Environment{{"ZOR_OPOS_TRACE", "0"}},
                                 Environment{{"ZOR_OPOS_FLUSH", "ON"}}, Environment{{"ZOR_OPOS_TRACE_ALL", "no"}}}) {
    // Each environment holds exactly one pair, which the message relies on with env[0]. The
    // contrast is with the switch rows of DoctorNamesEachFault, where a spelling such as "On"
    // counts as off and is reported as a fault.
    const ToolRun quiet = RunTool("doctor", env);
    EXPECT_EQ(quiet.status, 0) << env[0].first << "=" << env[0].second << "\n" << quiet.out;
  }
}

// One fault at a time on an otherwise good setup: doctor exits 1 and its
// FAIL line names that fault.
struct Fault {
  const char* name;
  std::function<void()> make;  // after register --device
  // Given to the doctor runs alone, both text and JSON. The commands started by make run without
  // it.
  Environment env;
  std::vector<std::string> failLine;  // parts of the FAIL line
  bool needsDriver;  // the fault is made through the driver
  bool hidesDriver;  // the fault is the driver's absence
  bool soleDevice;   // needs the cases' device to be the only one naming the ProgID
  // The default lets a row leave this out, and then no remedy text is compared.
  std::vector<std::string> remedy = {};  // parts of its "to do" line, when the fix is the point
};

// Sets the default value of the cases' device entry.
void NameInEntry(const std::string& progId) {
  HKEY hKey = NULL;
  // Opens the entry and never creates it. When that fails nothing is written, and the row shows it
  // later by the FAIL line that is not found.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice").c_str(), 0, KEY_WRITE, &hKey) != ERROR_SUCCESS)
    return;
  RegSetValueExA(hKey, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId.c_str()),
                 static_cast<DWORD>(progId.size() + 1));
  RegCloseKey(hKey);
}

// The "to do" line right after the FAIL line that holds parts.
std::string RemedyAfter(const std::string& out, const std::vector<std::string>& parts) {
  // Works on offsets in the whole text. For "FAIL  a\n      to do: b\n" the line starts at 0, its
  // newline is at 7 and the next newline at 22, so 22 - 7 - 1 = 14 characters are taken from
  // offset 8. A last line without a newline is taken to the end of the text, and a missing FAIL
  // line gives an empty string.
  const std::string fail = LineWith(out, parts);
  const size_t at = fail.empty() ? std::string::npos : out.find(fail);
  if (at == std::string::npos) return "";
  const size_t next = out.find('\n', at);
  if (next == std::string::npos) return "";
  const size_t end = out.find('\n', next + 1);
  return out.substr(next + 1, end == std::string::npos ? std::string::npos : end - next - 1);
}

// Whether a device entry other than the cases' own names the ProgID, in any
// view: then "no device entry" cannot be made here.
bool OtherDeviceNamesTheProgId() {
  for (const REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceRoot, 0, KEY_READ | view, &hKey) != ERROR_SUCCESS) continue;
    bool found = false;
    for (DWORD i = 0; !found; ++i) {
      char name[256];
      // Reset for every key, because RegEnumKeyExA replaces it with the length of the name it
      // returned. Left as it was, a short name would make the next, longer one fail and end the
      // loop early.
      DWORD cch = sizeof name;
      if (RegEnumKeyExA(hKey, i, name, &cch, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
      char progId[64] = {};
      LONG cb = sizeof progId;
      // The comparison ignores case, as ProgIDs do. A default value too long for the buffer makes
      // the query fail and counts as no match, which is right because the ProgID itself fits
      // easily.
      found = std::string(name) != "ToolTestDevice" && RegQueryValueA(hKey, name, progId, &cb) == ERROR_SUCCESS &&
              lstrcmpiA(progId, kProgId) == 0;
    }
    RegCloseKey(hKey);
    if (found) return true;
  }
  return false;
}

// Built from the process id, so it gives the same path on each call within one test process and a
// different one in another.
std::string ScratchModule() { return BinFolder() + "tool-doctor-" + std::to_string(GetCurrentProcessId()) + "-" +
                                     KEYLOCK_MODULE_FILE; }

TEST_F(RegisterTool, DoctorNamesEachFault) {
  const std::string scratch = ScratchModule();
  // Nothing creates this folder, so a log file below it cannot be opened.
  const std::string badFolder = BinFolder() + "no-such-folder-" + std::to_string(GetCurrentProcessId());
  const std::string badLog = badFolder + "/k.log";
  // On Windows this stays empty, and the empty environment is what the skip test in the loop below
  // uses to tell that the driver could not be hidden.
  Environment noDriver;
#ifndef _WIN32
  noDriver.push_back({"WINSTANDIN_GPD", "absent"});
#endif
  // The three booleans in each row are needsDriver, hidesDriver and soleDevice, in that order. The
  // steps in make run after the device has been registered and the key turned to normal.
  const Fault faults[] = {
      {"module not registered", [] { RunTool("unregister"); }, {}, {"ProgID", kProgId, "is not registered"}, false,
       false, false},
      {"no device entry", [] { RunTool("unregister --device ToolTestDevice"); }, {},
       {"device entries", "none names", kProgId}, false, false, true},
      {"module file gone",
       [scratch] {
         {
           // The inner block closes both streams before the copy is registered, so that the module
           // is complete on disk when the tool loads it.
           std::ifstream from(ModulePath(), std::ios::binary);
           std::ofstream to(scratch, std::ios::binary);
           to << from.rdbuf();
         }
         RunTool("register --module \"" + scratch + "\"");
         // Deleted only after registering, since register has to load the module. What remains is
         // a registration whose path leads to no file.
         std::remove(scratch.c_str());
       },
       {}, {"module in the", scratch, "does not exist"}, false, false, false},
      {"key shows no position", [] { RunTool("turn raw 0"); }, {}, {"key position: none (raw 0x00)"}, true, false,
       false},
      {"trace log in a missing folder", [] {}, {{"ZOR_OPOS_TRACE", "on"}, {"ZOR_OPOS_LOG_FILE", badLog}},
       {"trace: on, but the log", badLog}, false, false, false, {"to do: create the folder", badFolder}},
      {"entry names the ProgID with a space after it", [] { NameInEntry(std::string(kProgId) + " "); }, {},
       {"device ToolTestDevice", "not exactly", kProgId}, false, false, false,
       {"keylock register --device ToolTestDevice"}},
      {"entry names another vendor's ProgID", [] { NameInEntry("Other.Vendor.SO"); }, {},
       {"device ToolTestDevice", "Other.Vendor.SO", "another service object"}, false, false, true,
       {"keylock register --device ToolTestDevice"}},
      {"no port driver", [] {}, noDriver, {"port driver", "does not open", "(error "}, false, true, false},
      {"trace switch spelt as the service does not read it", [] {}, {{"ZOR_OPOS_TRACE", "On"}},
       {"trace: ZOR_OPOS_TRACE=On is no value the service knows, so it counts as off"}, false, false, false},
      {"flush switch spelt as the service does not read it", [] {}, {{"ZOR_OPOS_FLUSH", "Off"}},
       {"trace: ZOR_OPOS_FLUSH=Off is no value the service knows, so it counts as on"}, false, false, false},
      {"trace switch set to a number", [] {}, {{"ZOR_OPOS_TRACE_ALL", "1"}},
       {"trace: ZOR_OPOS_TRACE_ALL=1 is no value the service knows, so it counts as off"}, false, false, false},
      {"poll interval out of range",
       [] {
         HKEY hKey = NULL;
         // Written straight to the registry because the tool takes no interval below 20 ms and
         // could not make this fault. The PowerReporting and UposVersion rows do the same for the
         // same reason.
         const DWORD tooShort = 10;
         if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice").c_str(), 0, KEY_WRITE, &hKey) ==
             ERROR_SUCCESS) {
           RegSetValueExA(hKey, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tooShort),
                          sizeof tooShort);
           RegCloseKey(hKey);
         }
       },
       {}, {"device ToolTestDevice", "PollInterval 10 ms is out of range"}, false, false, false},
      {"power reporting out of range",
       [] {
         HKEY hKey = NULL;
         const DWORD three = 3;
         if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice").c_str(), 0, KEY_WRITE, &hKey) ==
             ERROR_SUCCESS) {
           RegSetValueExA(hKey, "PowerReporting", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&three), sizeof three);
           RegCloseKey(hKey);
         }
       },
       {}, {"device ToolTestDevice", "PowerReporting 3 is not 0, 1 or 2"}, false, false, false},
      {"unknown level",
       [] {
         HKEY hKey = NULL;
         if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, DevicePath("ToolTestDevice").c_str(), 0, KEY_WRITE, &hKey) ==
             ERROR_SUCCESS) {
           // The four bytes are the three characters of the text and its terminating null, which
           // belongs to the size of a REG_SZ value.
           RegSetValueExA(hKey, "UposVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>("1.8"), 4);
           RegCloseKey(hKey);
         }
       },
       {}, {"device ToolTestDevice", "UposVersion '1.8' is not 1.4 or 1.16"}, false, false, false},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Windows cannot hide the driver from one child: that row runs where
    // there is none.
    const char* skip = fault.needsDriver && !DriverOpens()                            ? "needs the port driver"
                       : fault.hidesDriver && fault.env.empty() && DriverOpens()      ? "the port driver is running"
                       : fault.soleDevice && OtherDeviceNamesTheProgId()              ? "another device names the ProgID"
                                                                                      : nullptr;
    // A row that cannot run here is printed and passed over. GTEST_SKIP would return from the test
    // and lose all the rows after it.
    if (skip != nullptr) {
      std::printf("[ row skipped ] %s: %s\n", fault.name, skip);
      continue;
    }
    // Repeated for every row, since a row may have taken away the device entry, and the module is
    // unregistered at the end of each.
    ASSERT_TOOL_SUCCEEDS("register --device ToolTestDevice");
    RunTool("turn normal");
    fault.make();
    const ToolRun run = RunTool("doctor", fault.env);
    EXPECT_EQ(run.status, 1) << run.out;
    ExpectReportShape(run.out);
    std::vector<std::string> parts = fault.failLine;
    // Put in front so that only a failing line can match. An OK line with the same words does not
    // count.
    parts.insert(parts.begin(), "FAIL");
    EXPECT_NE(LineWith(run.out, parts), "") << run.out;
    // Has to come before the cleanup below, as it runs doctor again and needs the fault still
    // there.
    ExpectJsonAgrees(run, fault.env);
    if (!fault.remedy.empty()) {
      const std::string remedy = RemedyAfter(run.out, parts);
      for (const std::string& part : fault.remedy) EXPECT_NE(remedy.find(part), std::string::npos) << run.out;
    }
    RunTool("unregister");
    RunTool("turn normal");
  }
}

// ---- keylock watch ----------------------------------------------------------

// watch names what it uses on stderr before the first update, then prints
// each update as one JSON object a line, numbered from 1; with --until-eof
// it stops at the end of its input.
TEST_F(RegisterTool, WatchNamesItsSetupAndPrintsOneJsonObjectAnUpdate) {
  if (!DriverOpens()) GTEST_SKIP() << "needs the port driver";
  ASSERT_TOOL_SUCCEEDS("register --device ToolTestDevice --poll-interval 20");
  ASSERT_TOOL_SUCCEEDS("turn normal");
  bool started = false;
  // Bounded waits: a watch that never starts or never prints ends them, and
  // the case fails on what it wrote.
  const auto waitFor = [](const std::function<bool()>& done) {
    // Looks every 20 ms and gives up once kBound has been slept through. It does not say which of
    // the two ended it, so callers check the condition again.
    for (DWORD waited = 0; !done() && waited < keylock_test::kBound; waited += 20) Sleep(20);
  };
  // The callback runs while watch is running, and err and out return what it has written up to
  // that moment. Once the callback is done the input ends, which is what makes watch stop under
  // --until-eof.
  const ToolRun run = RunToolDuring(
      "watch --json --device ToolTestDevice --until-eof", [&](const SoFar& err, const SoFar& out) {
        // The single = is meant: started keeps the result of the last look, for the check inside
        // the callback and for the ASSERT after the run.
        waitFor([&] { return started = err().find("starting position") != std::string::npos; });
        if (!started) return;
        // Turned only after the starting position has been reported. An earlier turn could be
        // taken as the starting position and would then give no update.
        RunTool("turn lock");
        // The first update is out before the second turn, so that the two
        // are seen apart.
        waitFor([&] { return !Lines(out()).empty(); });
        RunTool("turn supervisor");
        waitFor([&] { return Lines(out()).size() >= 2; });
        Sleep(keylock_test::kQuiet);  // an update too many would come meanwhile
      });
  ASSERT_TRUE(started) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(LineWith(run.err, {"keylock watch: device ToolTestDevice, polled every 20 ms (PollInterval)"}), "")
      << run.err;
  EXPECT_NE(LineWith(run.err, {"keylock watch: starting position: normal"}), "") << run.err;
#ifndef _WIN32
  EXPECT_NE(LineWith(run.err, {std::string("keylock watch: key switch file: ") + std::getenv("WINSTANDIN_KEYLOCK")}),
            "")
      << run.err;
  EXPECT_NE(LineWith(run.err, {std::string("keylock watch: registry file: ") + std::getenv("WINSTANDIN_REGISTRY")}),
            "")
      << run.err;
#endif
  const std::vector<std::string> lines = Lines(run.out);
  // Exactly two, one for each turn. The starting position goes to stderr and must not appear among
  // the updates.
  ASSERT_EQ(lines.size(), 2u) << run.out;
  const struct {
    const char* position;
    double value;
  } expected[] = {{"lock", 1}, {"supervisor", 3}};
  for (size_t i = 0; i < lines.size(); ++i) {
    jsontest::Value v;
    jsontest::Reader reader;
    ASSERT_TRUE(reader.Parse(lines[i], &v)) << reader.Error() << ": " << lines[i];
    EXPECT_EQ(v["event"].number, static_cast<double>(i + 1)) << lines[i];
    EXPECT_EQ(v["position"].text, expected[i].position) << lines[i];
    EXPECT_EQ(v["value"].number, expected[i].value) << lines[i];
    // Local time, ISO 8601 to the millisecond: 2027-01-03T14:05:09.042.
    const std::string& t = v["time"].text;
    // The length is settled first, so that the loop below covers every place of the pattern and
    // nothing beyond it.
    ASSERT_EQ(t.size(), 23u) << lines[i];
    for (size_t c = 0; c < t.size(); ++c) {
      // Gives the character wanted at each index, with '0' standing for any digit: dashes at 4 and
      // 7, T at 10, colons at 13 and 16, the point at 19 and three digits for the milliseconds at
      // 20 to 22. Only the shape is checked, not whether the date is a real one.
      const char want = c == 4 || c == 7 ? '-' : c == 10 ? 'T' : c == 13 || c == 16 ? ':' : c == 19 ? '.' : '0';
      if (want == '0')
        EXPECT_TRUE(t[c] >= '0' && t[c] <= '9') << t;
      else
        EXPECT_EQ(t[c], want) << t;
    }
  }
  // The fixture restores the registry but not the key, so the position is put back here.
  RunTool("turn normal");
}

// A registry file that is no registry (Linux: the stand-in keeps the
// registry in one file) is the first line, by its path, ahead of the lines
// that fail because of it; the file is left as it was.
TEST_F(RegisterTool, DoctorNamesABrokenRegistryFileFirst) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps no registry file of its own";
#else
  keylock_test::TempDir dir;
  const std::string file = dir.File("registry");
  const std::string garbage = "not a registry\n\x01\x02\n";
  {
    // Written in binary mode so that the bytes on disk are exactly those compared at the end. The
    // block closes the file before doctor reads it.
    std::ofstream out(file, std::ios::binary);
    out << garbage;
  }
  // The variable is set for this one child process, so the registry file that the test process and
  // the fixture use is not touched.
  const ToolRun run = RunTool("doctor", {{"WINSTANDIN_REGISTRY", file}});
  EXPECT_EQ(run.status, 1) << run.out;
  const std::vector<std::string> lines = keylock_test::SplitLines(run.out);
  // Needed before lines[0] and lines[1] are read: the first must be the failure and the second its
  // "to do" line.
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0].rfind("FAIL  registry " + file + " is not a registry file", 0), 0u) << run.out;
  EXPECT_NE(lines[1].find("move " + file + " aside"), std::string::npos) << run.out;
  EXPECT_EQ(keylock_test::ReadFileText(file), garbage);
#endif
}

}  // namespace
