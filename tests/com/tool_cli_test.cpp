// The keylock tool's face as a person meets it: help and the version on
// stdout with status 0, usage errors on stderr with status 2, one output
// style for a key position, bytes only in unambiguous forms, and a missing
// port driver named with the system's text and a pointer to keylock doctor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json_reader.h"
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
      {"help help", 0, kOut, "usage: keylock help [COMMAND"},
      {"help --help", 0, kOut, "usage: keylock help [COMMAND"},
      {"trun lock", 2, kErr, "unknown command 'trun'\ndid you mean 'keylock turn'?"},
      {"doctr", 2, kErr, "did you mean 'keylock doctor'?"},
      {"unregistre", 2, kErr, "did you mean 'keylock unregister'?"},
      {"help regster", 2, kErr, "no command 'regster'\ndid you mean 'keylock help register'?"},
      // One wording for every command's options, in both spellings.
      {"watch --seconds", 2, kErr, "keylock watch: option '--seconds' needs a value\n"},
      {"register --device", 2, kErr, "keylock register: option '--device' needs a value\n"},
      {"position --colour", 2, kErr, "keylock position: unknown option '--colour'\n"},
      {"register --colour=blue", 2, kErr, "keylock register: unknown option '--colour'\n"},
      {"watch --json --json", 2, kErr, "keylock watch: option '--json' given twice\n"},
      {"register --device=A --device B", 2, kErr, "keylock register: option '--device' given twice\n"},
      {"position --raw=yes", 2, kErr, "keylock position: option '--raw' takes no value\n"},
      {"watch --seconds=soon", 2, kErr, "'soon' is not a number of seconds"},
      {"watch --seconds=", 2, kErr, "'' is not a number of seconds"},
      {"register --poll-interval=19 --device=A", 2, kErr, "--poll-interval takes milliseconds from 20 to 5000, not '19'"},
      // After "--" every argument is a word, even one that looks like an option.
      {"turn -- --raw", 2, kErr, "'--raw' is not a position"},
      {"position -- --help", 2, kErr, "unexpected argument '--help'"},
  };
  for (const CliRow& row : rows) {
    const ToolRun run = RunTool(row.arguments);
    EXPECT_EQ(run.status, row.status) << row.arguments << "\n" << run.err;
    const std::string& text = row.stream == kOut ? run.out : run.err;
    const std::string& other = row.stream == kOut ? run.err : run.out;
    EXPECT_NE(text.find(row.contains), std::string::npos) << row.arguments << ": " << text;
    EXPECT_EQ(other, "") << row.arguments;
  }
  // A name near no command gets no guess.
  const ToolRun remote = RunTool("xyzzy");
  EXPECT_EQ(remote.status, 2);
  EXPECT_EQ(remote.err.find("did you mean"), std::string::npos) << remote.err;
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
  // turn then names the files it used where they are files: those this
  // test's environment names.
  std::string files;
#ifndef _WIN32
  files = std::string("key switch file: ") + std::getenv("WINSTANDIN_KEYLOCK") + " (WINSTANDIN_KEYLOCK)\n" +
          "registry file: " + std::getenv("WINSTANDIN_REGISTRY") + " (WINSTANDIN_REGISTRY)\n";
#endif
  for (const TurnRow& row : rows) {
    const ToolRun run = RunTool(row.arguments);
    EXPECT_EQ(run.status, 0) << row.arguments << "\n" << run.err;
    const bool turns = row.arguments.rfind("turn", 0) == 0;
    EXPECT_EQ(run.out, row.out + (turns ? files : std::string())) << row.arguments;
    EXPECT_EQ(run.err, "") << row.arguments;
  }
}

// position answers a fault for a register byte that shows no position, and
// --json gives the same reading as one object.
TEST(ToolCli, PositionSaysNoneIsAFaultAndSpeaksJson) {
  if (!DriverOpens()) GTEST_SKIP() << "needs the port driver";
  struct Row {
    const char* turn;
    int status;
    const char* position;
    double raw;
  };
  const Row rows[] = {
      {"turn raw 0x0E", 0, "normal", 14}, {"turn raw 0", 1, "none", 0},
      {"turn raw 0xF3", 1, "none", 0xF3}, {"turn lock", 0, "lock", 15},
  };
  for (const Row& row : rows) {
    ASSERT_TOOL_SUCCEEDS(row.turn);
    ToolRun run = RunTool("position");
    EXPECT_EQ(run.status, row.status) << row.turn;
    EXPECT_EQ(run.out, std::string("position: ") + row.position + "\n") << row.turn;
    EXPECT_EQ(run.err.find("shows no position") != std::string::npos, row.status != 0) << row.turn << ": " << run.err;

    run = RunTool("position --json");
    EXPECT_EQ(run.status, row.status) << row.turn;
    jsontest::Value v;
    jsontest::Reader reader;
    ASSERT_TRUE(reader.Parse(run.out, &v)) << reader.Error() << ": " << run.out;
    EXPECT_EQ(v["position"].text, row.position) << run.out;
    EXPECT_EQ(v["raw"].kind, jsontest::Value::kNumber) << run.out;
    EXPECT_EQ(v["raw"].number, row.raw) << run.out;
  }
  ASSERT_TOOL_SUCCEEDS("turn normal");
}

