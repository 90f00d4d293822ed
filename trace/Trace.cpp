// Trace log: the switches, the per-object stream and the line prefix.
#include "trace/Trace.h"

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

  if (pathUsable && LogPath[0] != '\0' && TraceSwitchOn("ZOR_OPOS_TRACE")) {
    TraceFile = std::fopen(LogPath, "a");
    if (TraceFile != nullptr && !FlushSwitchOff()) std::setvbuf(TraceFile, nullptr, _IONBF, 0);
  }

  if (TraceSwitchOn("ZOR_OPOS_TRACE_ALL")) bTraceAll = 1;
}

const char* TracePrefix(char (&Buffer)[TRACE_PREFIX_SIZE]) {
  // One reading gives date, time and milliseconds of the same instant.
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::snprintf(Buffer, sizeof(Buffer), "%04d%02d%02d %02d:%02d:%02d.%03hu P%02x/T%02x %s",
                static_cast<int>(now.wYear), static_cast<int>(now.wMonth), static_cast<int>(now.wDay),
                static_cast<int>(now.wHour), static_cast<int>(now.wMinute), static_cast<int>(now.wSecond),
                static_cast<unsigned short>(now.wMilliseconds), static_cast<unsigned>(GetCurrentProcessId()),
                static_cast<unsigned>(GetCurrentThreadId()), KEYLOCK_TRACE_TAG);
  return Buffer;
}

void CloseTrace(FILE*& TraceFile) {
  if (TraceFile == nullptr) return;
  {
    // A buffered stream writes its last lines here: under the line lock, so
    // they cannot land in the middle of another stream's line.
    CTraceLineGuard line;
    std::fclose(TraceFile);
  }
  TraceFile = nullptr;
}
