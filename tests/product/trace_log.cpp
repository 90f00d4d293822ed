// The trace log: switch matching, opening and buffering of the stream, the
// prefix, exact lines of the property methods, several streams on one file
// and several threads on one stream.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "trace/Trace.h"

using namespace keylock_test;

namespace {

// "YYYYMMDD HH:MM:SS.mmm Ppid/Ttid KYLSO" followed by the rest of the line.
const std::regex kLine(R"(^(\d{4})(\d{2})(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) P([0-9a-f]{2,8})/T([0-9a-f]{2,8}) KYLSO(.*)$)");

std::string Hex02(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%02x", static_cast<unsigned>(value));
  return text;
}

struct ParsedLine {
  std::string pid, tid, rest;
};

// Checks the prefix of every line by its shape and returns the parts.
std::vector<ParsedLine> ParseLines(const std::string& text) {
  std::vector<ParsedLine> parsed;
  for (const std::string& line : SplitLines(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << "not a trace line: '" << line << "'";
    if (m.empty()) continue;
    const int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]), minute = std::stoi(m[5]),
              second = std::stoi(m[6]);
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60)
        << line;
    parsed.push_back({m[8], m[9], m[10]});
  }
  return parsed;
}

std::vector<std::string> Rests(const std::vector<ParsedLine>& lines) {
  std::vector<std::string> rests;
  for (const ParsedLine& l : lines) rests.push_back(l.rest);
  return rests;
}

// ---------------------------------------------------------------------------
// Which values switch tracing on; an "on" value also opens the log file.

struct SwitchCase {
  const char* label;
  const char* value;  // nullptr: unset
  bool on;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.label; }

class TraceSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(TraceSwitch, MatchesOnlyTheExactForms) {
  const SwitchCase& c = GetParam();
  TempDir dir;
  const std::string log = dir.File("switch.log");
  TraceEnv env(log, c.value);

  EXPECT_EQ(TraceSwitchOn("ZOR_OPOS_TRACE"), c.on);

  FILE* file = reinterpret_cast<FILE*>(1);
  LONG all = 7;
  char path[256];
  InitTrace(file, all, path);
  EXPECT_EQ(file != nullptr, c.on);
  EXPECT_EQ(std::filesystem::exists(log), c.on) << "the file is created only when tracing is on";
  EXPECT_EQ(all, 0);
  EXPECT_STREQ(path, log.c_str());
  CloseTrace(file);
  EXPECT_EQ(file, nullptr);
}

const SwitchCase kSwitchCases[] = {
    {"on", "on", true},
    {"ON", "ON", true},
    {"tag_lower", "on:kylso", true},
    {"tag_upper", "ON:KYLSO", true},
    {"tag_lower_inside", "x;on:kylso;y", true},
    {"tag_upper_at_end", "trace=ON:KYLSO", true},
    {"capital_On", "On", false},
    {"oN", "oN", false},
    {"trailing_blank", "on ", false},
    {"tag_mixed", "on:KYLSO", false},
    {"tag_capitalised", "On:Kylso", false},
    {"tag_cut", "on:kyls", false},
    {"other_tag", "on:kylsx", false},
    {"empty", "", false},
    {"unset", nullptr, false},
};
INSTANTIATE_TEST_SUITE_P(Values, TraceSwitch, ::testing::ValuesIn(kSwitchCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.label); });

TEST(TraceSwitchAll, SetsTheDetailFlagWithOrWithoutAStream) {
  TempDir dir;
  const std::string log = dir.File("all.log");
  struct {
    const char* trace;
    const char* all;
    bool open;
    LONG detail;
  } cases[] = {{"on", "on", true, 1}, {"on", "On", true, 0}, {nullptr, "ON:KYLSO", false, 1}, {"on", nullptr, true, 0}};
  for (const auto& c : cases) {
    TraceEnv env(log, c.trace, c.all);
    FILE* file = nullptr;
    LONG all = 5;
    char path[256];
    InitTrace(file, all, path);
    EXPECT_EQ(file != nullptr, c.open) << "trace=" << (c.trace ? c.trace : "(unset)");
    EXPECT_EQ(all, c.detail) << "all=" << (c.all ? c.all : "(unset)");
    CloseTrace(file);
  }
}

