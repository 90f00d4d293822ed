// The trace log as a file: the default path on drive C:, the same bytes as a
// C runtime stream opened for appending, lines too long for the line buffer,
// and log paths that name something other than a file (a character device, a
// FIFO), which leave the object without a log instead of holding it up.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "keylock_probe.h"
#include "keylock_test.h"
#include "trace/Trace.h"

using namespace keylock_test;

namespace {

// A file's bytes read through the Win32 API, so that drive paths read the
// same on both targets; "<missing>" when it cannot be opened.
std::string Win32FileText(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof(buffer), &got, NULL) && got > 0) text.append(buffer, got);
  CloseHandle(h);
  return text;
}

// What a service object writes to its log while it lives: nothing on
// construction, then the lines of two property calls and the destructor.
void TraceTwoCallsAndRelease() {
  KeylockPtr keylock(new CKeylock);
  ASSERT_NE(KeylockProbe(*keylock).TraceStream(), nullptr);
  keylock->GetPropertyNumber(8);
  keylock->GetPropertyNumber(2);
}

// Without ZOR_OPOS_LOG_FILE the log is c:\zoropos.log: on Windows drive C:,
// on Linux the user's drive folder (here the test process's own). An
// existing log keeps its contents.
TEST(TraceLogFile, DefaultPathIsOnDriveC) {
  const char* kDefault = "c:\\zoropos.log";
  const std::string before = Win32FileText(kDefault);
  const bool existed = before != "<missing>";
  {
    EnvGuard unsetPath("ZOR_OPOS_LOG_FILE", nullptr);
    EnvGuard on("ZOR_OPOS_TRACE", "on");
    EnvGuard detail("ZOR_OPOS_TRACE_ALL", nullptr);
    EnvGuard flush("ZOR_OPOS_FLUSH", nullptr);
    TraceTwoCallsAndRelease();
  }
  const std::string after = Win32FileText(kDefault);
  if (!existed) DeleteFileA(kDefault);
  ASSERT_NE(after, "<missing>") << "no log at " << kDefault;
  ASSERT_EQ(after.compare(0, existed ? before.size() : 0, existed ? before : std::string()), 0)
      << "the earlier contents were not kept";
  const std::vector<std::string> lines = SplitLines(after.substr(existed ? before.size() : 0));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("KYLSO: GetPropertyNumber(8) entered"), std::string::npos) << lines[0];
  EXPECT_NE(lines[4].find("KYLSO: Destructor called"), std::string::npos) << lines[4];
}

// The log holds exactly the bytes that a stream opened with fopen's "a"
// would hold for the same text, in both buffering modes: the line ends of
// the platform's text mode ("\r\n" on Windows) and nothing else.
TEST(TraceLogFile, BytesAreThoseOfATextStreamOpenedForAppending) {
  for (const char* flush : {static_cast<const char*>(nullptr), "off"}) {
    TempDir dir;
    const std::string log = dir.File("bytes.log");
    {
      TraceEnv env(log, "on", nullptr, flush);
      TraceTwoCallsAndRelease();
    }
    const std::string traced = ReadFileText(log);
    const std::vector<std::string> lines = SplitLines(traced);
    ASSERT_EQ(lines.size(), 5u) << "ZOR_OPOS_FLUSH=" << (flush ? flush : "(unset)");

    const std::string reference = dir.File("reference.log");
    FILE* stream = std::fopen(reference.c_str(), "a");
    ASSERT_NE(stream, nullptr);
    for (const std::string& line : lines) std::fprintf(stream, "%s\n", line.c_str());
    std::fclose(stream);
    EXPECT_EQ(traced, ReadFileText(reference)) << "ZOR_OPOS_FLUSH=" << (flush ? flush : "(unset)");
  }
}

