// One golden trace per mechanism of an open service: open, enable, a turn of
// the key, a freeze, close. Each case runs the mechanism with every trace
// switch on and compares the whole log it wrote, after the time-stamp
// prefix, with the expected text below.
//
// The expected text has one line per trace line: the thread that writes it,
// then the text after the prefix. co is the test's thread, which opened the
// service and owns its window; event is the event thread; poller the poller.
// Lines of different threads may interleave in any order, except across a
// "--" line: every line before it is written before any line after it.
// {keylock} stands for the service object's address as the lines print it;
// any other {name} for an address that the first line to show it binds and
// every later line must repeat (distinct names, distinct addresses).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"
#include "trace/Trace.h"

using namespace keylock_test;

namespace {


struct Line {
  std::string role;
  std::string text;
};

// The expected text, split into phases at "--" lines.
std::vector<std::vector<Line>> ParseGolden(const std::string& golden) {
  std::vector<std::vector<Line>> phases(1);
  for (const std::string& raw : SplitLines(golden)) {
    if (raw.empty()) continue;
    if (raw == "--") {
      phases.emplace_back();
      continue;
    }
    const size_t space = raw.find(' ');
    phases.back().push_back({raw.substr(0, space), space == std::string::npos ? "" : raw.substr(space + 1)});
  }
  return phases;
}

// A thread's role, from the first line it ever wrote: the test's thread is
// the control object's; the event thread starts with its entry line; the
// poller writes only the lines of the changes it sees and the records it
// hands on.
std::map<std::string, std::string> Roles(const std::vector<TraceCapture::Entry>& whole) {
  std::map<std::string, std::string> roles;
  const std::string co = TraceThreadId(GetCurrentThreadId());
  roles[co] = "co";
  for (const TraceCapture::Entry& e : whole) {
    if (roles.count(e.thread)) continue;
    if (e.text == ": DoEventThread entered")
      roles[e.thread] = "event";
    else if (e.text.rfind(": DoQueueEvents(", 0) == 0 || e.text.rfind(": Key switch ", 0) == 0)
      roles[e.thread] = "poller";
    else
      roles[e.thread] = "thread " + e.thread;
  }
  return roles;
}

// Matches one expected line against one written line, binding placeholders.
bool MatchLine(const std::string& pattern, const std::string& text, std::map<std::string, std::string>& bound) {
  std::string expression;
  std::vector<std::string> names;
  size_t at = 0;
  for (;;) {
    const size_t open = pattern.find('{', at);
    const size_t close = open == std::string::npos ? std::string::npos : pattern.find('}', open);
    const std::string literal = pattern.substr(at, close == std::string::npos ? std::string::npos : open - at);
    for (char c : literal) {
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) expression += '\\';
      expression += c;
    }
    if (close == std::string::npos) break;
    names.push_back(pattern.substr(open + 1, close - open - 1));
    expression += "([0-9a-f]+)";
    at = close + 1;
  }
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(expression))) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string value = m[i + 1].str();
    auto it = bound.find(names[i]);
    if (it == bound.end()) {
      for (const auto& b : bound)
        if (b.second == value) return false;  // another name holds this address
      bound[names[i]] = value;
    } else if (it->second != value) {
      return false;
    }
  }
  return true;
}

// The written lines from `from` on against the expected text: phase by phase,
// each thread's lines in order. Empty when they match; else what differs.
std::string Compare(const std::string& golden, const std::vector<TraceCapture::Entry>& whole, size_t from,
                    const CKeylock* keylock) {
  const auto roles = Roles(whole);
  std::map<std::string, std::string> bound;
  if (keylock != nullptr) {
    char self[16];
    std::snprintf(self, sizeof(self), "%x", TracePtr(keylock));
    bound["keylock"] = self;
  }

  std::ostringstream why;
  size_t next = from;
  const auto phases = ParseGolden(golden);
  for (size_t p = 0; p < phases.size(); ++p) {
    const std::vector<Line>& expected = phases[p];
    if (whole.size() - next < expected.size()) {
      why << "phase " << p + 1 << ": " << expected.size() << " lines expected, " << whole.size() - next
          << " written\n";
      break;
    }
    std::map<std::string, std::vector<std::string>> want, got;
    for (const Line& l : expected) want[l.role].push_back(l.text);
    for (size_t i = next; i < next + expected.size(); ++i) got[roles.at(whole[i].thread)].push_back(whole[i].text);
    next += expected.size();
    std::set<std::string> all;
    for (const auto& w : want) all.insert(w.first);
    for (const auto& g : got) all.insert(g.first);
    for (const std::string& role : all) {
      const std::vector<std::string>& w = want[role];
      const std::vector<std::string>& g = got[role];
      for (size_t i = 0; i < w.size() || i < g.size(); ++i) {
        const bool same = i < w.size() && i < g.size() && MatchLine(w[i], g[i], bound);
        if (!same) {
          why << "phase " << p + 1 << ", " << role << " line " << i + 1 << ": expected '"
              << (i < w.size() ? w[i] : "(none)") << "', written '" << (i < g.size() ? g[i] : "(none)") << "'\n";
          break;
        }
      }
    }
    if (!why.str().empty()) break;
  }
  if (why.str().empty() && next != whole.size()) why << whole.size() - next << " lines more than expected\n";
  if (!why.str().empty()) {
    why << "written:\n";
    for (size_t i = from; i < whole.size(); ++i) why << "  " << roles.at(whole[i].thread) << " " << whole[i].text << "\n";
  }
  return why.str();
}

