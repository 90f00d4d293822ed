// Helpers of the product tests: environment guards, the virtual key through
// the port driver API (as any Windows program reaches it), bounded waits, and
// a service object that is released the way COM releases it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/PortIo.h"
#include "platform/gpd/gpd_control.h"
#include "service/Keylock.h"

namespace keylock_test {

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

// The environment of a test that traces into its own file: every switch set
// or cleared explicitly so the surrounding environment cannot leak in.
struct TraceEnv {
  TraceEnv(const std::string& path, const char* trace, const char* traceAll = nullptr, const char* flush = nullptr)
      : logFile("ZOR_OPOS_LOG_FILE", path.c_str()),
        trace("ZOR_OPOS_TRACE", trace),
        traceAll("ZOR_OPOS_TRACE_ALL", traceAll),
        flush("ZOR_OPOS_FLUSH", flush) {}
  EnvGuard logFile, trace, traceAll, flush;
};

// A fresh directory for one test's files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("kl-") + info->test_suite_name() + "-" + info->name() + "-" +
                       std::to_string(static_cast<unsigned long>(GetCurrentProcessId()));
    for (char& c : name)
      if (c == '/' || c == '\\') c = '_';
    m_Path = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
    std::filesystem::create_directories(m_Path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
  }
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

// The port driver, opened and used as a Windows program would.
class GpdDevice {
 public:
  GpdDevice()
      : m_Handle(CreateFileA(GPD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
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
    return DeviceIoControl(m_Handle, IOCTL_WRITE_PORT_BYTE, in, sizeof(in), NULL, 0, &returned, NULL) != 0;
  }
  bool ReadByte(ULONG offset, BYTE* data) {
    BYTE in[4] = {static_cast<BYTE>(offset), static_cast<BYTE>(offset >> 8), static_cast<BYTE>(offset >> 16),
                  static_cast<BYTE>(offset >> 24)};
    DWORD returned = 0;
    return DeviceIoControl(m_Handle, IOCTL_READ_PORT_BYTE, in, sizeof(in), data, 1, &returned, NULL) != 0 &&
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

constexpr BYTE KEY_LOCK = KEYLOCK_KEY_LOCK;
constexpr BYTE KEY_NORMAL = KEYLOCK_KEY_NORMAL;
constexpr BYTE KEY_SUPERVISOR = KEYLOCK_KEY_SUPERVISOR;

// A service object released as its last client would release it.
struct KeylockRelease {
  void operator()(CKeylock* keylock) const {
    if (keylock != nullptr) keylock->InternalRelease();
  }
};
using KeylockPtr = std::unique_ptr<CKeylock, KeylockRelease>;

// The narrow text of a BSTR, which is then freed.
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

}  // namespace keylock_test
