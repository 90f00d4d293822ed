// The performance page from the results folder that scripts/bench.sh fills.
// Every computation of the page is here; the script only builds, runs and
// keeps the programs' output. The folder holds:
//
//   meta                 "key value..." lines: date, cores, wine, turns,
//                        idle_seconds, idle_rounds, readings_native,
//                        readings_wine, periods
//   load                 "STEP before|after L1 L5 L15": /proc/loadavg around
//                        every step
//   failed               one line per step that failed
//   TARGET/              native, wine64, wine32; in each:
//     turn.txt reading.txt close.txt trace-MODE.txt
//                        bench_figures' output (stats lines "LABEL... n N
//                        p50_us X ..."; turn also "sample ..." lines)
//     idle-PERIOD.txt    bench_figures idle's lines, each begin and end
//                        followed by the script's "sample begin|end KIND
//                        ROUND WALL_NS PROGRAM_NS HOST_NS SERVER_NS"
//                        (processor time in ns; "-" where there is none)
//     syscalls-WAY-N.program|host|server   strace -c of N readings
//     file-WAY-N.txt     Wine's +file channel for N readings
//     writes-MODE.strace, writes-MODE.log  strace -y of the traced calls and
//                        the log they wrote
//   native/delivery-poller.csv delivery-sustained.csv handoff.csv
//     dispatch.csv       Google Benchmark CSV; registry.txt its console
//
// A figure whose files are missing shows "?".
#include "page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Stands for a figure that could not be read. NaN runs through sums, differences and quotients, so
// one missing input makes the derived figure unknown too, and Fmt turns it into "?" at the end.
const double kNone = std::nan("");
// NaN compares unequal even to itself, so a test such as v == kNone would be false for every
// value; missing figures have to be tested with this function.
bool Known(double v) { return !std::isnan(v); }

// A file that cannot be opened gives an empty vector, the same as an empty file. Callers that must
// tell the two apart have to check for the file themselves, as CountLines does.
std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    // Drops the carriage return of a CRLF ending; otherwise it would stay on the last column name
    // or cell of a CSV row and the lookup by name would miss.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Splits at any run of white space, so columns padded with several blanks still give one word
// each. An empty line gives no words, which is why callers check the size before indexing.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string t;
  while (in >> t) w.push_back(t);
  return w;
}

// Reads the number at the start of the word and ignores what follows it. A word with no number
// there, such as the "-" of an absent process, leaves end at the start and becomes kNone rather
// than 0.
double Num(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end != s.c_str() ? v : kNone;
}

// Every figure on the page that may be missing passes through here or through a caller of it, so
// this is where an unknown value becomes "?".
std::string Fmt(double v, int digits = 1) {
  if (!Known(v)) return "?";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// 52232 -> "52,232"
std::string Thousands(double v) {
  if (!Known(v)) return "?";
  std::string d = Fmt(v, 0), out;
  // The first group has size % 3 digits. For 52232 that is 2, so a comma goes in before index 2;
  // for 100000 it is 0, the comma goes in before index 3, and the i != 0 test keeps one from
  // leading the text.
  const size_t lead = d.size() % 3;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i != 0 && (i % 3) == lead) out += ',';
    out += d[i];
  }
  return out;
}

// A baseline of exactly 0 gets a text of its own, since the division would print an infinity or a
// NaN instead of a ratio.
std::string Ratio(double a, double b) {
  if (!Known(a) || !Known(b)) return "?";
  if (b == 0) return "— (baseline 0)";
  return Fmt(a / b, 2);
}

// Takes its argument by value because it removes and sorts elements. With an even count it
// averages the middle two: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> v) {
  // Unknown values must go before the sort: NaN has no place in the ordering, and std::sort
  // requires a consistent one.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !Known(x); }), v.end());
  if (v.empty()) return kNone;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median over rounds with the lowest and highest round.
struct Spread {
  // rounds counts the known values alone. While it is 0 the three figures stay unknown, and
  // callers use it to tell "not measured" from a measured 0.
  double median = kNone, lo = kNone, hi = kNone;
  size_t rounds = 0;
};
Spread SpreadOf(const std::vector<double>& v) {
  Spread s;
  for (double x : v) {
    if (!Known(x)) continue;
    // The first known value seeds both ends. Starting from the NaN they are initialised with would
    // not work, because std::min and std::max keep their first argument when the comparison with
    // NaN is false.
    s.lo = s.rounds == 0 ? x : std::min(s.lo, x);
    s.hi = s.rounds == 0 ? x : std::max(s.hi, x);
    ++s.rounds;
  }
  s.median = Median(v);
  return s;
}
// The unit follows the median and is not repeated in the brackets: a median of 1.5 between 1 and
// 2, with 2 digits and " %", gives "1.50 % (1.00–2.00)".
std::string Show(const Spread& s, int digits, const std::string& unit) {
  if (s.rounds == 0) return "?";
  return Fmt(s.median, digits) + unit + " (" + Fmt(s.lo, digits) + "–" + Fmt(s.hi, digits) + ")";
}

// ---- the programs' output ---------------------------------------------------------

// Stats lines as "label.field" -> value, label's words joined by dots.
using Stats = std::map<std::string, double>;
// Example: "period 50 product n 40 p50_us 27000 max_us 51000" gives period.50.product.n = 40,
// period.50.product.p50_us = 27000 and period.50.product.max_us = 51000. If a label comes twice,
// the later line overwrites the fields it repeats.
Stats ReadStats(const fs::path& p) {
  Stats s;
  for (const auto& line : Lines(p)) {
    const auto w = Words(line);
    size_t i = 0;
    while (i < w.size() && w[i] != "n") ++i;
    // Accepts a line only if it has a label, then "n", a count and "p50_us". Without an "n" the
    // index i ends at w.size() and the line is skipped, so the raw "sample ..." lines in the same
    // file do no harm.
    if (i == 0 || i + 1 >= w.size() || i + 2 >= w.size() || w[i + 2] != "p50_us") continue;
    std::string label;
    for (size_t j = 0; j < i; ++j) label += (j ? "." : "") + w[j];
    // Starts at "n" itself, so the sample count becomes a field like the others, then walks name
    // and value in pairs. A last word without a partner is left out.
    for (size_t j = i; j + 1 < w.size(); j += 2) s[label + "." + w[j]] = Num(w[j + 1]);
  }
  return s;
}
// Looks up with find because a missing key must come back as unknown; operator[] would insert a 0
// that reads like a measurement.
double Get(const Stats& s, const std::string& k) {
  const auto it = s.find(k);
  return it == s.end() ? kNone : it->second;
}

// strace -c: the calls of its total line(s) (a 32-bit program under a 64-bit
// strace has one table per mode).
double StraceCalls(const fs::path& p) {
  // The fourth word of a total line is taken as its call count: "100.00 0.001200 4 300 total" adds
  // 300. Several total lines in one file are added together.
  double sum = 0;
  bool any = false;
  for (const auto& line : Lines(p)) {
    const auto w = Words(line);
    if (w.size() >= 4 && w.back() == "total") {
      sum += Num(w[3]);
      any = true;
    }
  }
  // Without a total line the result is unknown and not 0, so a failed or missing trace does not
  // pass for a program that made no system calls.
  return any ? sum : kNone;
}

