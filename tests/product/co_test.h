// A control object for the service object's tests, and the helpers the tests
// share: pumping the calling thread's messages with a bound, turning the
// virtual key through the port driver, reading a trace file.
//
// TestCO's invariant: its records of calls are guarded by m_Lock, so a test
// may read them on any thread; the reference counts are atomic. It never
// deletes itself: tests own it on the stack.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <winioctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "events/EventRecord.h"
#include "hardware/PortIo.h"

namespace testco {

constexpr DISPID DISPID_SODIRECTIO = 101;
constexpr DISPID DISPID_SOSTATUSUPDATE = 102;

// Sized to the text: a conversion into a fixed buffer fails for a longer
// one and may leave the buffer without its terminator.
inline std::string Narrow(LPCOLESTR wide) {
  if (wide == NULL) return std::string();
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, NULL, 0, NULL, NULL);
  if (bytes <= 1) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, &out[0], bytes, NULL, NULL);
  out.resize(static_cast<size_t>(bytes) - 1);  // without the terminator
  return out;
}

struct Lookup {
  std::string name;
  UINT count;
  LCID lcid;
  bool nullIid;
};

struct DirectIOCall {
  LONG number;
  LONG data;
  std::string text;
};

class TestCO : public IDispatch {
 public:
  // What the control object knows and how its calls end.
  bool m_KnowsDirectIO = true;
  bool m_KnowsStatusUpdate = true;
  HRESULT m_InvokeResult = S_OK;
  // Runs inside SOStatusUpdate / SODirectIO, after the call was recorded.
  std::function<void(LONG)> m_OnStatusUpdate;
  std::function<void(LONG, LONG*, BSTR*)> m_OnDirectIO;

  std::atomic<LONG> m_AddRefs{0};
  std::atomic<LONG> m_Releases{0};

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == NULL) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_AddRefs + 1); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(1 - ++m_Releases + m_AddRefs); }

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo) *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override {
    const std::string name = cNames > 0 ? Narrow(rgszNames[0]) : std::string();
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_Lookups.push_back({name, cNames, lcid, IsEqualIID(riid, IID_NULL)});
    }
    if (cNames != 1) return E_INVALIDARG;
    if (name == "SODirectIO" && m_KnowsDirectIO) {
      rgDispId[0] = DISPID_SODIRECTIO;
      return S_OK;
    }
    if (name == "SOStatusUpdate" && m_KnowsStatusUpdate) {
      rgDispId[0] = DISPID_SOSTATUSUPDATE;
      return S_OK;
    }
    rgDispId[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD wFlags, DISPPARAMS* p, VARIANT* pResult, EXCEPINFO*,
                      UINT*) override {
    if (id == DISPID_SOSTATUSUPDATE) {
      const bool shapeOk = (wFlags & DISPATCH_METHOD) && p != NULL && p->cArgs == 1 && p->rgvarg[0].vt == VT_I4 &&
                           pResult == NULL;
      const LONG data = shapeOk ? p->rgvarg[0].lVal : -999;
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_StatusUpdates.push_back(data);
        m_StatusThreads.push_back(GetCurrentThreadId());
        if (!shapeOk) m_BadShapes++;
      }
      if (m_OnStatusUpdate) m_OnStatusUpdate(data);
      return m_InvokeResult;
    }
    if (id == DISPID_SODIRECTIO) {
      // Last argument first: rgvarg[2] EventNumber, [1] pData, [0] pString.
      const bool shapeOk = (wFlags & DISPATCH_METHOD) && p != NULL && p->cArgs == 3 && p->rgvarg[2].vt == VT_I4 &&
                           p->rgvarg[1].vt == (VT_I4 | VT_BYREF) && p->rgvarg[0].vt == (VT_BSTR | VT_BYREF);
      if (!shapeOk) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_BadShapes++;
        return m_InvokeResult;
      }
      LONG* pData = p->rgvarg[1].plVal;
      BSTR* pString = p->rgvarg[0].pbstrVal;
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::string text;
        if (*pString != NULL) text = Narrow(*pString);
        m_DirectIO.push_back({p->rgvarg[2].lVal, *pData, text});
      }
      if (m_OnDirectIO) m_OnDirectIO(p->rgvarg[2].lVal, pData, pString);
      return m_InvokeResult;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  std::vector<LONG> StatusUpdates() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_StatusUpdates;
  }
  std::vector<DWORD> StatusThreads() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_StatusThreads;
  }
  size_t StatusCount() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_StatusUpdates.size();
  }
  std::vector<DirectIOCall> DirectIOCalls() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_DirectIO;
  }
  std::vector<Lookup> Lookups() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Lookups;
  }
  int BadShapes() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_BadShapes;
  }

 private:
  std::mutex m_Lock;
  std::vector<LONG> m_StatusUpdates;
  std::vector<DWORD> m_StatusThreads;
  std::vector<DirectIOCall> m_DirectIO;
  std::vector<Lookup> m_Lookups;
  int m_BadShapes = 0;
};