// A line longer than the line buffer is cut and ends with the marker; it is
// still one line, and the next line is whole.
TEST(TraceLogFile, OverlongLineIsCutWithAMarkerNotSplit) {
  TempDir dir;
  const std::string log = dir.File("long.log");
  TraceEnv env(log, "on");
  FILE* file = nullptr;
  LONG all = 0;
  char path[256];
  InitTrace(file, all, path);
  ASSERT_NE(file, nullptr);
  const std::string text(3 * TRACE_LINE_SIZE, 'x');
  TraceBasic(file, "%s: long '%s' end\n", text.c_str());
  TraceBasic(file, "%s: after\n");
  CloseTrace(file);

  const std::vector<std::string> lines = SplitLines(ReadFileText(log));
  ASSERT_EQ(lines.size(), 2u);
  const std::string marker(TRACE_CUT_MARKER, sizeof(TRACE_CUT_MARKER) - 2);  // without its "\n"
  EXPECT_EQ(lines[0].size(), TRACE_LINE_SIZE - 2) << "the buffer less its NUL and the line's end";
  EXPECT_EQ(lines[0].substr(lines[0].size() - marker.size()), marker);
  EXPECT_NE(lines[0].find("KYLSO: long 'xxxx"), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 7), ": after");
}

// The service object's stream and its window's append to one file. With the
// library's buffering kept, each buffer fills and goes out at its own time,
// often in the middle of a line; whatever the two write in turn, every line
// in the file is one of theirs, whole, and none is lost.
TEST(TraceLogFile, TwoBufferedStreamsOnOneFileWriteWholeLines) {
  TempDir dir;
  const std::string log = dir.File("shared.log");
  TraceEnv env(log, "on", nullptr, "off");
  FILE* streams[2] = {nullptr, nullptr};
  char paths[2][256];
  LONG all = 0;
  for (int s = 0; s < 2; ++s) {
    InitTrace(streams[s], all, paths[s]);
    ASSERT_NE(streams[s], nullptr);
  }
  // Lines of a length that no buffer size divides, from both in an uneven turn.
  const std::string body(97, 'b');
  constexpr int kLines = 600;
  for (int n = 0; n < kLines; ++n) {
    const int s = (n % 5 < 3) ? 0 : 1;
    TraceBasic(streams[s], "%s: stream %d line %04d %s end\n", s, n, body.c_str());
  }
  CloseTrace(streams[0]);
  CloseTrace(streams[1]);

  const std::vector<std::string> lines = SplitLines(ReadFileText(log));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  std::vector<int> seen(kLines, 0);
  for (const std::string& line : lines) {
    int s = -1;
    int n = -1;
    const size_t at = line.find(": stream ");
    ASSERT_NE(at, std::string::npos) << "a broken line: " << line;
    ASSERT_EQ(2, std::sscanf(line.c_str() + at, ": stream %d line %d", &s, &n)) << line;
    ASSERT_TRUE(n >= 0 && n < kLines) << line;
    EXPECT_EQ(s, (n % 5 < 3) ? 0 : 1) << line;
    EXPECT_EQ(line.substr(line.size() - body.size() - 4), body + " end") << "a broken line: " << line;
    ++seen[n];
  }
  for (int n = 0; n < kLines; ++n) EXPECT_EQ(seen[n], 1) << "line " << n;
}

// The same two buffered streams, each written by a thread of its own at
// once, while further threads keep every processor busy so that a writer is
// preempted in the middle of its write or its flush: the line lock keeps
// one stream's flush from landing in the middle of the other's line.
struct StreamWriter {
  FILE* stream;
  int index;
  int lines;
  const std::string* body;
};

DWORD WINAPI WriteLines(LPVOID p) {
  const StreamWriter& w = *static_cast<const StreamWriter*>(p);
  for (int n = 0; n < w.lines; ++n)
    TraceBasic(w.stream, "%s: stream %d line %05d %.*s end\n", w.index, n, 40 + (n * 37) % 160, w.body->c_str());
  return 0;
}