double CountLines(const fs::path& p, const std::string& needle) {
  // Lines() returns nothing for a missing file as well as for an empty one. This test keeps them
  // apart: unknown for the first, 0 for the second. An empty needle counts every line.
  if (!fs::exists(p)) return kNone;
  double n = 0;
  for (const auto& line : Lines(p))
    if (needle.empty() || line.find(needle) != std::string::npos) ++n;
  return n;
}

// Google Benchmark CSV rows: name (up to its first '/') -> one map of
// column -> value per row (per repetition); aggregate rows are left out.
using CsvRows = std::map<std::string, std::vector<std::map<std::string, double>>>;
// Column names come from the latest row whose first cell is "name", so that header has to precede
// the data it describes. Lines that are neither a header nor start with "BM_" are skipped.
CsvRows ReadCsv(const fs::path& p) {
  CsvRows rows;
  std::vector<std::string> cols;
  for (const auto& line : Lines(p)) {
    std::vector<std::string> f;
    std::string cell;
    std::istringstream in(line);
    // Splits at every comma, whether or not it stands in quotes, and then strips the quotes. The
    // columns line up only as long as no cell before the wanted one contains a comma.
    while (std::getline(in, cell, ',')) {
      cell.erase(std::remove(cell.begin(), cell.end(), '"'), cell.end());
      f.push_back(cell);
    }
    if (f.empty()) continue;
    if (f[0] == "name") {
      cols = f;
      continue;
    }
    if (f[0].rfind("BM_", 0) != 0) continue;
    // Aggregates must stay out because Column hands on one value per repetition and SpreadOf
    // counts each as a round. The goto leaves the inner loop and goes on with the next line; a
    // continue there would merely try the next suffix.
    for (const char* agg : {"_mean", "_median", "_stddev", "_cv"})
      if (f[0].size() > std::strlen(agg) && f[0].compare(f[0].size() - std::strlen(agg), std::string::npos, agg) == 0)
        goto next;
    {
      // The braces around this block end the scope of r before the label, since C++ does not let a
      // goto jump over an initialisation into the variable's scope.
      std::map<std::string, double> r;
      // Starts at 1 because cell 0 is the name, which becomes the key. Empty cells are left out of
      // the map, so Column later reports them as unknown.
      for (size_t i = 1; i < f.size() && i < cols.size(); ++i)
        if (!f[i].empty()) r[cols[i]] = Num(f[i]);
      // "BM_EventPingPong/iterations:20000/manual_time" is filed under "BM_EventPingPong". A name
      // without '/' is kept whole, as find then returns npos and substr takes everything.
      rows[f[0].substr(0, f[0].find('/'))].push_back(r);
    }
  next:;
  }
  return rows;
}
// Gives one entry per repetition. A row that lacks the column contributes an unknown value, which
// SpreadOf leaves out; an unknown benchmark name gives an empty vector.
std::vector<double> Column(const CsvRows& rows, const std::string& bm, const std::string& col) {
  std::vector<double> v;
  const auto it = rows.find(bm);
  if (it == rows.end()) return v;
  for (const auto& r : it->second) {
    const auto c = r.find(col);
    v.push_back(c == r.end() ? kNone : c->second);
  }
  return v;
}
// For benchmarks whose counters already summarise the run: it takes the first repetition and
// ignores later ones.
double First(const CsvRows& rows, const std::string& bm, const std::string& col) {
  const auto v = Column(rows, bm, col);
  return v.empty() ? kNone : v.front();
}

// ---- idle ---------------------------------------------------------------------------

// One phase kind of the idle figure over its rounds: processor time in % of
// one core for the program, the driver host and the wineserver, and
// readings per second.
struct IdleKind {
  // The four vectors grow together, one entry per completed round, with an unknown entry where a
  // figure was absent. Index i therefore means the same round in all of them.
  std::vector<double> program, host, server, readings;
};
// Pairs the begin and end samples of each phase by kind and round. The program's own "end" line
// has to come before the "sample end" line that follows it, because the readings rate stored from
// the first is picked up when the second is handled.
std::map<std::string, IdleKind> ReadIdle(const fs::path& p) {
  struct Mark {
    // Wall clock and the processor time of the program, the driver host and the wineserver at one
    // moment, in nanoseconds. Only differences between two marks of one phase are used.
    double t = kNone, a = kNone, h = kNone, s = kNone;
  };
  std::map<std::string, Mark> begins;
  std::map<std::string, double> readings;
  std::map<std::string, IdleKind> kinds;
  // Both arguments are in nanoseconds: 3,000,000 of processor time over a wall time of
  // 10,000,000,000 is 0.03 %. A wall time of 0, a negative one or an unknown one gives an unknown
  // share.
  auto pct = [](double d, double wall) { return Known(d) && wall > 0 ? 100 * d / wall : kNone; };
  for (const auto& line : Lines(p)) {
    const auto w = Words(line);
    // Word 4 is the request count and word 6 the phase's length in microseconds; two requests make
    // one reading. With 40 requests in 10,000,000 µs the rate is 40 / 2 / 10 = 2 readings per
    // second.
    if (w.size() >= 7 && w[0] == "end" && w[3] == "requests")
      readings[w[1] + " " + w[2]] = Num(w[4]) / 2 / (Num(w[6]) / 1e6);
    if (w.size() < 8 || w[0] != "sample") continue;
    // Kind and round together, as in "enabled 3", the same form the readings map uses above. The
    // kind alone would mix up the rounds.
    const std::string key = w[2] + " " + w[3];
    // A "-" becomes unknown here, and so does the difference taken from it, so a process that does
    // not exist on a target shows up as "?" and not as 0 %.
    const Mark m{Num(w[4]), Num(w[5]), Num(w[6]), Num(w[7])};
    if (w[1] == "begin") {
      begins[key] = m;
      continue;
    }
    const auto b = begins.find(key);
    // An end without its begin has nothing to be subtracted from, so the round is dropped from all
    // four vectors at once.
    if (b == begins.end()) continue;
    const double wall = m.t - b->second.t;
    IdleKind& k = kinds[w[2]];
    k.program.push_back(pct(m.a - b->second.a, wall));
    k.host.push_back(pct(m.h - b->second.h, wall));
    k.server.push_back(pct(m.s - b->second.s, wall));
    const auto r = readings.find(key);
    k.readings.push_back(r == readings.end() ? kNone : r->second);
  }
  return kinds;
}

// ---- goals --------------------------------------------------------------------------