// A service object with every trace switch on, and what its log shows.
class GoldenTrace : public ::testing::Test {
 protected:
  GoldenTrace() : m_Trace(true), k(new CKeylock) {}

  void TearDown() override {
    if (k) k->Close();
    k.reset();
    TurnKey(KEY_NORMAL);
  }

  // Opens, waits until the event thread has written its first line, and
  // marks the log: what a case compares starts after it.
  void OpenAndMark() {
    ASSERT_TRUE(TurnKey(KEY_NORMAL)) << "the port driver is not reachable";
    KeylockProbe(*k).SetPollPeriod(kTestPollMs);
    ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Golden", &co));
    ASSERT_TRUE(PumpUntil([&] { return m_Trace.Has(": DoEventThread entered"); }, kBound));
    Mark();
  }
  // Enables the device and waits until the poller has read the key.
  void EnableAndMark() {
    k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
    ASSERT_TRUE(PumpUntil([&] { return KeylockProbe(*k).StoredKeyPosition() == LOCK_KP_NORM; }, kBound));
    Mark();
  }
  void Mark() { m_From = m_Trace.Entries().size(); }

  // The log from the mark on matches, and goes on matching through a quiet
  // period in which nothing more may be written.
  void ExpectLog(const std::string& golden) {
    PumpUntil([&] { return Compare(golden, m_Trace.Entries(), m_From, k.get()).empty(); }, kBound);
    PumpFor(kQuiet);
    const std::string diff = Compare(golden, m_Trace.Entries(), m_From, k.get());
    EXPECT_TRUE(diff.empty()) << diff;
  }

  TraceCapture m_Trace;
  TestCO co;
  std::unique_ptr<CKeylock> k;
  size_t m_From = 0;
};

// What the port driver's device stands on, as OpenService names it.
std::string KeySwitchTarget() {
  char target[1024] = {};
  if (QueryDosDeviceA("GpdDev", target, sizeof(target)) == 0) return "(none)";
  return target;
}

// The line that names the file behind HKLM\SOFTWARE, where the system names
// one (Windows, the stand-in), else none. Natively that is the test's own
// registry file.
std::string RegistryFileLine() {
  HKEY h = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0, KEY_QUERY_VALUE, &h) !=
      ERROR_SUCCESS)
    return "";
  char file[1024] = {};
  DWORD size = sizeof(file) - 1;
  const LONG rc = RegQueryValueExA(h, "\\REGISTRY\\MACHINE\\SOFTWARE", NULL, NULL, reinterpret_cast<BYTE*>(file), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || file[0] == '\0') return "";
#ifndef _WIN32
  EXPECT_EQ(std::string(file), std::getenv("WINSTANDIN_REGISTRY"));
#endif
  return std::string("co : OpenService reads the device entry from the registry file ") + file + "\n";
}

// The open names what it uses: the device entry (here missing, so the
// defaults), the poll period, power reporting, the OPOS level, the key
// switch behind the port driver and the registry's file.
TEST_F(GoldenTrace, Open) {
  EXPECT_TRUE(m_Trace.Entries().empty()) << "construction writes no line";
  ASSERT_TRUE(TurnKey(KEY_NORMAL));
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Golden", &co));
  ExpectLog(R"(
co : OpenService(Keylock, Golden) entered
co :In OpenService(Numlock = 0) 
co : OpenService uses device entry HKEY_LOCAL_MACHINE\SOFTWARE\OLEforRetail\ServiceOPOS\Keylock\Golden (missing: defaults in use), polled every 500 ms, power reporting none (CapPowerReporting 0), OPOS level 1.4
co : OpenService reads the key switch through \\.\GpdDev on )" + KeySwitchTarget() + "\n" +
            RegistryFileLine() + R"(co : CEventInterface(0x{keylock}) created
co : OpenService() returning, rc=0
event : DoEventThread entered
)");
}

