// Trace log: the switches, the per-object stream, the line prefix and the
// one write of each line.
#include "trace/Trace.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "opos/Opos.h"

namespace {

constexpr const char kDefaultLogPath[] = "c:\\zoropos.log";

// "off"/"OFF" keep the library's buffering; anything else, or unset, does not.
bool FlushSwitchOff() {
  const char* value = std::getenv("ZOR_OPOS_FLUSH");
  return value != nullptr && (std::strcmp(value, "off") == 0 || std::strcmp(value, "OFF") == 0);
}

// Serialises the writes of all tracing objects of the process: one line, or
// one buffer flush of a buffered stream, at a time. The streams of a service
// object and of its window append to one file through handles of their own,
// from different threads; where the system appends by finding the end and
// then writing there (Wine does), two writes at once could land at one end.
// Taken only around a write or a close, never while formatting.
// A slim reader/writer lock, taken exclusive: statically initialised, so it
// needs no set-up and nothing to tear down when the module unloads.
SRWLOCK g_TraceLineLock = SRWLOCK_INIT;
// The stream that wrote last, under the line lock. A buffered stream flushes
// whenever its buffer fills, which may be in the middle of a line; before
// another stream writes, the last one's rest goes out, so that what lands
// in the file between two streams' writes is always whole lines.
FILE* g_pLastTraceStream = nullptr;
class CTraceLineGuard {
 public:
  CTraceLineGuard() { AcquireSRWLockExclusive(&g_TraceLineLock); }
  ~CTraceLineGuard() { ReleaseSRWLockExclusive(&g_TraceLineLock); }
  CTraceLineGuard(const CTraceLineGuard&) = delete;
  CTraceLineGuard& operator=(const CTraceLineGuard&) = delete;
};

// Says, where the platform shows debug output (the Linux stand-in: standard
// error; Windows: only an attached debugger), that the log path names
// something that is not a file, so the object runs without a log.
void NoteNotAFile(const char* path) {
  char text[384];
  std::snprintf(text, sizeof(text), "%s: trace log '%s' is not a regular file: tracing is off\n", KEYLOCK_TRACE_TAG,
                path);
  OutputDebugStringA(text);
}

// Opens the log for appending: created when missing, never truncated, every
// write at its end (an append-only handle), in text mode as fopen's "a"
// gives it. The open never waits (a FIFO without a reader does not hold
// the object's construction), and only a file on a disk is taken: a pipe or
// a character device leaves the object without a log.
FILE* OpenLog(const char* path) {
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_PIPE_BUSY) NoteNotAFile(path);
    return NULL;
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    NoteNotAFile(path);
    return NULL;
  }
  // From here the descriptor owns the handle, and then the stream owns both.
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_TEXT);
  if (descriptor == -1) {
    CloseHandle(file);
    return NULL;
  }
  FILE* stream = _fdopen(descriptor, "a");
  if (stream == NULL) _close(descriptor);
  return stream;
}

}  // namespace

bool TraceSwitchOn(const char* VariableName) {
  if (VariableName == nullptr) return false;
  const char* value = std::getenv(VariableName);
  if (value == nullptr) return false;
  if (std::strcmp(value, "on") == 0 || std::strcmp(value, "ON") == 0) return true;
  // The tag form may stand anywhere inside a longer value; case-sensitive.
  return std::strstr(value, "on:kylso") != nullptr || std::strstr(value, "ON:KYLSO") != nullptr;
}

void InitTrace(FILE*& TraceFile, LONG& bTraceAll, char (&LogPath)[256]) {
  bTraceAll = 0;
  TraceFile = nullptr;

  // A path that does not fit is not cut (a cut path names another file): the
  // object then runs without a log, as with a path that cannot be opened.
  bool pathUsable = true;
  const char* path = std::getenv("ZOR_OPOS_LOG_FILE");
  if (path == nullptr) path = kDefaultLogPath;
  const size_t length = std::strlen(path);
  if (length < sizeof(LogPath)) {
    std::memcpy(LogPath, path, length + 1);
  } else {
    LogPath[0] = '\0';
    pathUsable = false;
  }

  if (pathUsable && LogPath[0] != '\0' && TraceSwitchOn("ZOR_OPOS_TRACE")) TraceFile = OpenTraceStream(LogPath);

  if (TraceSwitchOn("ZOR_OPOS_TRACE_ALL")) bTraceAll = 1;
}