// A goal "value <= limit" and what it becomes when the floor (the baseline
// that does the least any implementation must) already misses it in this
// run: the floor plus the allowance the goal gives (added, or as a factor).
struct Goal {
  // With factor false the allowance is added to the floor (31 ms + 5 ms); with factor true it
  // multiplies it (0.012 % × 1.25).
  double limit = kNone;
  double allowance = 0;
  bool factor = false;
};
// limit is the one actually applied, either the original or the restated one. While known is
// false, met says nothing and must not be read as a miss.
struct Verdict {
  double limit = kNone;
  bool restated = false;
  bool met = false;
  bool known = false;
};
// Example with limit 30 and allowance 5: a value of 33 beside a floor of 31 is judged against 36
// and met; beside a floor of 28 the limit stays 30 and the goal is missed. An unknown value or
// limit gives a verdict with known false.
Verdict Judge(double value, double floor, const Goal& g) {
  Verdict v;
  if (!Known(value) || !Known(g.limit)) return v;
  v.known = true;
  v.limit = g.limit;
  // A floor equal to the limit still meets the goal, so only a larger one restates it. If the
  // floor is unknown the original limit stands.
  if (Known(floor) && floor > g.limit) {
    v.restated = true;
    v.limit = g.factor ? floor * g.allowance : floor + g.allowance;
  }
  v.met = value <= v.limit;
  return v;
}
// One unknown verdict makes the whole cell "?", even beside a missed one. Otherwise every verdict
// has to be met for "yes", and an empty list means there was no goal.
std::string MetText(const std::vector<Verdict>& vs) {
  bool all = true, any = false;
  for (const auto& v : vs) {
    if (!v.known) return "?";
    any = true;
    all = all && v.met;
  }
  return !any ? "—" : all ? "yes" : "**no**";
}

// ---- the page ------------------------------------------------------------------------

struct Row {
  // step has two meanings in turn: the methods below put in a step name such as "native.turn", and
  // Add replaces it with that step's load text, which is what the table prints. The defaults of
  // goal and met mean that no goal is set.
  std::string figure, target, measured, baseline, ratio, goal = "—", met = "—", step;
};

std::string TargetName(const std::string& t) {
  if (t == "wine64") return "Wine x64";
  if (t == "wine32") return "Wine x86";
  return "native";
}

class Page {
 public:
  Page(fs::path results, fs::path docs) : m_Dir(std::move(results)), m_Docs(std::move(docs)) {
    for (const auto& line : Lines(m_Dir / "meta")) {
      // The key ends at the first space and the rest of the line is the value, so a value such as
      // the list of periods may contain spaces. A line without a space is ignored.
      const auto sp = line.find(' ');
      if (sp != std::string::npos) m_Meta[line.substr(0, sp)] = line.substr(sp + 1);
    }
    for (const auto& line : Lines(m_Dir / "load")) {
      const auto w = Words(line);
      // Keeps the 1 minute average, the first of the three, under a key such as "native.turn
      // before". Load() builds the same key.
      if (w.size() >= 3) m_Load[w[0] + " " + w[1]] = w[2];
    }
    // The fixed order of this list sets the order of the rows within each figure and of the panels
    // in the plot. A target without a folder was not run and gets no rows at all, instead of rows
    // full of "?".
    for (const char* t : {"native", "wine64", "wine32"})
      if (fs::is_directory(m_Dir / t)) m_Targets.push_back(t);
    // Periods stay text because they serve as parts of file names, stats labels and map keys; they
    // are turned into numbers just where a calculation needs it.
    for (const auto& p : Words(Meta("periods", "500 100 50"))) m_Periods.push_back(p);
  }

  int Write() {
    // The six row methods have to run before Plot and Markdown: they fill m_Rows, the goal lines
    // and the maps that those two read. The order of the calls is also the order of the rows in
    // the table.
    Turns();
    Delivery();
    Idle();
    Readings();
    Closes();
    Traces();
    // If the plot script cannot be written the page is not written either, and the caller gets 1.
    if (!Plot()) return 1;
    return Markdown() ? 0 : 1;
  }

 private:
  std::string Meta(const std::string& k, const std::string& fallback = "?") const {
    const auto it = m_Meta.find(k);
    return it == m_Meta.end() ? fallback : it->second;
  }
  std::string Load(const std::string& step) const {
    const auto b = m_Load.find(step + " before"), a = m_Load.find(step + " after");
    // Both samples are needed; a step that has just one of them shows "?".
    if (b == m_Load.end() || a == m_Load.end()) return "?";
    return b->second + " → " + a->second;
  }
  // Just joins the path. Whether the file exists is left to the readers above, which turn a
  // missing one into unknown figures.
  fs::path File(const std::string& target, const std::string& name) const { return m_Dir / target / name; }
  void Add(Row r) {
    // Replaces the step name by its load text. A row must therefore go through here exactly once;
    // a second pass would look up the load text as if it were a step name.
    r.step = Load(r.step);
    m_Rows.push_back(std::move(r));
  }
  // A goal's text: as it stands, or struck out and restated.
  std::string GoalText(const std::string& original, const Verdict& v, const std::string& restated) {
    if (!v.restated) return original;
    // Remembered for Markdown, which chooses between the two texts of its section on restated
    // goals by this flag.
    m_RestatedAny = true;
    // The "~~" is more than formatting: Markdown finds the restated rows by searching the goal
    // text for it.
    return "~~" + original + "~~ " + restated;
  }

  // ---- rows ----

  void Turns() {
    for (const auto& t : m_Targets) {
      const Stats s = ReadStats(File(t, "turn.txt"));
      // Microseconds to milliseconds. One reading is part of the limits for max below, so if
      // reading.txt is missing those limits are unknown and the goal cell shows "?".
      const double reading = Get(ReadStats(File(t, "reading.txt")), "reading.kept.p50_us") / 1000;
      for (const auto& p : m_Periods) {
        // Must match the labels ReadStats builds from the output, for example
        // "period.50.product.p50_us".
        const std::string k = "period." + p + ".";
        const double p50 = Get(s, k + "product.p50_us") / 1000, max = Get(s, k + "product.max_us") / 1000;
        const double b50 = Get(s, k + "bare.p50_us") / 1000, bmax = Get(s, k + "bare.max_us") / 1000;
        const double n = Get(s, k + "product.n");
        Row r{"Turn → SOStatusUpdate, PollInterval " + p + ": p50 / max (n " + Fmt(n, 0) + ")", TargetName(t),
              Fmt(p50) + " / " + Fmt(max) + " ms", "bare poller at " + p + " ms: " + Fmt(b50) + " / " + Fmt(bmax) + " ms",
              Ratio(p50, b50), "—", "—", ""};
        r.step = t + ".turn";
        std::vector<Verdict> vs;
        std::vector<std::string> parts;
        // Judges one goal and stores the result in three places: the verdict for the "met" cell,
        // the text for the goal cell and a line for the plot. A floor of 31 with allowance 5 would
        // be written as "p50 ≤ bare 31.0 + 5.0 = 36.0 ms".
        auto judge = [&](const char* what, double value, double floor, double limit, double allowance,
                         const std::string& text) {
          const Verdict v = Judge(value, floor, Goal{limit, allowance, false});
          vs.push_back(v);
          parts.push_back(GoalText(text, v, std::string(what) + " ≤ bare " + Fmt(floor) + " + " + Fmt(allowance) +
                                                " = " + Fmt(v.limit) + " ms"));
          // Also stored when the verdict is unknown; the limit is then NaN, and Plot leaves such
          // lines out.
          m_GoalLines.push_back({t, p, what, v.limit, v.restated});
        };
        // Half a period is the ideal p50, a period the ideal max; each goal
        // allows a margin over the ideal, and a restated goal allows the
        // same margin over the bare poller.
        if (p == "50") {
          // In numbers: at 50 ms the ideal p50 is 25, so 25 + 5 = 30, and the ideal max is 50, so
          // 50 + 5 = 55 plus one reading. The last two numbers of a call, limit and allowance,
          // belong together and have to change together.
          judge("p50", p50, b50, 30, 5, "p50 ≤ 30 ms");
          judge("max", max, bmax, 55 + reading, 5 + reading, "max ≤ 55 ms + one reading (" + Fmt(55 + reading) + " ms)");
        } else if (p == "500") {
          // Here the margin is 1 ms: 500 + 1 = 501 plus one reading. There is no goal for p50 at
          // this period, and none at all at the other periods.
          judge("max", max, bmax, 501 + reading, 1 + reading,
                "max ≤ 501 ms + one reading (" + Fmt(501 + reading) + " ms)");
        }
        if (!vs.empty()) {
          // Clears the "—" placeholder, which would otherwise become the first part of the joined
          // text.
          r.goal.clear();
          for (const auto& part : parts) r.goal += (r.goal.empty() ? "" : "; ") + part;
          r.met = MetText(vs);
        }
        Add(r);
        // Kept under "target period", such as "native 500", for the table at the end that compares
        // PollInterval 100 with 500.
        m_P50[t + " " + p] = p50;
      }
    }
  }