// Busy threads beside the two writers: more than the processors a test
// process gets while the suite runs in parallel.
constexpr int kLoadThreads = 8;

DWORD WINAPI Spin(LPVOID p) {
  const std::atomic<LONG>* stop = static_cast<const std::atomic<LONG>*>(p);
  unsigned x = 1;
  while (stop->load(std::memory_order_relaxed) == 0) x = x * 1103515245u + 12345u;
  return x == 0 ? 1 : 0;
}

TEST(TraceLogFile, TwoBufferedStreamsWrittenAtOnceUnderLoadWriteWholeLines) {
  TempDir dir;
  const std::string log = dir.File("loaded.log");
  TraceEnv env(log, "on", nullptr, "off");
  FILE* streams[2] = {nullptr, nullptr};
  char paths[2][256];
  LONG all = 0;
  for (FILE*& stream : streams) {
    InitTrace(stream, all, paths[0]);
    ASSERT_NE(stream, nullptr);
  }
  std::atomic<LONG> stop{0};
  std::vector<HANDLE> load;
  for (int i = 0; i < kLoadThreads; ++i)
    load.push_back(CreateThread(NULL, 0, Spin, &stop, 0, NULL));
  // Line lengths that vary, so that the buffers fill at every offset of a line.
  const std::string body(200, 'b');
  constexpr int kLines = 4000;
  StreamWriter writers[2] = {{streams[0], 0, kLines, &body}, {streams[1], 1, kLines, &body}};
  HANDLE threads[2];
  for (int w = 0; w < 2; ++w) threads[w] = CreateThread(NULL, 0, WriteLines, &writers[w], 0, NULL);
  const DWORD ended = WaitForMultipleObjects(2, threads, TRUE, kBound);
  stop = 1;
  for (HANDLE h : load)
    if (h != NULL) {
      WaitForSingleObject(h, kBound);
      CloseHandle(h);
    }
  for (HANDLE h : threads) CloseHandle(h);
  ASSERT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0));
  CloseTrace(streams[0]);
  CloseTrace(streams[1]);

  const std::vector<std::string> lines = SplitLines(ReadFileText(log));
  EXPECT_EQ(lines.size(), static_cast<size_t>(2 * kLines));
  std::vector<int> seen(2 * kLines, 0);
  int broken = 0;
  for (const std::string& line : lines) {
    int s = -1;
    int n = -1;
    const size_t at = line.find(": stream ");
    const bool parsed = at != std::string::npos && std::sscanf(line.c_str() + at, ": stream %d line %d", &s, &n) == 2 &&
                        (s == 0 || s == 1) && n >= 0 && n < kLines;
    const size_t length = parsed ? static_cast<size_t>(40 + (n * 37) % 160) : 0;
    if (!parsed || line.size() < length + 4 || line.substr(line.size() - length - 4) != body.substr(0, length) + " end" ||
        line.find(": stream ", at + 1) != std::string::npos) {
      if (++broken <= 3) ADD_FAILURE() << "a broken line: " << line;
      continue;
    }
    ++seen[s * kLines + n];
  }
  EXPECT_EQ(broken, 0);
  int missing = 0;
  for (int v : seen) missing += v == 1 ? 0 : 1;
  EXPECT_EQ(missing, 0) << "lines lost or written twice";
}

// A line that just fits is written whole, without the marker.
TEST(TraceLogFile, LineThatFitsIsNotCut) {
  char line[TRACE_LINE_SIZE];
  std::string text(TRACE_LINE_SIZE - 2, 'y');
  text += '\n';
  std::snprintf(line, sizeof(line), "%s", text.c_str());
  EXPECT_EQ(TraceLineLength(line, static_cast<int>(text.size())), TRACE_LINE_SIZE - 1);
  EXPECT_EQ(std::string(line), text);
  // One more character does not fit: cut, ending in the marker.
  text.insert(0, "z");
  const int formatted = std::snprintf(line, sizeof(line), "%s", text.c_str());
  EXPECT_EQ(TraceLineLength(line, formatted), TRACE_LINE_SIZE - 1);
  const std::string cut(line);
  EXPECT_EQ(cut.substr(cut.size() - (sizeof(TRACE_CUT_MARKER) - 1)), TRACE_CUT_MARKER);
  // A runtime that answers -1 for a line that does not fit is cut the same way.
  std::snprintf(line, sizeof(line), "%s", text.c_str());
  EXPECT_EQ(TraceLineLength(line, -1), TRACE_LINE_SIZE - 1);
  EXPECT_EQ(std::string(line), cut);
}

