// What the test programs share: narrow and wide strings without wide
// literals, environment guards, a folder of files per test, bounded waits
// (with and without dispatching the calling thread's messages), the virtual
// key reached through the port driver as any Windows program reaches it, and
// a trace log switched on for the objects a test constructs.
//
// Win32 and C++ only, and of the product only the keylock's hardware layout
// and the port driver's requests (both plain C headers), so that every test
// program and the Wine lane's client can use it on both targets.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <winioctl.h>
#ifdef _WIN32
#include <tlhelp32.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "gpd_control.h"
#include "test_timing.h"
#include "hardware/KeylockHardware.h"

namespace keylock_test {

// --- Strings ------------------------------------------------------------------

using OleString = std::basic_string<OLECHAR>;

inline OleString Wide(const char* text) {
  if (text == NULL) return OleString();
  const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0);
  if (n <= 1) return OleString();
  OleString out(static_cast<size_t>(n), OLECHAR(0));
  MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n);
  out.resize(static_cast<size_t>(n) - 1);  // without the terminator
  return out;
}

// Sized to the text: a conversion into a fixed buffer fails for a longer one
// and may leave the buffer without its terminator.
inline std::string Narrow(LPCOLESTR wide) {
  if (wide == NULL) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, NULL, 0, NULL, NULL);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, &out[0], n, NULL, NULL);
  out.resize(static_cast<size_t>(n) - 1);
  return out;
}

inline BSTR NewBstr(const char* text) {
  const OleString wide = Wide(text);
  return SysAllocStringLen(wide.c_str(), static_cast<UINT>(wide.size()));
}

// The narrow text of a whole BSTR (embedded NULs included), which is then
// freed; "<null>" for a NULL BSTR.
inline std::string TakeBstr(BSTR text) {
  if (text == NULL) return std::string("<null>");
  std::string out;
  const int length = static_cast<int>(SysStringLen(text));
  if (length > 0) {
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, NULL, 0, NULL, NULL);
    out.resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_ACP, 0, text, length, &out[0], bytes, NULL, NULL);
  }
  SysFreeString(text);
  return out;
}

// --- The environment ----------------------------------------------------------

// Sets (or unsets, with nullptr) one environment variable for the life of
// the guard and puts the old value back afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : m_Name(name) {
    const char* old = std::getenv(name);
    m_HadValue = old != nullptr;
    if (m_HadValue) m_Old = old;
    Set(value);
  }
  ~EnvGuard() { Set(m_HadValue ? m_Old.c_str() : nullptr); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  void Set(const char* value) {
#ifdef _WIN32
    // The CRT has no way to set an empty value: "" removes the variable.
    _putenv_s(m_Name.c_str(), value != nullptr ? value : "");
#else
    if (value != nullptr)
      setenv(m_Name.c_str(), value, 1);
    else
      unsetenv(m_Name.c_str());
#endif
  }
  std::string m_Name;
  std::string m_Old;
  bool m_HadValue = false;
};

// The trace switches of the objects constructed while it lives: every one set
// or cleared explicitly, so the surrounding environment cannot leak in.
struct TraceEnv {
  TraceEnv(const std::string& path, const char* trace, const char* traceAll = nullptr, const char* flush = nullptr)
      : logFile("ZOR_OPOS_LOG_FILE", path.c_str()),
        trace("ZOR_OPOS_TRACE", trace),
        traceAll("ZOR_OPOS_TRACE_ALL", traceAll),
        flush("ZOR_OPOS_FLUSH", flush) {}
  EnvGuard logFile, trace, traceAll, flush;
};

// Tracing off for the objects constructed while it lives.
struct NoTrace {
  NoTrace() : trace("ZOR_OPOS_TRACE", nullptr), traceAll("ZOR_OPOS_TRACE_ALL", nullptr) {}
  EnvGuard trace, traceAll;
};

// --- Files ----------------------------------------------------------------------

// A fresh folder for one test's files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> serial{0};
    const std::string name = "kl-" + std::to_string(static_cast<unsigned long>(GetCurrentProcessId())) + "-" +
                             std::to_string(++serial);
    m_Path = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
    std::filesystem::create_directories(m_Path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& leaf) const { return (m_Path / leaf).string(); }
  const std::filesystem::path& Path() const { return m_Path; }

 private:
  std::filesystem::path m_Path;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// --- Bounded waits --------------------------------------------------------------

// Polls a condition every 5 ms until it holds or the bound runs out; the
// result says which. The bound only stops a faulty run from hanging.
template <class Predicate>
bool WaitUntil(Predicate predicate, DWORD boundMs = 10000) {
  const ULONGLONG end = GetTickCount64() + boundMs;
  for (;;) {
    if (predicate()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(5);
  }
}

// Dispatches the calling thread's messages until done() holds or boundMs have
// passed; returns whether done() held.
template <class Predicate>
bool PumpUntil(Predicate done, DWORD boundMs) {
  const ULONGLONG deadline = GetTickCount64() + boundMs;
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (done()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    const DWORD slice = static_cast<DWORD>(deadline - now < 20 ? deadline - now : 20);
    MsgWaitForMultipleObjects(0, NULL, FALSE, slice, QS_ALLINPUT);
  }
}

// Dispatches the calling thread's messages for durationMs: a quiet period in
// which nothing more may arrive.
inline void PumpFor(DWORD durationMs) {
  PumpUntil([] { return false; }, durationMs);
}

// --- What the process holds ------------------------------------------------------

// The threads of this process now (the system's own included).
inline DWORD ProcessThreadCount() {
#ifdef _WIN32
  DWORD count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
#else
  std::error_code ec;
  DWORD count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
#endif
}

// The handles this process holds open now (always 0 under Wine 8, whose
// GetProcessHandleCount is a stub: there only the threads are compared).
inline DWORD ProcessHandleCount() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : 0;
}

