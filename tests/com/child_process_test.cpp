// How the tests run another program (child_process.h): the child's own
// status and output, the variables it is given, a bound on its time, and a
// start that failed made again only when another start can succeed.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"

using namespace childprocess;

namespace {

std::string SelfPath() {
  char self[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
  return std::string(self, n);
}

std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

void SetOwnVariable(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value);
#else
  setenv(name, value, 1);
#endif
}

// A request that runs this program's child step (ChildProcessChild.Step).
Request ChildRequest(const std::string& stem) {
  Request r;
  r.program = SelfPath();
  r.arguments = "--keylock-child --gtest_filter=ChildProcessChild.Step";
  r.outPath = stem + ".out";
  r.errPath = stem + ".err";
  r.timeoutMs = 60000;
  return r;
}

std::string Stem(const char* name) {
  const std::string self = SelfPath();
  return self.substr(0, self.find_last_of("\\/") + 1) + "child-" + name + "-" + std::to_string(GetCurrentProcessId());
}

// Run only as the child of the cases below: writes CHILD_VALUE on each
// stream, waits CHILD_WAIT_MS, and ends with the status CHILD_STATUS.
TEST(ChildProcessChild, Step) {
  const char* value = std::getenv("CHILD_VALUE");
  std::printf("out: %s\n", value != nullptr ? value : "(unset)");
  std::fprintf(stderr, "err: %s\n", value != nullptr ? value : "(unset)");
  std::fflush(stdout);
  if (const char* wait = std::getenv("CHILD_WAIT_MS")) Sleep(static_cast<DWORD>(std::atoi(wait)));
  const char* status = std::getenv("CHILD_STATUS");
  std::exit(status != nullptr ? std::atoi(status) : 0);
}

// The child's status and both streams are its own; a variable the request
// sets replaces the one this process has.
TEST(ChildProcess, StatusOutputAndVariablesAreTheChilds) {
  SetOwnVariable("CHILD_VALUE", "the parent's");
  const struct {
    Environment env;
    int status;
    const char* value;
  } rows[] = {
      {{}, 0, "the parent's"},
      {{{"CHILD_STATUS", "3"}}, 3, "the parent's"},
      {{{"CHILD_VALUE", "given"}, {"CHILD_STATUS", "1"}}, 1, "given"},
  };
  const std::string stem = Stem("status");
  for (const auto& row : rows) {
    Request r = ChildRequest(stem);
    r.env = row.env;
    const Result run = RunProgram(r);
    EXPECT_EQ(run.status, row.status) << run.failure;
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.starts, 1);
    EXPECT_NE(ReadFile(r.outPath).find(std::string("out: ") + row.value), std::string::npos) << ReadFile(r.outPath);
    EXPECT_NE(ReadFile(r.errPath).find(std::string("err: ") + row.value), std::string::npos) << ReadFile(r.errPath);
    std::remove(r.outPath.c_str());
    std::remove(r.errPath.c_str());
  }
  SetOwnVariable("CHILD_VALUE", "");
}

// A child that outlives its bound is ended, and has no status.
TEST(ChildProcess, AChildPastItsBoundIsEnded) {
  Request r = ChildRequest(Stem("bound"));
  r.env = {{"CHILD_WAIT_MS", "60000"}};
  r.timeoutMs = 300;
  const Result run = RunProgram(r);
  EXPECT_EQ(run.status, -1);
  EXPECT_NE(run.failure.find("did not end within 300 ms"), std::string::npos) << run.failure;
  std::remove(r.outPath.c_str());
  std::remove(r.errPath.c_str());
}

TEST(ChildProcess, AMissingProgramIsNotStartedAgain) {
  Request r;
  r.program = SelfPath() + "-no-such-program";
  const Result run = RunProgram(r);
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.starts, 1);
  EXPECT_NE(run.failure.find(r.program + " did not start: "), std::string::npos) << run.failure;
}

// Starts that fail the way Wine's do now and then (CreateProcess answering
// ERROR_INTERNAL_ERROR) are made again, up to four; one that cannot succeed
// is not; the status after them is the child's.
TEST(ChildProcess, OnlyAStartThatMaySucceedIsMadeAgain) {
  struct Row {
    const char* name;
    std::vector<bool> failures;  // per start: true = fails, may succeed again; false = cannot succeed
    int realAfter;               // the start from which the real one is made (0: never)
    int status;
    int starts;
    const char* failure;
  };
  const Row rows[] = {
      {"two failed starts, then the child", {true, true}, 3, 2, 3, ""},
      {"a start that cannot succeed", {false}, 0, -1, 1, "did not start: no such program"},
      {"failed starts only", {true, true, true, true, true}, 0, -1, 4, "did not start in 4 tries: internal error"},
  };
  const std::string stem = Stem("again");
  for (const Row& row : rows) {
    int made = 0;
    auto start = [&](const Request& r) {
      ++made;
      if (row.realAfter != 0 && made >= row.realAfter) return StartChild(r);
      Started s;
      s.again = row.failures[static_cast<size_t>(made - 1)];
      s.why = s.again ? "internal error" : "no such program";
      return s;
    };
    Request r = ChildRequest(stem);
    r.env = {{"CHILD_STATUS", "2"}};
    const Result run = RunWith(r, start);
    EXPECT_EQ(run.status, row.status) << row.name << ": " << run.failure;
    EXPECT_EQ(run.starts, row.starts) << row.name;
    EXPECT_EQ(made, row.starts) << row.name;
    EXPECT_NE(run.failure.find(row.failure), std::string::npos) << row.name << ": " << run.failure;
    std::remove(r.outPath.c_str());
    std::remove(r.errPath.c_str());
  }
}

// The words a child gets from a command line, as the Microsoft C runtime
// splits it; natively the same words are handed over as argv.
TEST(ChildProcess, CommandLinesSplitAsTheCRuntimeSplitsThem) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } rows[] = {
      {"turn  lock\t--raw ", {"turn", "lock", "--raw"}},
      {"turn raw \" 7\"", {"turn", "raw", " 7"}},
      {"--module \"C:\\Program Files\\K.dll\"", {"--module", "C:\\Program Files\\K.dll"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\" x", {"", "x"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"C:\\dir\\ a\\\\b", {"C:\\dir\\", "a\\\\b"}},
  };
  for (const auto& row : rows) EXPECT_EQ(SplitCommandLine(row.line), row.words) << row.line;
}

}  // namespace