TEST(TraceInit, WithoutLogFileVariableUsesTheDefaultPath) {
  EnvGuard unsetPath("ZOR_OPOS_LOG_FILE", nullptr);
  EnvGuard off("ZOR_OPOS_TRACE", nullptr);
  FILE* file = nullptr;
  LONG all = 0;
  char path[256];
  InitTrace(file, all, path);
  EXPECT_STREQ(path, "c:\\zoropos.log");
  EXPECT_EQ(file, nullptr);
}

TEST(TraceInit, MissingDirectoryRunsWithoutALog) {
  TempDir dir;
  const std::string log = dir.File("no-such-dir") + "/trace.log";
  TraceEnv env(log, "on", "on");
  FILE* file = nullptr;
  LONG all = 0;
  char path[256];
  InitTrace(file, all, path);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(all, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("no-such-dir")));
  // A trace site on such an object is a no-op.
  TraceBasic(file, "%s: nothing\n");
}

// A path of 255 characters fits and is used; one more does not fit and the
// object runs without a log rather than with a cut path. Guard bytes around
// the field catch any write past it.
TEST(TraceInit, LongLogPathNeverOverrunsTheField) {
  TempDir dir;
  std::string base = dir.Path().string() + "/";
  struct Guarded {
    char before[16];
    char path[256];
    char after[16];
  };
  for (size_t length : {size_t{255}, size_t{256}, size_t{400}}) {
    ASSERT_LT(base.size() + 2, length);
    // A directory per case, directories of at most 100 characters each, then the file.
    std::string full = base + std::to_string(length) + "/";
    std::filesystem::create_directories(full);
    while (length - full.size() > 101) {
      full += std::string(100, 'd');
      std::filesystem::create_directories(full);
      full += "/";
    }
    full += std::string(length - full.size(), 'f');
    ASSERT_EQ(full.size(), length);
    TraceEnv env(full, "on");

    Guarded g;
    std::memset(&g, 0x5A, sizeof(g));
    FILE* file = nullptr;
    LONG all = 0;
    InitTrace(file, all, g.path);
    for (char c : g.before) EXPECT_EQ(c, 0x5A);
    for (char c : g.after) EXPECT_EQ(c, 0x5A) << "written past the path field for length " << length;
    if (length <= 255) {
      EXPECT_EQ(std::string(g.path), full);
      EXPECT_NE(file, nullptr) << "a path that fits is used";
    } else {
      EXPECT_STREQ(g.path, "") << "a path that does not fit is not kept, cut or whole";
      EXPECT_EQ(file, nullptr) << "no log under a cut path";
      EXPECT_FALSE(std::filesystem::exists(full.substr(0, 255)));
    }
    CloseTrace(file);
  }
}

// ---------------------------------------------------------------------------
// Buffering: unbuffered unless ZOR_OPOS_FLUSH is exactly "off" or "OFF".

struct FlushCase {
  const char* label;
  const char* value;
  bool unbuffered;
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.label; }
class TraceFlush : public ::testing::TestWithParam<FlushCase> {};

// Whether the C library, left alone, holds a short fprintf back in a fresh
// stream's buffer: a probe of the platform, not of the product.
bool RuntimeBuffersNewStreams(const std::string& probe) {
  FILE* f = std::fopen(probe.c_str(), "a");
  if (f == nullptr) return false;
  std::fprintf(f, "%s\n", "probe");
  const bool held = ReadFileText(probe).empty();
  std::fclose(f);
  return held;
}