TEST_F(GoldenTrace, Enable) {
  OpenAndMark();
  k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  ASSERT_TRUE(PumpUntil([&] { return KeylockProbe(*k).StoredKeyPosition() == LOCK_KP_NORM; }, kBound));
  EXPECT_EQ(LOCK_KP_NORM, k->GetPropertyNumber(PIDXLock_KeyPosition));
  ExpectLog(R"(
co : SetPropertyNumber(3, 1) entered
co : SetPropertyNumber: property 3 is DeviceEnabled
co : DoDeviceEnabled entered (Enabled=1)
co : DoDeviceEnabled returning, rc=0 (Enabled=1)
co : SetPropertyNumber(3, 1) returning
co : GetPropertyNumber(4001) entered
co : GetPropertyNumber(4001) returning, rc=2
)");
}

// The record the poller makes goes through the window's queue and the event
// thread to the control object; fire complete ends the event thread's pass.
TEST_F(GoldenTrace, Turn) {
  OpenAndMark();
  EnableAndMark();
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() == 1; }, kBound));
  ExpectLog(R"(
poller : Key switch normal -> supervisor: queued
poller : DoQueueEvents({record}) entered
poller : DoQueueEvents() returning
co : ADD_EVENT_TO_QUEUE: Event=0x{record}
co : AddEventToQueue(0x{record}) entered
co : AddEventToQueue(0x{record}) returning
event : EventThread -- Signaled processing request
co : FIRE_EVENT_TO_CO: DataEventEnabled=1
co : FireEventToCO() entered
co : FireEventToCO() Position=0x{position}
co : FireEventToCO() Event=0x{record}, Empty=1
co : SOStatusUpdate(3) delivered to the control object: key at supervisor
co : FireEventToCO setting event processing complete
co : FireEventToCO() returning
)");
  EXPECT_EQ(std::vector<LONG>{LOCK_KP_SUPR}, co.StatusUpdates());
}

// Both freezes hold two turns in the window's queue; the event thread wakes
// only once the last freeze is lifted, and then fires each record in turn.
TEST_F(GoldenTrace, Freeze) {
  OpenAndMark();
  EnableAndMark();
  k->COFreezeEvents(TRUE);
  k->SetPropertyNumber(PIDX_FreezeEvents, 1);
  size_t queued = 0;
  for (BYTE raw : {KEY_LOCK, KEY_SUPERVISOR}) {
    ASSERT_TRUE(TurnKey(raw));
    ++queued;
    ASSERT_TRUE(PumpUntil([&] { return EventWindowProbe(KeylockProbe(*k).Window()).Queue().size() == queued; },
                          kBound));
  }
  k->COFreezeEvents(FALSE);
  PumpFor(kQuiet);
  ASSERT_EQ(0u, co.StatusCount());
  k->SetPropertyNumber(PIDX_FreezeEvents, 0);
  ASSERT_TRUE(PumpUntil([&] { return co.StatusCount() == 2; }, kBound));
  ExpectLog(R"(
co : COFreezeEvents entered (Freeze=1)
co : COFreezeEvents returning (Freeze=1)
co : SetPropertyNumber(4, 1) entered
co : SetPropertyNumber: property 4 is FreezeEvents
co : DoFreezeEvents entered (Freeze=1)
co : DoFreezeEvents returning (Freeze=1)
co : SetPropertyNumber(4, 1) returning
poller : Key switch normal -> lock: queued, held by FreezeEvents and COFreezeEvents
poller : DoQueueEvents({first}) entered
poller : DoQueueEvents() returning
co : ADD_EVENT_TO_QUEUE: Event=0x{first}
co : AddEventToQueue(0x{first}) entered
co : AddEventToQueue(0x{first}) returning
poller : Key switch lock -> supervisor: queued, held by FreezeEvents and COFreezeEvents
poller : DoQueueEvents({second}) entered
poller : DoQueueEvents() returning
co : ADD_EVENT_TO_QUEUE: Event=0x{second}
co : AddEventToQueue(0x{second}) entered
co : AddEventToQueue(0x{second}) returning
co : COFreezeEvents entered (Freeze=0)
co : COFreezeEvents returning (Freeze=0)
co : SetPropertyNumber(4, 0) entered
co : SetPropertyNumber: property 4 is FreezeEvents
co : DoFreezeEvents entered (Freeze=0)
--
co : DoFreezeEvents returning (Freeze=0)
co : SetPropertyNumber(4, 0) returning
event : EventThread -- Signaled processing request
co : FIRE_EVENT_TO_CO: DataEventEnabled=1
co : FireEventToCO() entered
co : FireEventToCO() Position=0x{firstAt}
co : FireEventToCO() Event=0x{first}, Empty=0
co : SOStatusUpdate(1) delivered to the control object: key at lock
co : FireEventToCO setting event processing complete
co : FireEventToCO() returning
event : EventThread -- Signaled processing request
co : FIRE_EVENT_TO_CO: DataEventEnabled=1
co : FireEventToCO() entered
co : FireEventToCO() Position=0x{secondAt}
co : FireEventToCO() Event=0x{second}, Empty=1
co : SOStatusUpdate(3) delivered to the control object: key at supervisor
co : FireEventToCO setting event processing complete
co : FireEventToCO() returning
)");
  EXPECT_EQ((std::vector<LONG>{LOCK_KP_LOCK, LOCK_KP_SUPR}), co.StatusUpdates());
}