// A record that counts its own deletion, to show that nothing leaks and
// nothing is deleted twice.
struct CountedRecord : public CEventRecord {
  explicit CountedRecord(std::atomic<int>& deleted, LONG type = STATUS_UPDATE_EVENT, LONG number = 0)
      : m_pDeleted(&deleted) {
    m_Type = type;
    m_Number = number;
  }
  ~CountedRecord() override { ++*m_pDeleted; }
  std::atomic<int>* m_pDeleted;
};

// Dispatches the calling thread's messages until Done() holds or TimeoutMs
// have passed; returns whether Done() held.
inline bool PumpUntil(const std::function<bool()>& Done, DWORD TimeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + TimeoutMs;
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (Done()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    const DWORD slice = static_cast<DWORD>(deadline - now < 20 ? deadline - now : 20);
    MsgWaitForMultipleObjects(0, NULL, FALSE, slice, QS_ALLINPUT);
  }
}

// Dispatches the calling thread's messages for DurationMs (a quiet period in
// which nothing more may arrive).
inline void PumpFor(DWORD DurationMs) {
  PumpUntil([] { return false; }, DurationMs);
}

// Key switch register values.
constexpr BYTE KEY_LOCK = KEYLOCK_KEY_LOCK;
constexpr BYTE KEY_NORMAL = KEYLOCK_KEY_NORMAL;
constexpr BYTE KEY_SUPERVISOR = KEYLOCK_KEY_SUPERVISOR;

// Turns the virtual key through the port driver: select the register, store
// the byte. Returns false when the driver cannot be reached.
inline bool TurnKey(BYTE value) {
  HANDLE device = CreateFileA(GPD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, 0, NULL);
  if (device == INVALID_HANDLE_VALUE) return false;
  auto write = [&](ULONG offset, BYTE data) {
    BYTE input[5] = {static_cast<BYTE>(offset & 0xFF), static_cast<BYTE>((offset >> 8) & 0xFF),
                     static_cast<BYTE>((offset >> 16) & 0xFF), static_cast<BYTE>((offset >> 24) & 0xFF), data};
    DWORD returned = 0;
    return DeviceIoControl(device, IOCTL_WRITE_PORT_BYTE, input, sizeof(input), NULL, 0, &returned, NULL) != FALSE;
  };
  const bool ok = write(0, KEYLOCK_REGISTER) && write(1, value);
  CloseHandle(device);
  return ok;
}

// Sets or clears an environment variable for objects constructed afterwards.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// Switches tracing on (basic, and detail when asked) into a fresh file for
// the objects constructed while it lives, and reads the lines back.
class TraceCapture {
 public:
  explicit TraceCapture(bool detail) {
    static std::atomic<int> serial{0};
    m_Path = (std::filesystem::temp_directory_path() /
              ("keylock-trace-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial) + ".log"))
                 .string();
    std::remove(m_Path.c_str());
    SetEnv("ZOR_OPOS_LOG_FILE", m_Path.c_str());
    SetEnv("ZOR_OPOS_TRACE", "on");
    SetEnv("ZOR_OPOS_TRACE_ALL", detail ? "on" : nullptr);
    SetEnv("ZOR_OPOS_FLUSH", nullptr);
  }
  ~TraceCapture() {
    SetEnv("ZOR_OPOS_TRACE", nullptr);
    SetEnv("ZOR_OPOS_TRACE_ALL", nullptr);
    SetEnv("ZOR_OPOS_LOG_FILE", nullptr);
    std::remove(m_Path.c_str());
  }
  // The lines written so far, each without its prefix (the text after
  // " KYLSO").
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    FILE* f = std::fopen(m_Path.c_str(), "r");
    if (f == nullptr) return lines;
    char buffer[1024];
    while (std::fgets(buffer, sizeof(buffer), f)) {
      std::string line(buffer);
      const size_t tag = line.find("KYLSO");
      if (tag != std::string::npos) line = line.substr(tag + 5);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines.push_back(line);
    }
    std::fclose(f);
    return lines;
  }
  bool Has(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l == text) return true;
    return false;
  }

 private:
  std::string m_Path;
};

}  // namespace testco