TEST_P(TraceFlush, LineReachesTheFileBeforeCloseOnlyWhenUnbuffered) {
  const FlushCase& c = GetParam();
  TempDir dir;
  const std::string log = dir.File("flush.log");
  TraceEnv env(log, "on", nullptr, c.value);
  FILE* file = nullptr;
  LONG all = 0;
  char path[256];
  InitTrace(file, all, path);
  ASSERT_NE(file, nullptr);
  TraceBasic(file, "%s: buffered or not %d\n", 1);
  const bool seenBeforeClose = ReadFileText(log).find(": buffered or not 1") != std::string::npos;
  CloseTrace(file);
  EXPECT_NE(ReadFileText(log).find(": buffered or not 1"), std::string::npos) << "closing writes what was buffered";
  if (c.unbuffered) {
    EXPECT_TRUE(seenBeforeClose) << "an unbuffered line is in the file when the write returns";
  } else if (seenBeforeClose) {
    // Only meaningful where the C library buffers a fresh stream at all.
    if (!RuntimeBuffersNewStreams(dir.File("probe.log")))
      GTEST_SKIP() << "this C runtime writes each fprintf of a fresh stream at once (Wine's msvcrt does)";
    ADD_FAILURE() << "ZOR_OPOS_FLUSH=" << c.value << " keeps the library's buffering, yet the line was written at once";
  }
}