  void Delivery() {
    // These benchmarks were run natively alone, so without that target the rows are left out
    // rather than shown as unknown.
    if (std::find(m_Targets.begin(), m_Targets.end(), "native") == m_Targets.end()) return;
    const CsvRows poller = ReadCsv(File("native", "delivery-poller.csv"));
    const std::string d = "BM_DeliveryFromPoller";
    const double p50 = First(poller, d, "product_p50_us"), p99 = First(poller, d, "product_p99_us");
    const std::string measured = Fmt(p50) + " / " + Fmt(p99) + " µs";
    Add(Row{"Delivery from the poller's thread, three hops: p50 / p99", "native", measured,
            "three-hop condition-variable chain: " + Fmt(First(poller, d, "condvar_p50_us")) + " / " +
                Fmt(First(poller, d, "condvar_p99_us")) + " µs",
            Ratio(p50, First(poller, d, "condvar_p50_us")), "—", "—", "native.delivery"});
    // The same measured figures once more beside the second baseline, because a row has room for
    // one baseline and one ratio.
    Add(Row{"Delivery from the poller's thread, three hops: p50 / p99", "native", measured,
            "three-hop futex chain (floor): " + Fmt(First(poller, d, "futex_p50_us")) + " / " +
                Fmt(First(poller, d, "futex_p99_us")) + " µs",
            Ratio(p50, First(poller, d, "futex_p50_us")), "—", "—", "native.delivery"});

    const CsvRows sus = ReadCsv(File("native", "delivery-sustained.csv"));
    // Each row of the CSV is one repetition and counts as one round, so the spread runs over the
    // repetitions.
    const Spread prod = SpreadOf(Column(sus, "BM_DeliverySustained", "product_events_per_s"));
    const Spread base = SpreadOf(Column(sus, "BM_DeliverySustained", "condvar_events_per_s"));
    // The goal is judged by the lowest round, not by the median: rounds of 9,900, 12,000 and
    // 15,000 events/s have a median of 12,000 but still give "**no**". With no rounds the answer
    // is "?".
    Row r{"Sustained delivery, batches of 1,000, by wall clock: median of " + std::to_string(prod.rounds) +
              " rounds (lowest–highest)",
          "native", Thousands(prod.median) + " (" + Thousands(prod.lo) + "–" + Thousands(prod.hi) + ") events/s",
          "condition-variable chain doing the same hand-offs: " + Thousands(base.median) + " (" + Thousands(base.lo) +
              "–" + Thousands(base.hi) + ") events/s",
          Ratio(prod.median, base.median), "≥ 10,000 events/s in every round",
          prod.rounds == 0 ? "?" : prod.lo >= 10000 ? "yes" : "**no**", "native.delivery"};
    Add(r);

    const CsvRows hand = ReadCsv(File("native", "handoff.csv"));
    for (const char* bm : {"BM_EventPingPong", "BM_PostMessageHandoff"}) {
      // Taken from the benchmark's own counter, which divides the median of the hand-off by the
      // median of the ping-pong sampled in turn with it.
      const double ratio = First(hand, bm, "ratio");
      Add(Row{std::string(bm) == "BM_EventPingPong" ? "SetEvent / WaitForSingleObject round trip: p50"
                                                     : "PostMessageA to another thread's window, answered by SetEvent: p50",
              "native", Fmt(First(hand, bm, "handoff_p50_us")) + " µs",
              "std::condition_variable ping-pong: " + Fmt(First(hand, bm, "condvar_p50_us")) + " µs", Fmt(ratio, 2),
              "≤ 3 × the ping-pong", !Known(ratio) ? "?" : ratio <= 3 ? "yes" : "**no**", "native.handoff"});
    }
    const CsvRows disp = ReadCsv(File("native", "dispatch.csv"));
    // The first text has to equal the benchmark's name up to its first '/', as that is the key
    // ReadCsv files it under; the second is what the page shows.
    const std::pair<const char*, const char*> calls[] = {
        {"BM_GetIDsOfNames", "GetIDsOfNames of one method"},
        {"BM_InvokeGetPropertyNumber", "Invoke GetPropertyNumber"},
        {"BM_InvokeSetPropertyString", "Invoke SetPropertyString (a BSTR argument)"},
        {"BM_InvokeGetPropertyString", "Invoke GetPropertyString (a BSTR result)"}};
    for (const auto& c : calls)
      Add(Row{std::string(c.second) + ", per call", "native", Fmt(First(disp, c.first, "automation_ns")) + " ns",
              std::string(std::string(c.first) == "BM_GetIDsOfNames" ? "the name in a C++ map of the 14"
                                                                      : "the member called directly") +
                  ": " + Fmt(First(disp, c.first, "direct_ns")) + " ns",
              Fmt(First(disp, c.first, "ratio"), 2), "—", "—", "native.dispatch"});
  }