// Threads and handles at one moment, to compare with a later one.
struct ProcessCounts {
  DWORD threads;
  DWORD handles;
  static ProcessCounts Now() { return {ProcessThreadCount(), ProcessHandleCount()}; }
  bool operator==(const ProcessCounts& o) const { return threads == o.threads && handles == o.handles; }
};
inline std::ostream& operator<<(std::ostream& os, const ProcessCounts& c) {
  return os << c.threads << " threads, " << c.handles << " handles";
}

// --- The virtual key ------------------------------------------------------------

// Key switch register values.
constexpr BYTE KEY_LOCK = KEYLOCK_KEY_LOCK;
constexpr BYTE KEY_NORMAL = KEYLOCK_KEY_NORMAL;
constexpr BYTE KEY_SUPERVISOR = KEYLOCK_KEY_SUPERVISOR;

// The port driver's device, as a Windows program names it.
constexpr char kPortDriverDevice[] = "\\\\.\\GpdDev";

// The port driver, opened and used as a Windows program would.
class GpdDevice {
 public:
  GpdDevice()
      : m_Handle(CreateFileA(kPortDriverDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, 0, NULL)) {}
  ~GpdDevice() {
    if (m_Handle != INVALID_HANDLE_VALUE) CloseHandle(m_Handle);
  }
  GpdDevice(const GpdDevice&) = delete;
  GpdDevice& operator=(const GpdDevice&) = delete;
  bool Present() const { return m_Handle != INVALID_HANDLE_VALUE; }

  bool WriteByte(ULONG offset, BYTE data) {
    BYTE in[5] = {static_cast<BYTE>(offset), static_cast<BYTE>(offset >> 8), static_cast<BYTE>(offset >> 16),
                  static_cast<BYTE>(offset >> 24), data};
    DWORD returned = 0;
    return DeviceIoControl(m_Handle, IOCTL_GPD_WRITE_BYTE, in, sizeof(in), NULL, 0, &returned, NULL) != 0;
  }
  bool ReadByte(ULONG offset, BYTE* data) {
    BYTE in[4] = {static_cast<BYTE>(offset), static_cast<BYTE>(offset >> 8), static_cast<BYTE>(offset >> 16),
                  static_cast<BYTE>(offset >> 24)};
    DWORD returned = 0;
    return DeviceIoControl(m_Handle, IOCTL_GPD_READ_BYTE, in, sizeof(in), data, 1, &returned, NULL) != 0 &&
           returned == 1;
  }
  // Stores a byte into one register: select it at offset 0, write offset 1.
  bool SetRegister(BYTE index, BYTE value) { return WriteByte(0, index) && WriteByte(1, value); }
  bool SetKey(BYTE raw) { return SetRegister(KEYLOCK_REGISTER, raw); }
  bool SetFault(DWORD mode) {
    DWORD returned = 0;
    return DeviceIoControl(m_Handle, IOCTL_GPD_STANDIN_SET_FAULT, &mode, sizeof(mode), NULL, 0, &returned, NULL) != 0;
  }
  // The register that the index port selects now.
  bool SelectedIndex(BYTE* index) { return ReadByte(0, index); }

 private:
  HANDLE m_Handle;
};

// Turns the virtual key; false when the driver cannot be reached.
inline bool TurnKey(BYTE raw) {
  GpdDevice device;
  return device.Present() && device.SetKey(raw);
}

// Under Wine the port driver is one device for every test process (natively
// each process has a keylock of its own), and the cases run in any order:
// a case that turns the key puts it back at normal, where a new device
// starts, whatever its outcome.
class KeyBackToNormal {
 public:
  KeyBackToNormal() = default;
  KeyBackToNormal(const KeyBackToNormal&) = delete;
  KeyBackToNormal& operator=(const KeyBackToNormal&) = delete;
  ~KeyBackToNormal() { TurnKey(KEY_NORMAL); }
};

// --- The trace log --------------------------------------------------------------

// Switches tracing on (basic, and detail when asked) into a file of its own
// for the objects constructed while it lives, and reads the lines back.
class TraceCapture {
 public:
  struct Entry {
    std::string thread;  // the thread id of the prefix, as written
    std::string text;    // what follows the prefix
  };

  explicit TraceCapture(bool detail)
      : m_Path(m_Dir.File("trace.log")), m_Env(m_Path, "on", detail ? "on" : nullptr) {}

  // Every line written so far, split at the prefix's "KYLSO" tag.
  std::vector<Entry> Entries() const {
    std::vector<Entry> entries;
    for (const std::string& line : SplitLines(ReadFileText(m_Path))) {
      Entry e;
      const size_t tag = line.find(" KYLSO");
      const size_t slash = line.rfind("/T", tag);
      if (tag != std::string::npos && slash != std::string::npos) {
        e.thread = line.substr(slash + 2, tag - slash - 2);
        e.text = line.substr(tag + 6);
      } else {
        e.text = line;
      }
      entries.push_back(e);
    }
    return entries;
  }
  // The lines written so far, each without its prefix.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const Entry& e : Entries()) lines.push_back(e.text);
    return lines;
  }
  bool Has(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l == text) return true;
    return false;
  }
  const std::string& Path() const { return m_Path; }

 private:
  TempDir m_Dir;
  std::string m_Path;
  TraceEnv m_Env;
};

// A thread id as the trace prefix writes it.
inline std::string TraceThreadId(DWORD id) {
  char text[16];
  std::snprintf(text, sizeof(text), "%02x", static_cast<unsigned>(id));
  return text;
}

}  // namespace keylock_test
