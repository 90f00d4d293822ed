// Trace log: switches read from the environment, a stream per tracing object,
// one write per line. With tracing off a trace site costs one test of the
// stream (and of the detail flag): no prefix, time or id is read.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdio>

// Prefix buffer: "YYYYMMDD HH:MM:SS.mmm Ppid/Ttid KYLSO" is at most 47
// characters for eight-digit ids; 64 leaves room.
constexpr size_t TRACE_PREFIX_SIZE = 64;

// A line, prefix and text, is formatted whole into a buffer of this size and
// written with one call. A longer line is cut, never split: its last
// characters become TRACE_CUT_MARKER, which ends it.
constexpr size_t TRACE_LINE_SIZE = 1024;
constexpr char TRACE_CUT_MARKER[] = "...[line cut]\n";

// True when the variable's value is exactly "on" or "ON", or contains
// "on:kylso" or "ON:KYLSO" anywhere; case-sensitive.
bool TraceSwitchOn(const char* VariableName);

// Reads the switches and opens the log file for one tracing object.
void InitTrace(FILE*& TraceFile, LONG& bTraceAll, char (&LogPath)[256]);

// Opens another stream on a log that a tracing object already writes (its
// LogPath), buffered as InitTrace buffers; NULL when it cannot be opened.
// For a part of the object that may outlive the object's own stream.
FILE* OpenTraceStream(const char* LogPath);

// Formats the line prefix for the moment of the call and the calling thread
// into Buffer and returns it.
const char* TracePrefix(char (&Buffer)[TRACE_PREFIX_SIZE]);
// The same into Buffer, which has room for TRACE_PREFIX_SIZE characters; its
// length (the terminating NUL not counted).
size_t TracePrefixInto(char* Buffer);
// The prefix of a line written at Time by thread ThreadId of process
// ProcessId, "%04d%02d%02d %02d:%02d:%02d.%03hu P%02x/T%02x KYLSO" as printf
// would format it, into Buffer (room for TRACE_PREFIX_SIZE characters); its
// length.
size_t FormatTracePrefix(char* Buffer, const SYSTEMTIME& Time, DWORD ProcessId, DWORD ThreadId);

// The length of a line that snprintf formatted into Line with result
// Formatted; a line that did not fit (or did not format) is cut first.
size_t TraceLineLength(char (&Line)[TRACE_LINE_SIZE], int Formatted);

// Writes Length characters of Line to the stream with one call: one write of
// the file when the stream is unbuffered, a copy into its buffer otherwise.
// A failed or short write is ignored.
void TraceWriteLine(FILE* TraceFile, const char* Line, size_t Length);

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
// Formats one line (Fmt starts with "%s", which receives the prefix) and
// writes it. Everything but the write itself happens in the caller's storage:
// the prefix goes straight into the line and the rest of Fmt after it.
template <class... Args>
inline void TraceLine(FILE* TraceFile, const char* Fmt, Args... args) {
  char line[TRACE_LINE_SIZE];
  int formatted;
  if (Fmt[0] == '%' && Fmt[1] == 's') {
    const size_t prefix = TracePrefixInto(line);
    const int rest = std::snprintf(line + prefix, sizeof(line) - prefix, Fmt + 2, args...);
    formatted = rest < 0 ? rest : static_cast<int>(prefix) + rest;
  } else {
    char prefix[TRACE_PREFIX_SIZE];
    TracePrefix(prefix);
    formatted = std::snprintf(line, sizeof(line), Fmt, prefix, args...);
  }
  TraceWriteLine(TraceFile, line, TraceLineLength(line, formatted));
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// A basic line: written whenever the stream is open.
template <class... Args>
inline void TraceBasic(FILE* TraceFile, const char* Fmt, Args... args) {
  if (TraceFile == nullptr) return;
  TraceLine(TraceFile, Fmt, args...);
}
// A detail line: written only when the stream is open and detail is on.
template <class... Args>
inline void TraceDetail(FILE* TraceFile, LONG bTraceAll, const char* Fmt, Args... args) {
  if (TraceFile == nullptr || bTraceAll != 1) return;
  TraceLine(TraceFile, Fmt, args...);
}

// A key position as the lines name it: "lock", "normal", "supervisor", or
// "none" for any other value (no reading has shown a position).
inline const char* TracePositionName(LONG Position) {
  switch (Position) {
    case 1: return "lock";
    case 2: return "normal";
    case 3: return "supervisor";
    default: return "none";
  }
}

// Closes a tracing object's stream, if open.
void CloseTrace(FILE*& TraceFile);

// A tracing object's trace state: its own stream on the log (NULL: the
// object writes no line), its detail switch and the log's path. Each tracing
// object (the service object, its event window, the event thread's link)
// holds one, as a base. Invariant: set up at construction on the
// constructing thread (OpenTrace, or OpenTraceBeside for a part that must
// outlive the object it traces for), only read afterwards by any thread of
// its object, closed by the object itself after its last line; the
// destructor closes a stream still open.
class CTraceState {
 public:
  CTraceState() : m_TraceFile(NULL), m_bTraceAll(0), m_LogPath{} {}
  ~CTraceState() { CloseTrace(m_TraceFile); }
  CTraceState(const CTraceState&) = delete;
  CTraceState& operator=(const CTraceState&) = delete;

  // Reads the switches from the environment and opens the log (InitTrace).
  void OpenTrace() { InitTrace(m_TraceFile, m_bTraceAll, m_LogPath); }
  // A second stream on Other's log, with its detail switch, when Other has
  // one open; otherwise nothing is opened.
  void OpenTraceBeside(const CTraceState& Other);

  FILE* m_TraceFile;
  LONG m_bTraceAll;
  char m_LogPath[256];
};

// A pointer printed by a "0x%x" trace format: its low 32 bits.
inline unsigned TracePtr(const void* p) { return static_cast<unsigned>(reinterpret_cast<UINT_PTR>(p)); }