  void Idle() {
    for (const auto& t : m_Targets) {
      const bool wine = t != "native";
      for (const auto& p : m_Periods) {
        const auto kinds = ReadIdle(File(t, "idle-" + p + ".txt"));
        // A phase kind that is absent from the file gives empty vectors, so its spreads have 0
        // rounds and the rows show "?".
        auto kind = [&](const char* k) {
          const auto it = kinds.find(k);
          return it == kinds.end() ? IdleKind{} : it->second;
        };
        const IdleKind en = kind("enabled"), dis = kind("disabled"), bare = kind("bare");
        const std::string step = t + ".idle." + p;
        const std::string what = "PollInterval " + p;
        const Spread enRead = SpreadOf(en.readings), disRead = SpreadOf(dis.readings), bareRead = SpreadOf(bare.readings);
        // Pointers to members let the loops below pick the same series out of the enabled, the
        // disabled and the bare phase with a single piece of code.
        const std::pair<const char*, std::vector<double> IdleKind::*> whos[] = {
            {"the program", &IdleKind::program}, {"driver host", &IdleKind::host}, {"wineserver", &IdleKind::server}};
        for (const auto& who : whos) {
          // Natively there is no driver host or wineserver process, so only the program gets a
          // row.
          if (!wine && who.second != &IdleKind::program) continue;
          const Spread e = SpreadOf(en.*who.second), b = SpreadOf(bare.*who.second);
          std::string measured = Show(e, 4, " %");
          if (who.second == &IdleKind::program) {
            measured += ", " + Fmt(enRead.median, 2) + " readings/s";
            // Percent of a core times the period in ms times 10 gives µs per cycle: 0.01 % at 500
            // ms is 0.01 × 500 × 10 = 50 µs. std::stod throws on text that is not a number, so the
            // periods in meta must be numeric.
            if (!wine) measured += " (" + Fmt(e.median * std::stod(p) * 10, 1) + " µs a cycle)";
          }
          Row r{"Idle, open and enabled, " + what + ": " + who.first, TargetName(t), measured,
                "bare client, the same two requests every " + p + " ms: " + Show(b, 4, " %") +
                    (who.second == &IdleKind::program ? ", " + Fmt(bareRead.median, 2) + " readings/s" : ""),
                Ratio(e.median, b.median), "—", "—", ""};
          r.step = step;
          // Stays unknown where no goal is set, which is the case for the driver host, the
          // wineserver and the combinations not named below. The test that follows then leaves the
          // row's "—" in place.
          double limit = kNone;
          if (who.second == &IdleKind::program) {
            if (!wine && p == "500") limit = 0.01;
            if (!wine && p == "50") limit = 0.1;
            if (wine && p == "500") limit = 0.035;
          }
          if (Known(limit)) {
            // The bare client is the floor and the allowance is a factor. If the client alone
            // takes 0.012 % against a goal of 0.01 %, the limit becomes 0.012 × 1.25 = 0.015 %.
            const Verdict v = Judge(e.median, b.median, Goal{limit, 1.25, true});
            r.goal = GoalText("≤ " + Fmt(limit, 3) + " %", v,
                              "≤ 1.25 × the bare client = " + Fmt(v.limit, 4) + " % (the bare client alone is above it)");
            r.met = MetText({v});
          }
          Add(r);
          // Adds up the program and, under Wine, the driver host and the wineserver over the turns
          // of this loop; an unknown part adds nothing. m_CpuProgram keeps the program's share
          // alone and stays unknown if it was not measured.
          m_Cpu[t + " " + p] += Known(e.median) ? e.median : 0;
          if (who.second == &IdleKind::program) m_CpuProgram[t + " " + p] = e.median;
        }
        for (const auto& who : whos) {
          if (!wine && who.second != &IdleKind::program) continue;
          // In these rows the enabled phase of the same run takes the baseline's place, so the
          // ratio tells how much of the enabled cost remains once the device is disabled.
          const Spread d = SpreadOf(dis.*who.second), e = SpreadOf(en.*who.second);
          const bool program = who.second == &IdleKind::program;
          Row r{"Idle, open and disabled, " + what + ": " + who.first, TargetName(t),
                Show(d, 4, " %") + (program ? ", " + Show(disRead, 2, " readings/s") : ""),
                "open and enabled, in turn with it: " + Show(e, 4, " %") +
                    (program ? ", " + Fmt(enRead.median, 2) + " readings/s" : ""),
                Ratio(d.median, e.median), "—", "—", ""};
          r.step = step;
          if (program) {
            r.goal = "no readings";
            // Looks at the highest round, so a reading in any one round is enough to miss the
            // goal, even when the median is 0.
            r.met = disRead.rounds == 0 ? "?" : disRead.hi == 0 ? "yes" : "**no**";
          }
          Add(r);
        }
      }
    }
  }

  void Readings() {
    // Kept as text because the counts are part of the file names, as in "syscalls-kept-N.program";
    // Num turns them into numbers for the division.
    const std::string nNative = Meta("readings_native"), nWine = Meta("readings_wine");
    for (const auto& t : m_Targets) {
      const Stats s = ReadStats(File(t, "reading.txt"));
      Add(Row{"A reading (poller's way: one handle, two requests): p50 / p99", TargetName(t),
              Fmt(Get(s, "reading.kept.p50_us")) + " / " + Fmt(Get(s, "reading.kept.p99_us")) + " µs",
              "one-shot way (open, request, close, twice): " + Fmt(Get(s, "reading.oneshot.p50_us")) + " / " +
                  Fmt(Get(s, "reading.oneshot.p99_us")) + " µs",
              Ratio(Get(s, "reading.kept.p50_us"), Get(s, "reading.oneshot.p50_us")), "—", "—", t + ".reading"});
    }
    // Subtracts a run of 0 readings from a run of n, which removes the cost of starting and ending
    // the program. With 1,000 readings, 2,350 calls against 350 give (2350 - 350) / 1000 = 2 per
    // reading.
    auto perReading = [&](const std::string& t, const std::string& way, const std::string& who, const std::string& n) {
      const double a = StraceCalls(File(t, "syscalls-" + way + "-" + n + "." + who));
      const double b = StraceCalls(File(t, "syscalls-" + way + "-0." + who));
      // A negative difference cannot be a cost per reading and is reported as unknown. If either
      // file is missing the difference is NaN, the comparison is false and the NaN passes through.
      return a - b < 0 ? kNone : (a - b) / Num(n);
    };
    for (const auto& t : m_Targets) {
      if (t == "native") {
        Add(Row{"System calls per reading", "native", Fmt(perReading(t, "kept", "program", nNative), 2),
                "one-shot: " + Fmt(perReading(t, "oneshot", "program", nNative), 2), "—", "—", "—", t + ".syscalls"});
        continue;
      }
      // The same subtraction as in perReading, but on lines of Wine's file log that contain the
      // given text.
      auto fileCount = [&](const std::string& way, const std::string& needle) {
        const double a = CountLines(File(t, "file-" + way + "-" + nWine + ".txt"), needle);
        const double b = CountLines(File(t, "file-" + way + "-0.txt"), needle);
        return (a - b) / Num(nWine);
      };
      // Wine's trace prints each backslash of the device path doubled, and the C++ literal doubles
      // each of those again, so four in the source stand for one in the path.
      const std::string open = "CreateFileW L\"\\\\\\\\.\\\\GpdDev\"", request = ":trace:file:DeviceIoControl";
      const double req = fileCount("kept", request), opens = fileCount("kept", open);
      // The tolerance of 0.005 is half a unit of the second decimal printed, so the verdict agrees
      // with the figure shown. A single open spread over 1,000 readings would be 0.001 and still
      // count as none.
      Add(Row{"Driver requests / opens per reading", TargetName(t), Fmt(req, 2) + " / " + Fmt(opens, 2),
              "one-shot: " + Fmt(fileCount("oneshot", request), 2) + " / " + Fmt(fileCount("oneshot", open), 2), "—",
              "2 requests, no open or close",
              !Known(req) ? "?" : std::fabs(req - 2) < 0.005 && std::fabs(opens) < 0.005 ? "yes" : "**no**",
              t + ".syscalls"});
      // Plain sums on purpose: an unknown part makes the total unknown, because a total that left
      // out a process would look like a lower cost.
      double sums[2] = {0, 0};
      std::string parts[2];
      const char* ways[2] = {"kept", "oneshot"};
      for (int w = 0; w < 2; ++w)
        for (const char* who : {"program", "host", "server"}) {
          const double v = perReading(t, ways[w], who, nWine);
          sums[w] += v;
          parts[w] += (parts[w].empty() ? "" : " + ") + Fmt(v);
        }
      Add(Row{"System calls per reading: program + driver host + wineserver", TargetName(t),
              parts[0] + " = " + Fmt(sums[0]), "one-shot: " + parts[1] + " = " + Fmt(sums[1]), Ratio(sums[0], sums[1]),
              "—", "—", t + ".syscalls"});
      // Filled for the Wine targets only, since the native branch has already moved on; Markdown
      // quotes the wine64 entry below its cost table.
      m_SyscallsProgram[t] = perReading(t, "kept", "program", nWine);
    }
  }

