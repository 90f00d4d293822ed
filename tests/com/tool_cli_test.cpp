// The keylock tool's face as a person meets it: help and the version on
// stdout with status 0, usage errors on stderr with status 2, one output
// style for a key position, bytes only in unambiguous forms, and a missing
// port driver named with the system's text and a pointer to keylock doctor.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

using namespace tooltest;

namespace {

enum Stream { kOut, kErr };

struct CliRow {
  std::string arguments;
  int status;
  Stream stream;         // where the text goes; the other stream stays empty
  std::string contains;  // a part of that text
};

TEST(ToolCli, HelpVersionAndUsageErrorsGoWhereAPersonLooks) {
  const CliRow rows[] = {
      {"--version", 0, kOut, std::string("keylock ") + KEYLOCK_VERSION + "\n"},
      {"help", 0, kOut, "  doctor "},
      {"--help", 0, kOut, "  devices "},
      {"help turn", 0, kOut, "usage: keylock turn "},
      {"turn --help", 0, kOut, "usage: keylock turn "},
      {"doctor -h", 0, kOut, "usage: keylock doctor"},
      {"help unregister", 0, kOut, "--device NAME"},
      {"", 2, kErr, "usage: keylock COMMAND"},
      {"frobnicate", 2, kErr, "unknown command 'frobnicate'"},
      {"help frobnicate", 2, kErr, "no command 'frobnicate'"},
      {"--version now", 2, kErr, "--version takes no arguments"},
      {"position sideways", 2, kErr, "usage: keylock position"},
      {"position --raw --raw", 2, kErr, "usage: keylock position"},
      {"turn", 2, kErr, "usage: keylock turn"},
      {"turn sideways", 2, kErr, "'sideways' is not a position"},
      {"turn raw", 2, kErr, "usage: keylock turn"},
      {"turn lock normal", 2, kErr, "usage: keylock turn"},
      {"devices all", 2, kErr, "usage: keylock devices"},
      {"doctor now", 2, kErr, "usage: keylock doctor"},
      {"props all", 2, kErr, "usage: keylock props"},
      {"demo fast", 2, kErr, "usage: keylock demo"},
      {"watch --seconds soon", 2, kErr, "'soon' is not a number of seconds"},
      {"unregister --device X --module Y", 2, kErr, "--device removes only the device entry"},
  };
  for (const CliRow& row : rows) {
    const ToolRun run = RunTool(row.arguments);
    EXPECT_EQ(run.status, row.status) << row.arguments << "\n" << run.err;
    const std::string& text = row.stream == kOut ? run.out : run.err;
    const std::string& other = row.stream == kOut ? run.err : run.out;
    EXPECT_NE(text.find(row.contains), std::string::npos) << row.arguments << ": " << text;
    EXPECT_EQ(other, "") << row.arguments;
  }
}

// Octal-looking, signed, spaced, too wide or otherwise unclear bytes are
// refused before the driver is touched.
TEST(ToolCli, RawRefusesEveryAmbiguousByte) {
  const char* bytes[] = {"017", "00", "0x", "0x100", "0xG1", "-1", "+1", "256", "1e2", "0b1", "\" 7\"", "7.0", "x0F"};
  for (const char* byte : bytes) {
    const ToolRun run = RunTool(std::string("turn raw ") + byte);
    EXPECT_EQ(run.status, 2) << byte;
    EXPECT_NE(run.err.find("is not a byte"), std::string::npos) << byte << ": " << run.err;
    EXPECT_EQ(run.out, "") << byte;
  }
}

// keylock props prints one line per property, index, name and value, for a
// new object: read back as the tool prints them, not as the code builds them.
TEST(ToolCli, PropsListsEachPropertyOnceWithItsValue) {
  const ToolRun run = RunTool("props");
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<long, std::pair<std::string, std::string>> seen;
  std::istringstream lines(run.out);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    long index = 0;
    std::string name, value;
    fields >> index >> name >> std::ws;
    std::getline(fields, value);
    EXPECT_TRUE(seen.emplace(index, std::make_pair(name, value)).second) << "listed twice: " << line;
  }
  const struct {
    long index;
    const char* name;
    const char* value;
  } expected[] = {
      {1, "Claimed", "0"},
      {3, "DeviceEnabled", "0"},
      {6, "ResultCode", "0"},
      {8, "ServiceObjectVersion", "1004301"},
      {9, "State", "1"},
      {14, "PowerState", "2000"},
      {4001, "KeyPosition", "0"},
      {4002, "PositionCount", "3"},
      {1000001, "CheckHealthText", "\"\""},
      {1000003, "DeviceName", "\"Varnok KeyLock\""},
      {1000004, "ServiceObjectDescription", "\"Varnok OPOS Ver 1.4 Tellum KeyLock Service Object\""},
  };
  for (const auto& e : expected) {
    const auto it = seen.find(e.index);
    ASSERT_NE(it, seen.end()) << e.name << " missing:\n" << run.out;
    EXPECT_EQ(it->second.first, e.name);
    EXPECT_EQ(it->second.second, e.value) << e.name;
  }
  EXPECT_EQ(seen.count(2), 0u) << "DataEventEnabled is not served";
  EXPECT_EQ(run.err, "");
}

struct TurnRow {
  std::string arguments;
  std::string out;
};

TEST(ToolCli, TurnAndPositionSpeakOneStyleAndTakeHexOrDecimal) {
  if (!DriverOpens()) GTEST_SKIP() << "needs the port driver";
  const TurnRow rows[] = {
      {"turn lock", "position: lock\n"},
      {"position", "position: lock\n"},
      {"turn raw 0x0D", "position: supervisor\n"},
      {"turn raw 0XE --raw", "position: normal\nraw: 0x0E\n"},
      {"turn raw 15", "position: lock\n"},
      {"turn raw 0", "position: none\n"},
      {"turn raw 0xff --raw", "position: lock\nraw: 0xFF\n"},
      {"position --raw", "position: lock\nraw: 0xFF\n"},
      {"turn --raw supervisor", "position: supervisor\nraw: 0x0D\n"},
      {"turn normal", "position: normal\n"},
  };
  for (const TurnRow& row : rows) {
    const ToolRun run = RunTool(row.arguments);
    EXPECT_EQ(run.status, 0) << row.arguments << "\n" << run.err;
    EXPECT_EQ(run.out, row.out) << row.arguments;
    EXPECT_EQ(run.err, "") << row.arguments;
  }
}

// Natively the stand-in's device is switched off for the child; on Windows
// the case runs where the driver is not there (its service stopped).
TEST(ToolCli, EveryCommandThatNeedsTheDriverSaysItIsMissingAndPointsToDoctor) {
  Environment env;
#ifdef _WIN32
  if (DriverOpens()) GTEST_SKIP() << "needs a machine where the port driver is not running";
#else
  env.push_back({"WINSTANDIN_GPD", "absent"});
#endif
  const std::string text = SystemText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  for (const char* command : {"position", "turn lock", "demo", "watch --seconds 0"}) {
    const ToolRun run = RunTool(command, env);
    EXPECT_EQ(run.status, 3) << command << "\n" << run.err;
    const std::string line = LineWith(run.err, {"cannot open the port driver", text, "(error 2)"});
    EXPECT_NE(line, "") << command << ": " << run.err;
    EXPECT_NE(run.err.find("run 'keylock doctor'"), std::string::npos) << command << ": " << run.err;
    EXPECT_EQ(run.out, "") << command;
  }
}

}  // namespace