// props --json holds the rows the table shows, value for value, each typed.
TEST(ToolCli, PropsJsonHoldsWhatTheTableShows) {
  const ToolRun table = RunTool("props");
  ASSERT_EQ(table.status, 0) << table.err;
  const ToolRun json = RunTool("props --json");
  ASSERT_EQ(json.status, 0) << json.err;
  jsontest::Value v;
  jsontest::Reader reader;
  ASSERT_TRUE(reader.Parse(json.out, &v)) << reader.Error() << ": " << json.out;
  const std::vector<jsontest::Value>& props = v["properties"].items;
  const std::vector<std::string> rows = Lines(table.out);
  ASSERT_EQ(props.size() + 1, rows.size()) << table.out;  // the table has a header line
  for (size_t i = 0; i < props.size(); ++i) {
    const jsontest::Value& p = props[i];
    const bool number = p["type"].text == "number";
    ASSERT_TRUE(number || p["type"].text == "string") << p["name"].text;
    EXPECT_EQ(p["value"].kind, number ? jsontest::Value::kNumber : jsontest::Value::kString) << p["name"].text;
    char expected[512];
    if (number)
      std::snprintf(expected, sizeof expected, "%-8d %-26s %d", static_cast<int>(p["index"].number),
                    p["name"].text.c_str(), static_cast<int>(p["value"].number));
    else
      std::snprintf(expected, sizeof expected, "%-8d %-26s \"%s\"", static_cast<int>(p["index"].number),
                    p["name"].text.c_str(), p["value"].text.c_str());
    EXPECT_EQ(rows[i + 1], expected);
  }
}

// The man page and the completion are made from the help the tool prints:
// every command's help text is in the page, and bash completes each
// command's name and its options from the script.
TEST(ToolCli, ManPageAndCompletionComeFromTheHelp) {
  const ToolRun man = RunTool("help --man");
  ASSERT_EQ(man.status, 0) << man.err;
  EXPECT_EQ(man.out.rfind(".TH KEYLOCK 1 ", 0), 0u) << man.out.substr(0, 80);
  const ToolRun list = RunTool("help");
  std::vector<std::string> commands;
  for (const std::string& line : Lines(list.out))
    if (line.rfind("  ", 0) == 0 && line[2] != ' ') commands.push_back(line.substr(2, line.find(' ', 2) - 2));
  ASSERT_GE(commands.size(), 10u) << list.out;
  // The page read back as text: roff's escapes for a backslash and a minus,
  // and the guard before a line that starts with a dot, undone.
  std::string text;
  for (size_t i = 0; i < man.out.size(); ++i) {
    if (man.out.compare(i, 2, "\\e") == 0) {
      text += '\\';
      ++i;
    } else if (man.out.compare(i, 2, "\\-") == 0) {
      text += '-';
      ++i;
    } else if (man.out.compare(i, 2, "\\&") == 0) {
      ++i;
    } else {
      text += man.out[i];
    }
  }
  for (const std::string& command : commands) {
    const ToolRun help = RunTool("help " + command);
    ASSERT_EQ(help.status, 0) << command;
    // The usage line, then the summary and the help text.
    const std::string usage = help.out.substr(std::string("usage: ").size(), help.out.find('\n') - 7);
    EXPECT_NE(text.find(".SS \"" + usage + "\"\n"), std::string::npos) << command;
    std::string body = help.out.substr(help.out.find("\n\n") + 2);
    body.replace(body.find("\n\n"), 2, "\n.PP\n.nf\n");
    EXPECT_NE(text.find(body + ".fi\n"), std::string::npos) << command << ":\n" << body;
  }
#ifdef _WIN32
  GTEST_SKIP() << "bash completion is for the Linux tool";
#else
  const ToolRun script = RunTool("help --bash-completion");
  ASSERT_EQ(script.status, 0) << script.err;
  const std::string path = BinFolder() + "completion-" + std::to_string(GetCurrentProcessId()) + ".bash";
  {
    std::ofstream out(path);
    out << script.out;
  }
  struct Row {
    const char* line;  // the words typed, the last one being completed
    const char* offers;
  };
  const Row rows[] = {
      {"keylock tu", "turn"},
      {"keylock un", "unregister"},
      {"keylock watch --", "--device --seconds --until-eof --json --help"},
      {"keylock register --p", "--poll-interval --power-reporting"},
      {"keylock register --u", "--upos-version"},
      {"keylock turn s", "supervisor"},
      {"keylock help wa", "watch"},
      {"keylock position --j", "--json"},
  };
  for (const Row& row : rows) {
    const std::string command = "bash -c '. \"" + path + "\"; COMP_WORDS=(" + row.line +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _keylock; echo \"${COMPREPLY[*]}\"'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    std::string offered(buffer, n);
    while (!offered.empty() && offered.back() == '\n') offered.pop_back();
    // In the script's order, which is the options' order in the help.
    std::vector<std::string> got, want;
    std::istringstream a(offered), b(row.offers);
    for (std::string w; a >> w;) got.push_back(w);
    for (std::string w; b >> w;) want.push_back(w);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << row.line;
  }
  std::remove(path.c_str());
#endif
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