  void Closes() {
    for (const auto& t : m_Targets) {
      const Stats s = ReadStats(File(t, "close.txt"));
      // The stats are in microseconds and are shown in milliseconds; the ratio uses the raw
      // values, as the unit cancels out.
      Add(Row{"Close of an open, enabled service: p50 / max", TargetName(t),
              Fmt(Get(s, "close.product.p50_us") / 1000) + " / " + Fmt(Get(s, "close.product.max_us") / 1000) + " ms",
              "waking and ending two idle threads and a window: " + Fmt(Get(s, "close.bare.p50_us") / 1000) + " / " +
                  Fmt(Get(s, "close.bare.max_us") / 1000) + " ms",
              Ratio(Get(s, "close.product.p50_us"), Get(s, "close.bare.p50_us")), "—", "—", t + ".close"});
    }
  }

  void Traces() {
    for (const auto& t : m_Targets) {
      // Names the C runtime in the label of the rows, since the two figures depend on how it
      // buffers the log.
      const std::string runtime = t == "native" ? "glibc" : "msvcrt";
      for (const std::string mode : {"unbuffered", "buffered"}) {
        const Stats s = ReadStats(File(t, "trace-" + mode + ".txt"));
        const double traced = Get(s, "trace.traced.p50_us"), quiet = Get(s, "trace.quiet.p50_us");
        Row r{"Traced call (two lines), " + mode + ", " + runtime + ": p50", TargetName(t), Fmt(traced, 2) + " µs",
              "the same call without a log: " + Fmt(quiet, 3) + " µs", Ratio(traced, quiet), "—", "—", ""};
        r.step = t + ".trace." + mode;
        // The time goal applies to the unbuffered mode under Wine; the other combinations are
        // shown without one.
        if (t != "native" && mode == "unbuffered") {
          r.goal = "≤ 15 µs";
          r.met = !Known(traced) ? "?" : traced <= 15 ? "yes" : "**no**";
        }
        Add(r);
        const double lines = CountLines(File(t, "writes-" + mode + ".log"), "");
        // With -y strace prints the path behind a descriptor, as in "3</dir/trace.log>", so this
        // text picks the calls made on the log itself. The closing '>' ties the match to the end
        // of the path.
        const double writes = CountLines(File(t, "writes-" + mode + ".strace"), "trace.log>");
        // An empty log gives an unknown figure and avoids a division by 0. Writes are the
        // dividend, so a figure below 1 means that several lines went out in one call.
        const double per = Known(lines) && lines > 0 ? writes / lines : kNone;
        Row w{"Write system calls per trace line, " + mode + ", " + runtime, TargetName(t), Fmt(per, 3), "—", "—", "—", "—", ""};
        w.step = t + ".trace." + mode;
        if (mode == "unbuffered") {
          w.goal = "1.0";
          // Half a unit of the third decimal printed: 1.0004 is shown as 1.000 and passes, 1.001
          // does not.
          w.met = !Known(per) ? "?" : std::fabs(per - 1) < 0.0005 ? "yes" : "**no**";
        }
        Add(w);
      }
    }
  }

  // ---- the plot ----

  bool Plot() {
    // Plot writes a gnuplot script and one data file per curve; the picture that the page links to
    // appears in the docs folder when gnuplot runs the script.
    const fs::path dir = m_Dir / "plot";
    std::error_code ec;
    // The error code is not looked at here: if the folder could not be made, opening the script in
    // it fails and the method returns false.
    fs::create_directories(dir, ec);
    std::ofstream gp(dir / "turn_latency.gp");
    if (!gp) return false;
    // The goal lines look colours up with at(), which throws for a period that is not listed.
    // Turns makes goal lines for 50 and 500 only; a new period with a goal needs an entry here.
    // Curves of other periods fall back to black.
    const std::map<std::string, std::string> colour = {{"500", "#1f77b4"}, {"100", "#2ca02c"}, {"50", "#d62728"}};
    // At least one panel, because the height of the picture and the layout are computed from this
    // number and neither may be 0.
    const size_t panels = std::max<size_t>(1, m_Targets.size());
    gp << "set terminal pngcairo size 960," << 360 * panels << " font 'Sans,10'\n"
       << "set output '" << (m_Docs / "turn_latency.png").string() << "'\n"
       << "set multiplot layout " << panels << ",1 title 'Key turn to SOStatusUpdate: share of turns delivered "
          "within a time (solid: the service; dashed: a bare poller on the same turns; dotted: goals)'\n"
       << "set logscale x\nset xrange [1:700]\nset yrange [0:1.02]\nset grid\nset key left top font ',9'\n"
       << "set ylabel 'share of turns'\nset style textbox opaque noborder\n";
    for (const auto& t : m_Targets) {
      const auto lines = Lines(File(t, "turn.txt"));
      std::vector<std::string> curves;
      // Arrows and labels stay set in gnuplot from one plot to the next, so without this each
      // panel would also carry the goals of the targets before it.
      gp << "unset arrow\nunset label\n";
      int labelRow = 0;
      for (const auto& g : m_GoalLines) {
        if (g.target != t || !Known(g.limit)) continue;
        const bool p50 = g.what == "p50";
        // The vertical line ends at the share the goal speaks of: half of the turns for p50, all
        // of them for max. A curve meets the goal if it has reached that height by the time it
        // gets to the line.
        gp << "set arrow from " << g.limit << ",0 to " << g.limit << "," << (p50 ? 0.5 : 1.0)
           << " nohead dashtype 3 lw 1.5 lc rgb '" << colour.at(g.period) << "'\n";
        // Labels for max goals are stacked downwards so that they do not overlap: the first stands
        // at 0.35, the second at 0.29. The labels for p50 sit just above the end of their line.
        gp << "set label '" << g.period << " ms " << g.what << " goal" << (g.restated ? " (restated)" : "") << " "
           << Fmt(g.limit) << " ms' at " << g.limit << "," << (p50 ? 0.52 : 0.35 - 0.06 * labelRow++)
           << " right offset -0.5,0 back boxed font ',8' tc rgb '" << colour.at(g.period) << "'\n";
      }
      for (const auto& p : m_Periods) {
        for (const std::string who : {"product", "bare"}) {
          std::vector<double> ms;
          for (const auto& line : lines) {
            const auto w = Words(line);
            // "sample period P turn I product_us X bare_us Y"
            if (w.size() >= 9 && w[0] == "sample" && w[2] == p) ms.push_back(Num(w[who == "product" ? 6 : 8]) / 1000);
          }
          if (ms.empty()) continue;
          std::sort(ms.begin(), ms.end());
          const fs::path data = dir / (t + "-" + p + "-" + who + ".dat");
          std::ofstream out(data);
          // Writes the cumulative share: after sorting, value i has i + 1 of the n samples at or
          // below it. Four samples get 0.25, 0.5, 0.75 and 1, so the curve ends at 1, which is why
          // the sort has to come first.
          for (size_t i = 0; i < ms.size(); ++i) out << ms[i] << " " << static_cast<double>(i + 1) / ms.size() << "\n";
          const bool prod = who == "product";
          curves.push_back("'" + data.string() + "' using 1:2 with steps dashtype " + (prod ? "1" : "2") + " lw " +
                          (prod ? "2" : "1") + " lc rgb '" + (colour.count(p) ? colour.at(p) : "#000000") +
                          "' title '" + (prod ? "PollInterval " + p + " ms" : "bare poller " + p + " ms") + ", n " +
                          std::to_string(ms.size()) + "'");
        }
      }
      gp << "set title '" << TargetName(t) << "'\n"
         << "set xlabel 'turn to SOStatusUpdate (ms, log scale)'\n";
      // The plot command is needed even without samples, because each one fills a panel of the
      // multiplot; leaving it out would move the next target into this place.
      if (curves.empty()) {
        gp << "plot NaN title 'no samples'\n";
        continue;
      }
      gp << "plot ";
      // gnuplot takes all curves of a panel in one plot command, so they are joined with commas,
      // and the backslash carries the command over the line end.
      for (size_t i = 0; i < curves.size(); ++i) gp << (i ? ", \\\n     " : "") << curves[i];
      gp << "\n";
    }
    gp << "unset multiplot\n";
    // A write that failed on the way leaves the stream in a failed state, which reaches the caller
    // as false.
    return static_cast<bool>(gp);
  }