const FlushCase kFlushCases[] = {
    {"unset", nullptr, true}, {"off", "off", false}, {"OFF", "OFF", false},
    {"Off", "Off", true},     {"on", "on", true},    {"off_blank", "off ", true},
};
INSTANTIATE_TEST_SUITE_P(Values, TraceFlush, ::testing::ValuesIn(kFlushCases),
                         [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The prefix.

TEST(TracePrefixShape, CarriesDateTimeAndTheCallersIds) {
  char buffer[TRACE_PREFIX_SIZE];
  const char* prefix = TracePrefix(buffer);
  EXPECT_EQ(prefix, buffer);
  const std::vector<ParsedLine> lines = ParseLines(std::string(prefix) + ": x\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].pid, Hex02(GetCurrentProcessId()));
  EXPECT_EQ(lines[0].tid, Hex02(GetCurrentThreadId()));
  EXPECT_EQ(lines[0].rest, ": x");

  // Another thread gets its own id in its own buffer.
  std::string other;
  DWORD otherId = 0;
  std::thread worker([&] {
    char own[TRACE_PREFIX_SIZE];
    other = TracePrefix(own);
    otherId = GetCurrentThreadId();
  });
  worker.join();
  const std::vector<ParsedLine> otherLines = ParseLines(other + "\n");
  ASSERT_EQ(otherLines.size(), 1u);
  EXPECT_EQ(otherLines[0].tid, Hex02(otherId));
  EXPECT_NE(otherId, GetCurrentThreadId());
}

// The prefix is formatted by hand; printf of the documented format is the
// oracle, at the widths' edges: leading zeros, a five-digit year, ids of one
// to eight hex digits.
struct PrefixCase {
  const char* name;
  SYSTEMTIME time;  // year, month, day of week, day, hour, minute, second, ms
  DWORD pid;
  DWORD tid;
};

class TracePrefixFormat : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(TracePrefixFormat, IsWhatPrintfMakesOfTheFormat) {
  const PrefixCase& c = GetParam();
  char expected[TRACE_PREFIX_SIZE];
  const int n = std::snprintf(expected, sizeof expected, "%04d%02d%02d %02d:%02d:%02d.%03hu P%02x/T%02x %s",
                              static_cast<int>(c.time.wYear), static_cast<int>(c.time.wMonth),
                              static_cast<int>(c.time.wDay), static_cast<int>(c.time.wHour),
                              static_cast<int>(c.time.wMinute), static_cast<int>(c.time.wSecond),
                              static_cast<unsigned short>(c.time.wMilliseconds), static_cast<unsigned>(c.pid),
                              static_cast<unsigned>(c.tid), KEYLOCK_TRACE_TAG);
  char got[TRACE_PREFIX_SIZE];
  std::memset(got, 'x', sizeof got);
  const size_t length = FormatTracePrefix(got, c.time, c.pid, c.tid);
  EXPECT_STREQ(got, expected);
  EXPECT_EQ(length, static_cast<size_t>(n));
}

const PrefixCase kPrefixCases[] = {
    {"SmallFieldsAndIds", {2026, 1, 0, 2, 3, 4, 5, 7}, 0x1, 0x0},
    {"LargestFieldsAndIds", {30827, 12, 6, 31, 23, 59, 59, 999}, 0xFFFFFFFFu, 0xABCDEF12u},
    {"TwoDigitIds", {1601, 10, 1, 10, 10, 10, 10, 10}, 0x10, 0xFF},
    {"ThreeDigitIds", {2000, 9, 2, 9, 0, 0, 0, 100}, 0x100, 0x17c},
};
INSTANTIATE_TEST_SUITE_P(Edges, TracePrefixFormat, ::testing::ValuesIn(kPrefixCases),
                         [](const ::testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What the lines of a call report, through a real service object: written
// on the caller's thread, the entered line first and the returning line last,
// and the returning line with what the call gave back (a setter's, the
// ResultCode it left). The exact text of each mechanism's lines is pinned by
// the golden traces (golden_trace_test.cpp).

class TraceReports : public ::testing::Test {
 protected:
  TraceReports() : m_Env(m_Dir.File("calls.log"), "on"), m_Keylock(new CKeylock) {}

  // The lines written while fn runs, each checked to be this process's and
  // this thread's.
  std::vector<std::string> LinesOf(const std::function<void(CKeylock&)>& fn) {
    const size_t before = ReadFileText(m_Dir.File("calls.log")).size();
    fn(*m_Keylock);
    const std::vector<ParsedLine> lines = ParseLines(ReadFileText(m_Dir.File("calls.log")).substr(before));
    for (const ParsedLine& l : lines) {
      EXPECT_EQ(l.pid, Hex02(GetCurrentProcessId())) << l.rest;
      EXPECT_EQ(l.tid, Hex02(GetCurrentThreadId())) << l.rest;
    }
    return Rests(lines);
  }
  CKeylock& K() { return *m_Keylock; }

  TempDir m_Dir;
  TraceEnv m_Env;  // detail off: these are all basic lines
  KeylockPtr m_Keylock;
};

TEST_F(TraceReports, ConstructionWritesNoLine) {
  ASSERT_NE(KeylockProbe(K()).TraceStream(), nullptr);
  EXPECT_EQ(ReadFileText(m_Dir.File("calls.log")), "");
}

TEST_F(TraceReports, GetPropertyNumberReportsTheValueItReturns) {
  for (LONG index : {-5, 0, 1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 1000003, 4001, 4002, 4003}) {
    LONG value = 0;
    const std::vector<std::string> lines = LinesOf([&](CKeylock& k) { value = k.GetPropertyNumber(index); });
    const std::string call = ": GetPropertyNumber(" + std::to_string(index) + ")";
    EXPECT_EQ(lines, (std::vector<std::string>{call + " entered", call + " returning, rc=" + std::to_string(value)}));
  }
}

TEST_F(TraceReports, GetPropertyStringReportsTheTextItReturns) {
  for (LONG index : {1000001, 1000002, 1000003, 1000004, 1000005, 0, 3}) {
    std::string text;
    const std::vector<std::string> lines =
        LinesOf([&](CKeylock& k) { text = TakeBstr(k.GetPropertyString(index)); });
    const std::string call = ": GetPropertyString(" + std::to_string(index) + ")";
    EXPECT_EQ(lines, (std::vector<std::string>{call, call + " String='" + text + "'"}));
  }
}

// A setter's pair of lines sits inside SetPropertyNumber's, after the line
// that names the property, and names the value; its result is the
// ResultCode left behind.
TEST_F(TraceReports, SetPropertyNumberBracketsItsSetterAndReportsItsResult) {
  const struct {
    LONG index, value;
    const char* named;     // what the name line says of the index
    const char* setter;    // nullptr: the index has none
    const char* argument;  // as the setter's lines name the value
    bool result;           // whether its returning line reports one
  } cases[] = {
      {3, 5, "DeviceEnabled", "DoDeviceEnabled", "Enabled", true},
      {3, 0, "DeviceEnabled", "DoDeviceEnabled", "Enabled", true},
      {4, 7, "FreezeEvents", "DoFreezeEvents", "Freeze", false},
      {11, 3, "BinaryConversion", "DoBinaryConversion", "Enabled", true},
      {11, 2, "BinaryConversion", "DoBinaryConversion", "Enabled", true},
      {13, 0, "PowerNotify", "DoPowerNotify", "Number", true},
      {6, -42, "ResultCode", nullptr, nullptr, false},
      {9, 2, "State, read-only: ignored", nullptr, nullptr, false},
      {-1, 1, "no property of the service object, not served", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    const std::string call = ": SetPropertyNumber(" + std::to_string(c.index) + ", " + std::to_string(c.value) + ")";
    // The index by its name, next to the number.
    std::vector<std::string> expected = {call + " entered", ": SetPropertyNumber: property " +
                                                                 std::to_string(c.index) + " is " + c.named};
    const std::vector<std::string> lines = LinesOf([&](CKeylock& k) { k.SetPropertyNumber(c.index, c.value); });
    if (c.setter != nullptr) {
      const std::string named = " (" + std::string(c.argument) + "=" + std::to_string(c.value) + ")";
      const std::string rc = std::to_string(K().GetPropertyNumber(PIDX_ResultCode));
      expected.push_back(": " + std::string(c.setter) + " entered" + named);
      expected.push_back(": " + std::string(c.setter) + " returning" + (c.result ? ", rc=" + rc : "") + named);
    }
    expected.push_back(call + " returning");
    EXPECT_EQ(lines, expected);
  }
}

// The methods with an OPOS result: the returning line carries it.
TEST_F(TraceReports, MethodsReportTheResultTheyReturn) {
  const struct {
    const char* name;
    const char* arguments;  // as both lines name them
    std::function<LONG(CKeylock&)> call;
  } cases[] = {
      {"Claim", " (Timeout=25)", [](CKeylock& k) { return k.Claim(25); }},
      {"Release", "", [](CKeylock& k) { return k.Release(); }},
      {"CheckHealth", " (Level=4)", [](CKeylock& k) { return k.CheckHealth(4); }},
      {"DirectIO", " (Command=3)", [](CKeylock& k) { LONG d = 0; BSTR s = NULL; return k.DirectIO(3, &d, &s); }},
      {"DirectIO", " (Command=1)", [](CKeylock& k) { LONG d = 0; BSTR s = NULL; return k.DirectIO(1, &d, &s); }},
  };
  for (const auto& c : cases) {
    LONG result = -1;
    const std::vector<std::string> lines = LinesOf([&](CKeylock& k) { result = c.call(k); });
    const std::string name = std::string(": ") + c.name;
    EXPECT_EQ(lines, (std::vector<std::string>{name + " entered" + c.arguments,
                                               name + " returning, rc=" + std::to_string(result) + c.arguments}));
  }
}

TEST_F(TraceReports, CallsWithoutTraceWriteNothing) {
  EXPECT_TRUE(LinesOf([](CKeylock& k) { k.SetPropertyString(1000003, "x"); }).empty());
  EXPECT_TRUE(LinesOf([](CKeylock& k) { k.CheckEnabled(); }).empty());
  EXPECT_TRUE(LinesOf([](CKeylock& k) { k.SetResult(3); }).empty());
}

TEST(TraceOff, NoFileIsCreatedAndMethodsBehaveAlike) {
  TempDir dir;
  const std::string log = dir.File("off.log");
  TraceEnv env(log, nullptr, "on");
  {
    KeylockPtr keylock(new CKeylock);
    EXPECT_EQ(KeylockProbe(*keylock).TraceStream(), nullptr);
    EXPECT_TRUE(KeylockProbe(*keylock).DetailTracing()) << "the detail switch is read without a stream";
    keylock->SetPropertyNumber(3, 1);
    EXPECT_EQ(keylock->GetPropertyNumber(3), 1);
    EXPECT_EQ(keylock->GetPropertyNumber(2), 106);
    EXPECT_EQ(TakeBstr(keylock->GetPropertyString(1000002)), "Varnok KeyLock");
  }
  EXPECT_FALSE(std::filesystem::exists(log));
}

// Two objects with the same switches append to one file, after what it held.
TEST(TraceFileSharing, TwoObjectsAppendInWriteOrder) {
  TempDir dir;
  const std::string log = dir.File("shared.log");
  {
    std::ofstream earlier(log, std::ios::binary);
    earlier << "earlier content\n";
  }
  TraceEnv env(log, "ON:KYLSO");
  KeylockPtr first(new CKeylock);
  KeylockPtr second(new CKeylock);
  ASSERT_NE(KeylockProbe(*first).TraceStream(), nullptr);
  ASSERT_NE(KeylockProbe(*second).TraceStream(), nullptr);
  EXPECT_NE(KeylockProbe(*first).TraceStream(), KeylockProbe(*second).TraceStream())
      << "each object has a stream of its own";
  first->GetPropertyNumber(1);
  second->GetPropertyNumber(9);
  first->GetPropertyNumber(14);

  const std::vector<std::string> all = SplitLines(ReadFileText(log));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "earlier content");
  const std::vector<ParsedLine> traced = ParseLines(ReadFileText(log).substr(all[0].size() + 1));
  EXPECT_EQ(Rests(traced), (std::vector<std::string>{
                               ": GetPropertyNumber(1) entered", ": GetPropertyNumber(1) returning, rc=0",
                               ": GetPropertyNumber(9) entered", ": GetPropertyNumber(9) returning, rc=1",
                               ": GetPropertyNumber(14) entered", ": GetPropertyNumber(14) returning, rc=2000"}));
}

// Threads writing through one object at once: each line whole, each with the
// id of the thread that wrote it.
TEST(TraceConcurrency, LinesOfSeveralThreadsStayWholeAndCarryTheirOwnIds) {
  TempDir dir;
  const std::string log = dir.File("threads.log");
  TraceEnv env(log, "on");
  KeylockPtr keylock(new CKeylock);
  ASSERT_NE(KeylockProbe(*keylock).TraceStream(), nullptr);

  constexpr int kThreads = 6;
  constexpr int kCalls = 150;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      ids[t] = Hex02(GetCurrentThreadId());
      // Each thread asks for an index of its own, so a line tells who wrote it.
      for (int i = 0; i < kCalls; ++i) keylock->GetPropertyNumber(100 + t);
    });
  }
  for (std::thread& w : workers) w.join();

  std::map<std::string, int> count;
  for (const ParsedLine& l : ParseLines(ReadFileText(log))) {
    std::smatch m;
    static const std::regex kRest(R"(^: GetPropertyNumber\((\d+)\) (entered|returning, rc=106)$)");
    ASSERT_TRUE(std::regex_match(l.rest, m, kRest)) << "mixed or broken line: '" << l.rest << "'";
    const int t = std::stoi(m[1]) - 100;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(l.tid, ids[t]) << "line of thread " << t << " carries another thread's id";
    ++count[m[1].str() + " " + m[2].str()];
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ((count[std::to_string(100 + t) + " entered"]), kCalls);
    EXPECT_EQ((count[std::to_string(100 + t) + " returning, rc=106"]), kCalls);
  }
}

}  // namespace