// Close wakes the event thread and waits for its end before the window goes;
// the release writes the object's last line.
TEST_F(GoldenTrace, Close) {
  OpenAndMark();
  EnableAndMark();
  ASSERT_EQ(OPOS_SUCCESS, k->Close());
  k.reset();
  ExpectLog(R"(
co : Close entered
event : EventThread -- Signaled m_Terminating=1
event : DoEventThread() returning
--
co : PostNcDestroy called!!!!!!!
co : Close returning, rc=0
co : Destructor called
)");
}

// At the basic level alone, a turn's log says what became of it: delivered,
// not reported because the device is disabled, held by which freeze, or
// queued but never delivered because the opening thread does not dispatch
// its messages. Each case turns the key once and compares the lines written
// from the turn on.
struct BasicCase {
  const char* name;
  bool enable;                        // DeviceEnabled 1 before the turn
  std::function<void(CKeylock&)> before;  // after the enable, before the mark
  bool pump;                          // the opening thread dispatches messages
  const char* golden;
  std::function<void(CKeylock&)> after;  // after the turn, before the look
};
std::ostream& operator<<(std::ostream& os, const BasicCase& c) { return os << c.name; }

class BasicTrace : public ::testing::TestWithParam<BasicCase> {
 protected:
  BasicTrace() : m_Trace(false), k(new CKeylock) {}
  void TearDown() override {
    PumpFor(kQuiet);  // what a case left queued goes out before the close
    if (k) k->Close();
    k.reset();
    TurnKey(KEY_NORMAL);
  }
  TraceCapture m_Trace;
  TestCO co;
  std::unique_ptr<CKeylock> k;
};

TEST_P(BasicTrace, TheTurnsFateIsInTheLog) {
  const BasicCase& c = GetParam();
  ASSERT_TRUE(TurnKey(KEY_NORMAL));
  KeylockProbe(*k).SetPollPeriod(kTestPollMs);
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Golden", &co));
  if (c.enable) k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  if (c.before) c.before(*k);
  PumpFor(kQuiet);  // the poller's first readings: no change yet
  const size_t from = m_Trace.Entries().size();
  ASSERT_TRUE(TurnKey(KEY_SUPERVISOR));
  if (c.after) {
    PumpFor(kQuiet);
    c.after(*k);
  }
  if (c.pump) {
    PumpUntil([&] { return Compare(c.golden, m_Trace.Entries(), from, k.get()).empty(); }, kBound);
    PumpFor(kQuiet);
  } else {
    // Ten poll periods, and no message dispatched.
    Sleep(kQuiet);
  }
  const std::string diff = Compare(c.golden, m_Trace.Entries(), from, k.get());
  EXPECT_TRUE(diff.empty()) << diff;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BasicTrace,
    ::testing::Values(
        BasicCase{"Delivered", true, nullptr, true, R"(
poller : Key switch normal -> supervisor: queued
co : SOStatusUpdate(3) delivered to the control object: key at supervisor
)", nullptr},
        // The poller reads nothing while the device is disabled; enabling
        // reads the switch and tells of the turn it does not report.
        BasicCase{"NotEnabled", false, nullptr, true, R"(
co : SetPropertyNumber(3, 1) entered
co : SetPropertyNumber: property 3 is DeviceEnabled
co : DoDeviceEnabled entered (Enabled=1)
co : Key switch normal -> supervisor: not reported: turned while the device was disabled
co : DoDeviceEnabled returning, rc=0 (Enabled=1)
co : SetPropertyNumber(3, 1) returning
)",
                  [](CKeylock& k) { k.SetPropertyNumber(PIDX_DeviceEnabled, 1); }},
        BasicCase{"FrozenByTheProperty", true,
                  [](CKeylock& k) {
                    k.SetPropertyNumber(PIDX_FreezeEvents, 1);
                  },
                  true, R"(
poller : Key switch normal -> supervisor: queued, held by FreezeEvents
)", nullptr},
        BasicCase{"FrozenByTheControlObject", true, [](CKeylock& k) { k.COFreezeEvents(TRUE); }, true, R"(
poller : Key switch normal -> supervisor: queued, held by COFreezeEvents
)", nullptr},
        BasicCase{"NotPumping", true, nullptr, false, R"(
poller : Key switch normal -> supervisor: queued
)", nullptr}),
    [](const ::testing::TestParamInfo<BasicCase>& info) { return std::string(info.param.name); });

}  // namespace