  // ---- the markdown ----

  bool Markdown() {
    std::ofstream md(m_Docs / "PERFORMANCE.md");
    if (!md) return false;
    // Entries absent from meta appear as "?", except for the Wine version, whose absence is shown
    // as "no Wine".
    md << "# Performance\n\n"
       << "Written by `scripts/bench.sh` (the page by `bench_figures page`) on " << Meta("date") << ", "
       << Meta("cores") << " cores, " << Meta("wine", "no Wine") << ", at commit " << Meta("commit") << ". "
       << "Each figure stands beside a baseline measured in the same run and sampled in turn with it; the ratio is "
          "figure / baseline. Idle figures are the median of " << Meta("idle_rounds") << " rounds of "
       << Meta("idle_seconds") << " s with the lowest and highest round in brackets, every round measuring the "
          "figure and its baseline in turn; sustained delivery likewise over its rounds. The last column is the "
          "machine's load average (1 min) before and after the step that took the figure. Tracing is off except "
          "in the trace rows. Times are wall-clock.\n\n";

    md << "## Table\n\n| Figure | Target | Measured | Baseline (same run) | Ratio | Goal | Met | Load |\n"
       << "|---|---|---|---|---|---|---|---|\n";
    for (const auto& r : m_Rows)
      md << "| " << r.figure << " | " << r.target << " | " << r.measured << " | " << r.baseline << " | " << r.ratio
         << " | " << r.goal << " | " << r.met << " | " << r.step << " |\n";

    md << "\n## Goals not met in this run\n\n";
    bool any = false;
    // Of the texts the row methods put into met, "**no**" is the one that contains "no". Rows with
    // "?" are therefore not listed as missed, and a new text for that cell must avoid these two
    // letters.
    for (const auto& r : m_Rows)
      if (r.met.find("no") != std::string::npos) {
        md << "- " << r.figure << ", " << r.target << ": " << r.measured << "; goal " << r.goal << "\n";
        any = true;
      }
    if (!any) md << "None.\n";

    md << "\n## Goals restated from this run's floors\n\n";
    // The margins in this text are written out by hand and repeat the allowances passed in Turns
    // and Idle; a change there has to be made here as well.
    if (m_RestatedAny) {
      md << "A goal that even the floor misses in the same run (the bare poller for a turn, the bare client "
            "making the same two driver requests for idle processor time) cannot be met by any service object on "
            "this platform: such a goal is struck out above and restated as the floor plus the margin the goal "
            "allows over the ideal (5 ms over the bare poller for a turn's p50 and max at 50 ms, 1 ms and a "
            "reading at 500 ms; 25 % over the bare client for idle processor time). Restated in this run:\n\n";
      for (const auto& r : m_Rows)
        if (r.goal.find("~~") != std::string::npos) md << "- " << r.figure << ", " << r.target << ": " << r.goal << "\n";
    } else {
      md << "None: every floor met its goal in this run.\n";
    }

    md << "\n## The cost of PollInterval 100 against 500\n\n"
       << "New device entries get PollInterval 100 (the service object's own default, when the value is absent, "
          "stays 500). From the rows above, per target: the p50 of a turn to SOStatusUpdate and the processor time "
          "of an open, enabled, idle device (under Wine: the program, the driver host and the wineserver "
          "together).\n\n"
       << "| Target | p50 at 500 ms | p50 at 100 ms | processor time at 500 ms | at 100 ms | added by 100 ms | "
          "of which the program |\n"
       << "|---|---|---|---|---|---|---|\n";
    for (const auto& t : m_Targets) {
      // Totals over all processes of the target, summed up in Idle. If a period was not run its
      // entry is missing, and the cell and the difference show "?".
      const double c5 = Cpu(t, "500"), c1 = Cpu(t, "100");
      // Uses find and not operator[], which would add a 0 for a period without a figure and make
      // the difference look measured.
      const auto prog = [&](const char* p) {
        const auto it = m_CpuProgram.find(t + " " + p);
        return it == m_CpuProgram.end() ? kNone : it->second;
      };
      md << "| " << TargetName(t) << " | " << Fmt(P50(t, "500")) << " ms | " << Fmt(P50(t, "100")) << " ms | "
         << Fmt(c5, 4) << " % | " << Fmt(c1, 4) << " % | " << Fmt(c1 - c5, 4) << " % of one core | "
         << Fmt(prog("100") - prog("500"), 4) << " % |\n";
    }
    md << "\nOn Windows a reading is two requests to the port driver, which cost microseconds; under Wine each "
          "request goes through the wineserver to the driver host and back";
    // The check also keeps the operator[] below from inserting an entry; without the wine64 target
    // the remark in brackets is left out.
    if (m_SyscallsProgram.count("wine64"))
      md << " (" << Fmt(m_SyscallsProgram["wine64"]) << " system calls a reading in the x64 program alone)";
    md << ", which is the added cost above.\n";

    md << "\n![Key turn to SOStatusUpdate](turn_latency.png)\n";

    // The folder is read directly and not through the list of targets; a missing or empty file
    // simply leaves the section out.
    const auto registry = Lines(m_Dir / "native" / "registry.txt");
    if (!registry.empty()) {
      md << "\n## The stand-in's registry (registry_bench, sizes in benchmarks of their own, not interleaved)\n\n```\n";
      // Keeps the table of the console output, meaning its header, the dashed rules and the
      // benchmark rows, and drops the other lines, such as the description of the machine.
      for (const auto& line : registry)
        if (line.rfind("BM_", 0) == 0 || line.rfind("Benchmark", 0) == 0 || line.rfind("-", 0) == 0) md << line << "\n";
      md << "```\n";
    }

    // A missing file and an empty one both mean that no failed step was recorded, and the section
    // is left out.
    const auto failed = Lines(m_Dir / "failed");
    if (!failed.empty()) {
      md << "\n## Steps that failed in this run\n\n";
      for (const auto& f : failed) md << "- " << f << "\n";
    }
    md << "\n" << HowText();
    return static_cast<bool>(md);
  }