FILE* OpenTraceStream(const char* LogPath) {
  if (LogPath == nullptr || LogPath[0] == '\0') return nullptr;
  FILE* stream = OpenLog(LogPath);
  if (stream != nullptr && !FlushSwitchOff()) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

namespace {

// v in decimal, at least `width` digits (leading zeros); the end of what was written.
char* PutDecimal(char* out, unsigned v, int width) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// v in lower-case hexadecimal, at least two digits, as "%02x" writes it.
char* PutHex(char* out, unsigned v) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  if (n < 2) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

size_t FormatTracePrefix(char* Buffer, const SYSTEMTIME& Time, DWORD ProcessId, DWORD ThreadId) {
  // "%04d%02d%02d %02d:%02d:%02d.%03hu P%02x/T%02x KYLSO", by hand: every
  // traced line pays for it, and the C runtime's printf is slower at it.
  char* p = Buffer;
  p = PutDecimal(p, Time.wYear, 4);
  p = PutDecimal(p, Time.wMonth, 2);
  p = PutDecimal(p, Time.wDay, 2);
  *p++ = ' ';
  p = PutDecimal(p, Time.wHour, 2);
  *p++ = ':';
  p = PutDecimal(p, Time.wMinute, 2);
  *p++ = ':';
  p = PutDecimal(p, Time.wSecond, 2);
  *p++ = '.';
  p = PutDecimal(p, Time.wMilliseconds, 3);
  *p++ = ' ';
  *p++ = 'P';
  p = PutHex(p, static_cast<unsigned>(ProcessId));
  *p++ = '/';
  *p++ = 'T';
  p = PutHex(p, static_cast<unsigned>(ThreadId));
  *p++ = ' ';
  constexpr size_t tag = sizeof(KEYLOCK_TRACE_TAG) - 1;
  std::memcpy(p, KEYLOCK_TRACE_TAG, tag + 1);
  return static_cast<size_t>(p - Buffer) + tag;
}

size_t TracePrefixInto(char* Buffer) {
  // The process id does not change while the process runs: read it once.
  static const DWORD processId = GetCurrentProcessId();
  // One reading gives date, time and milliseconds of the same instant.
  SYSTEMTIME now;
  GetLocalTime(&now);
  return FormatTracePrefix(Buffer, now, processId, GetCurrentThreadId());
}

const char* TracePrefix(char (&Buffer)[TRACE_PREFIX_SIZE]) {
  (void)TracePrefixInto(Buffer);
  return Buffer;
}

size_t TraceLineLength(char (&Line)[TRACE_LINE_SIZE], int Formatted) {
  if (Formatted >= 0 && static_cast<size_t>(Formatted) < sizeof(Line)) return static_cast<size_t>(Formatted);
  // Too long, or a runtime that reports a cut or a bad conversion with -1:
  // keep what was formatted, ending in the marker in place of its last part.
  Line[sizeof(Line) - 1] = '\0';
  constexpr size_t marker = sizeof(TRACE_CUT_MARKER) - 1;
  size_t kept = std::strlen(Line);
  if (kept > sizeof(Line) - 1 - marker) kept = sizeof(Line) - 1 - marker;
  std::memcpy(Line + kept, TRACE_CUT_MARKER, marker + 1);
  return kept + marker;
}

void TraceWriteLine(FILE* TraceFile, const char* Line, size_t Length) {
  CTraceLineGuard line;
  // An unbuffered stream has nothing left over: the flush writes nothing.
  if (g_pLastTraceStream != nullptr && g_pLastTraceStream != TraceFile) std::fflush(g_pLastTraceStream);
  g_pLastTraceStream = TraceFile;
  std::fwrite(Line, 1, Length, TraceFile);
}

void CTraceState::OpenTraceBeside(const CTraceState& Other) {
  std::memcpy(m_LogPath, Other.m_LogPath, sizeof(m_LogPath));
  m_bTraceAll = Other.m_bTraceAll;
  m_TraceFile = Other.m_TraceFile != NULL ? OpenTraceStream(m_LogPath) : NULL;
}

void CloseTrace(FILE*& TraceFile) {
  if (TraceFile == nullptr) return;
  {
    // A buffered stream writes its last lines here: under the line lock, so
    // they cannot land in the middle of another stream's line.
    CTraceLineGuard line;
    if (g_pLastTraceStream == TraceFile) g_pLastTraceStream = nullptr;
    std::fclose(TraceFile);
  }
  TraceFile = nullptr;
}