// ---- Log paths that are not files -----------------------------------------------

// The note that the platform's debug output gets: on Linux standard error
// (one line naming the path), on Windows nothing a program's user sees.
std::string ExpectedNote(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return "";
#else
  return "KYLSO: trace log '" + path + "' is not a regular file: tracing is off\n";
#endif
}

// A service object constructed on another thread, bounded: a construction
// that waits on its log path fails the test instead of hanging it. Returns
// whether the object has a log and what its construction wrote to stderr.
struct Construction {
  bool finished = false;
  bool traced = false;
  std::string stderrText;
};
Construction ConstructBounded(const std::string& path) {
  TraceEnv env(path, "on", "on");
  Construction result;
  ::testing::internal::CaptureStderr();
  auto made = std::async(std::launch::async, [] {
    KeylockPtr keylock(new CKeylock);
    const bool traced = KeylockProbe(*keylock).TraceStream() != nullptr;
    keylock->GetPropertyNumber(8);  // a traced call, harmless without a log
    return traced;
  });
  result.finished = made.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (result.finished) result.traced = made.get();
  result.stderrText = ::testing::internal::GetCapturedStderr();
  if (!result.finished) {
    // Hand the waiting open what it waits for, so the process can end.
#ifndef _WIN32
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    made.wait();
    if (reader >= 0) close(reader);
#endif
  }
  return result;
}

TEST(TraceLogTarget, CharacterDeviceLeavesTheObjectWithoutALog) {
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/null";
#endif
  const Construction c = ConstructBounded(device);
  ASSERT_TRUE(c.finished);
  EXPECT_FALSE(c.traced);
  EXPECT_EQ(c.stderrText, ExpectedNote(device));
}

#ifndef _WIN32
// A FIFO nobody reads used to hold the construction in fopen for as long as
// no reader came. Now the object is made at once, without a log.
TEST(TraceLogTarget, FifoWithoutReaderDoesNotHoldTheConstruction) {
  TempDir dir;
  const std::string fifo = dir.File("trace.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Construction c = ConstructBounded(fifo);
  ASSERT_TRUE(c.finished) << "constructing the service object waited for a reader of the FIFO";
  EXPECT_FALSE(c.traced);
  EXPECT_EQ(c.stderrText, ExpectedNote(fifo));
}

// With a reader the FIFO opens, but it is not a file: refused all the same,
// and the reader gets no line.
TEST(TraceLogTarget, FifoWithReaderIsRefusedToo) {
  TempDir dir;
  const std::string fifo = dir.File("trace.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const Construction c = ConstructBounded(fifo);
  ASSERT_TRUE(c.finished);
  EXPECT_FALSE(c.traced);
  EXPECT_EQ(c.stderrText, ExpectedNote(fifo));
  char buffer[16];
  EXPECT_LE(read(reader, buffer, sizeof(buffer)), 0) << "a line reached the FIFO";
  close(reader);
}
#endif

// A path that cannot be opened at all (here a missing folder) stays silent.
TEST(TraceLogTarget, UnopenablePathLeavesNoNote) {
  TempDir dir;
  const Construction c = ConstructBounded(dir.File("missing") + "/trace.log");
  ASSERT_TRUE(c.finished);
  EXPECT_FALSE(c.traced);
  EXPECT_EQ(c.stderrText, "");
}

}  // namespace
