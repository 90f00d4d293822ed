// Trace log: switches read from the environment, a stream per tracing object,
// one formatted write per line. With tracing off a trace site costs one test
// of the stream (and of the detail flag): no prefix, time or id is read.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>

// Prefix buffer: "YYYYMMDD HH:MM:SS.mmm Ppid/Ttid KYLSO" is at most 47
// characters for eight-digit ids; 64 leaves room.
constexpr size_t TRACE_PREFIX_SIZE = 64;

// True when the variable's value is exactly "on" or "ON", or contains
// "on:kylso" or "ON:KYLSO" anywhere; case-sensitive.
bool TraceSwitchOn(const char* VariableName);

// Reads the switches and opens the log file for one tracing object.
void InitTrace(FILE*& TraceFile, LONG& bTraceAll, char (&LogPath)[256]);

// Formats the line prefix for the moment of the call and the calling thread
// into Buffer and returns it.
const char* TracePrefix(char (&Buffer)[TRACE_PREFIX_SIZE]);

// Serialises line writes of all tracing objects of the process. The two
// streams of a service object and its window append to one file from
// different threads, and an unbuffered Windows C runtime stream writes a
// formatted line in many small writes, so without it lines interleave.
inline std::atomic_flag g_TraceLineLock = ATOMIC_FLAG_INIT;
class CTraceLineGuard {
 public:
  CTraceLineGuard() {
    while (g_TraceLineLock.test_and_set(std::memory_order_acquire)) Sleep(0);
  }
  ~CTraceLineGuard() { g_TraceLineLock.clear(std::memory_order_release); }
  CTraceLineGuard(const CTraceLineGuard&) = delete;
  CTraceLineGuard& operator=(const CTraceLineGuard&) = delete;
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
// A basic line: written whenever the stream is open. Fmt starts with "%s",
// which receives the prefix.
template <class... Args>
inline void TraceBasic(FILE* TraceFile, const char* Fmt, Args... args) {
  if (TraceFile == nullptr) return;
  char prefix[TRACE_PREFIX_SIZE];
  TracePrefix(prefix);
  CTraceLineGuard line;
  std::fprintf(TraceFile, Fmt, prefix, args...);
}
// A detail line: written only when the stream is open and detail is on.
template <class... Args>
inline void TraceDetail(FILE* TraceFile, LONG bTraceAll, const char* Fmt, Args... args) {
  if (TraceFile == nullptr || bTraceAll != 1) return;
  char prefix[TRACE_PREFIX_SIZE];
  TracePrefix(prefix);
  CTraceLineGuard line;
  std::fprintf(TraceFile, Fmt, prefix, args...);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Closes a tracing object's stream, if open.
void CloseTrace(FILE*& TraceFile);

// A pointer printed by a "0x%x" trace format: its low 32 bits.
inline unsigned TracePtr(const void* p) { return static_cast<unsigned>(reinterpret_cast<UINT_PTR>(p)); }