  // The rounds, the seconds and the two reading counts come from meta. Other numbers in this text,
  // such as the 1,000 records of a batch or the 500 traced calls, are fixed wording and must be
  // changed by hand together with the programs.
  std::string HowText() const {
    const std::string secs = Meta("idle_seconds"), rounds = Meta("idle_rounds");
    return "## How each figure is taken\n\n"
           "- **Turn → SOStatusUpdate** (`bench_figures turn`): one process opens three services at once, with\n"
           "  PollInterval 500, 100 and 50 ms in their device entries, each enabled, each with its own control object\n"
           "  on the process's main thread, which dispatches messages. A thread of that process turns the key through the\n"
           "  port driver at random moments (gaps uniform below 500 ms, fixed seed), so every turn falls at a random point\n"
           "  of each poller's cycle, and every turn is one sample for every period. The time runs from just before the\n"
           "  driver request that stores the new key byte to SOStatusUpdate entering the control object. The baseline is a\n"
           "  bare poller per period in the same process on the same turns: a thread that reads the register through its\n"
           "  own driver handle every period and notes when it sees the new position, with no record, window or hand-off.\n"
           "  Two pollers of one period run at a fixed phase to each other, so a single turn's difference between them is\n"
           "  that phase, not the delivery; compare the distributions (the plot), and the delivery rows for the path.\n"
           "- **Delivery from the poller's thread** (`delivery_bench`, Google Benchmark): a thread standing in for the\n"
           "  poller pauses 1 ms (so the receivers are asleep), notes the time and calls DoQueueEvents; the record goes to\n"
           "  the window (this thread), the event thread, back to the window and into SOStatusUpdate. Each iteration then\n"
           "  takes one sample of a three-thread chain in the same pattern on std::condition_variable and one on bare\n"
           "  futexes.\n"
           "- **Sustained delivery**: the poller's thread hands on 1,000 records at once; wall time from its first\n"
           "  DoQueueEvents to the last SOStatusUpdate (not processor time). Beside each batch, the same work on\n"
           "  condition variables: 1,000 records signalled at once to an event thread that hands them to the window's\n"
           "  thread one at a time and waits for each to be fired. Each round is 10 batches of each in turn; the row\n"
           "  gives the median round and the lowest and highest.\n"
           "- **Hand-offs** (`handoff_bench`): one round trip to a partner thread and back through SetEvent and\n"
           "  WaitForSingleObject, or through PostMessageA to the partner's window answered by SetEvent, and in turn one\n"
           "  round trip of a std::condition_variable ping-pong with a partner of its own.\n"
           "- **Dispatch** (`dispatch_bench`): a block of 200 calls through IDispatch, then a block of 200 of the same\n"
           "  work without the automation face (the member called directly; for GetIDsOfNames a C++ map of the names).\n"
           "- **Idle** (`bench_figures idle`): one process per period runs " + rounds + " rounds of three phases of " +
           secs + " s each,\n"
           "  in an order that turns every round: a service open and enabled, the same open and disabled, and a bare\n"
           "  client, a thread that makes the same two driver requests every period through its own handle and nothing\n"
           "  else (the floor of any poller). Each phase is sampled once it is steady: the processor time of the process\n"
           "  (all threads, the scheduler's nanosecond run time from /proc) and, under Wine, of the driver host (the\n"
           "  winedevice process that has gpd.sys mapped) and the wineserver, over the phase's seconds; readings per\n"
           "  second are the port requests the driver counted meanwhile, halved. The rows give the median round and\n"
           "  the lowest and highest; the ratio is of the medians. Per cycle: the program's time over the period's\n"
           "  cycles.\n"
           "- **A reading**: ReadKeySwitch through the driver, the poller's way (one handle kept, two requests) and in turn\n"
           "  the one-shot way (each request opens and closes the device). Driver opens and requests per reading under Wine\n"
           "  come from Wine's file channel (CreateFileW of \\\\\\\\.\\\\GpdDev and DeviceIoControl), system calls from\n"
           "  `strace -f -c` on the program and attached to the driver host and the wineserver; each per-reading figure is\n"
           "  the difference between a run of " + Meta("readings_native") + " (native) or " + Meta("readings_wine") +
           " (Wine) readings and a run of none, divided by the\n"
           "  readings. Natively the driver stand-in is in the process: its system calls are the reads (and, the one-shot\n"
           "  way, the path looks) of the keylock file.\n"
           "- **Close**: Close of an open, enabled service whose poller is in its pause; the baseline wakes two idle\n"
           "  threads (one in a timed wait as a poller, one in an untimed one), waits for both and destroys a window.\n"
           "- **Trace**: a property call that writes two basic lines, in turn with the same call on an object without a\n"
           "  log; unbuffered (ZOR_OPOS_FLUSH unset) and buffered (off). Writes per line: `strace -f -y` counts the write\n"
           "  calls on the log's descriptor for 500 traced calls and divides by the lines in the log.\n";
  }

  // Unknown if Turns stored nothing under this target and period, for example when the period was
  // not among those of the run.
  double P50(const std::string& t, const std::string& p) const {
    const auto it = m_P50.find(t + " " + p);
    return it == m_P50.end() ? kNone : it->second;
  }
  // The sum over the program and, under Wine, the driver host and the wineserver, in percent of
  // one core.
  double Cpu(const std::string& t, const std::string& p) const {
    const auto it = m_Cpu.find(t + " " + p);
    return it == m_Cpu.end() ? kNone : it->second;
  }

  // One goal as Plot draws it. period is also the key into the colour table, what is "p50" or
  // "max", and limit is the limit after any restating, or NaN if the goal could not be judged.
  struct GoalLine {
    std::string target, period, what;
    double limit;
    bool restated;
  };

  fs::path m_Dir, m_Docs;
  // m_Load is keyed by step and moment, as in "native.close after".
  std::map<std::string, std::string> m_Meta, m_Load;
  std::vector<std::string> m_Targets, m_Periods;
  std::vector<Row> m_Rows;
  // Filled by Turns and read by Plot, so the plot shows the same limits, original or restated, as
  // the table.
  std::vector<GoalLine> m_GoalLines;
  // The first three are keyed by "target period", as in "wine64 100"; the last one by the target
  // alone.
  std::map<std::string, double> m_P50, m_Cpu, m_CpuProgram, m_SyscallsProgram;
  bool m_RestatedAny = false;
};

}  // namespace

// Returns 0 on success and 1 on failure. The results folder must exist already, whereas the docs
// folder is created when needed.
int WritePage(const char* results, const char* docs) {
  if (!fs::is_directory(results)) {
    std::fprintf(stderr, "page: no results folder %s\n", results);
    return 1;
  }
  // Again the error is not examined at once: without the folder PERFORMANCE.md cannot be opened,
  // Write returns 1 and the message below is printed.
  std::error_code ec;
  fs::create_directories(docs, ec);
  const int rc = Page(results, docs).Write();
  if (rc != 0) std::fprintf(stderr, "page: could not write the page into %s\n", docs);
  return rc;
}
