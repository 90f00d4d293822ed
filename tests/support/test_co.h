// TestCO: the control object of the tests. It answers the two names a
// service object binds (SODirectIO, SOStatusUpdate; as OLE Automation does,
// whatever their case), records every name look-up, every call with the
// thread it came on, how deeply calls nested and whether each came in the
// shape a control object expects, and counts the references taken on it.
// Hooks run inside a call, after it was recorded, so a test can call back
// into the service object from there.
//
// Invariant: the records are guarded by m_Lock and copied out, so a test may
// read them on any thread while the service object calls in on another; the
// counters are atomic. The settings and hooks are set before the object is
// handed to a service object and not changed while calls can come. It never
// deletes itself: the test owns it.
//
// Win32 and COM only, nothing of the product (like keylock_test.h, which it
// uses), so every test program and the Wine lane's client can use it on both
// targets.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "keylock_test.h"

// A lock over a critical section: a MinGW g++ of the win32 thread model, as
// an integrator may build the shipped sample with, has no std::mutex.
class TestLock {
 public:
  TestLock() { InitializeCriticalSection(&m_Section); }
  ~TestLock() { DeleteCriticalSection(&m_Section); }
  TestLock(const TestLock&) = delete;
  TestLock& operator=(const TestLock&) = delete;
  void lock() { EnterCriticalSection(&m_Section); }
  void unlock() { LeaveCriticalSection(&m_Section); }

 private:
  CRITICAL_SECTION m_Section;
};

namespace keylock_test {

class TestCO : public IDispatch {
 public:
  static constexpr DISPID DISPID_SODIRECTIO = 101;
  static constexpr DISPID DISPID_SOSTATUSUPDATE = 102;

  struct Lookup {
    std::string name;  // the first name, as asked
    UINT count;
    LCID lcid;
    bool nullIid;
  };
  struct StatusUpdate {
    LONG data;  // -999 when the call had another shape
    DWORD thread;
    LONG depth;  // calls into this object in progress, this one included
    bool wellFormed;
  };
  struct DirectIOCall {
    LONG number;
    LONG data;
    std::string text;
  };

  TestCO() = default;
  TestCO(bool knowsDirectIO, bool knowsStatusUpdate)
      : m_KnowsDirectIO(knowsDirectIO), m_KnowsStatusUpdate(knowsStatusUpdate) {}
  virtual ~TestCO() = default;
  TestCO(const TestCO&) = delete;
  TestCO& operator=(const TestCO&) = delete;

  // What the control object knows and how its calls end.
  bool m_KnowsDirectIO = true;
  bool m_KnowsStatusUpdate = true;
  HRESULT m_InvokeResult = S_OK;
  // Run inside SOStatusUpdate / SODirectIO, after the call was recorded.
  std::function<void(LONG)> m_OnStatusUpdate;
  std::function<void(LONG, LONG*, BSTR*)> m_OnDirectIO;

  // IUnknown. A stack object: the counts only show whether references were
  // taken and given back.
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
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(1 + ++m_AddRefs - m_Releases); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(1 + m_AddRefs - ++m_Releases); }

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo) *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override {
    const std::string name = cNames > 0 && rgszNames != NULL ? Narrow(rgszNames[0]) : std::string();
    {
      std::lock_guard<TestLock> lock(m_Lock);
      m_Lookups.push_back({name, cNames, lcid, IsEqualIID(riid, IID_NULL) != 0});
    }
    if (cNames != 1 || rgDispId == NULL) return E_INVALIDARG;
    if (SameName(name, "SODirectIO") && m_KnowsDirectIO) {
      rgDispId[0] = DISPID_SODIRECTIO;
      return S_OK;
    }
    if (SameName(name, "SOStatusUpdate") && m_KnowsStatusUpdate) {
      rgDispId[0] = DISPID_SOSTATUSUPDATE;
      return S_OK;
    }
    rgDispId[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD wFlags, DISPPARAMS* p, VARIANT* pResult, EXCEPINFO*,
                      UINT*) override {
    if (id == DISPID_SOSTATUSUPDATE && m_KnowsStatusUpdate) return StatusUpdateCall(wFlags, p, pResult);
    if (id == DISPID_SODIRECTIO && m_KnowsDirectIO) return DirectIOCallMade(wFlags, p);
    return DISP_E_MEMBERNOTFOUND;
  }

  // --- What happened, read on any thread ---
  LONG AddRefs() const { return m_AddRefs.load(); }
  LONG Releases() const { return m_Releases.load(); }
  std::vector<StatusUpdate> StatusLog() {
    std::lock_guard<TestLock> lock(m_Lock);
    return m_StatusLog;
  }
  std::vector<LONG> StatusUpdates() {
    std::vector<LONG> data;
    for (const StatusUpdate& s : StatusLog()) data.push_back(s.data);
    return data;
  }
  std::vector<DWORD> StatusThreads() {
    std::vector<DWORD> threads;
    for (const StatusUpdate& s : StatusLog()) threads.push_back(s.thread);
    return threads;
  }
  size_t StatusCount() {
    std::lock_guard<TestLock> lock(m_Lock);
    return m_StatusLog.size();
  }
  std::vector<DirectIOCall> DirectIOCalls() {
    std::lock_guard<TestLock> lock(m_Lock);
    return m_DirectIO;
  }
  std::vector<Lookup> Lookups() {
    std::lock_guard<TestLock> lock(m_Lock);
    return m_Lookups;
  }
  // The names asked for, in order.
  std::vector<std::string> LookedUp() {
    std::vector<std::string> names;
    for (const Lookup& l : Lookups()) names.push_back(l.name);
    return names;
  }
  // Calls of a known method that came in another shape than a control
  // object's (not DISPATCH_METHOD, other arguments, a result asked for).
  int BadShapes() {
    std::lock_guard<TestLock> lock(m_Lock);
    return m_BadShapes;
  }

 private:
  static bool SameName(const std::string& a, const char* b) {
    const size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }

  // SOStatusUpdate(LONG Data): a method with one VT_I4, no named arguments,
  // no result.
  HRESULT StatusUpdateCall(WORD wFlags, DISPPARAMS* p, VARIANT* pResult) {
    const LONG depth = ++m_Depth;
    const bool shapeOk = (wFlags & DISPATCH_METHOD) && p != NULL && p->cArgs == 1 && p->cNamedArgs == 0 &&
                         p->rgvarg[0].vt == VT_I4 && pResult == NULL;
    const LONG data = shapeOk ? p->rgvarg[0].lVal : -999;
    {
      std::lock_guard<TestLock> lock(m_Lock);
      m_StatusLog.push_back({data, GetCurrentThreadId(), depth, shapeOk});
      if (!shapeOk) m_BadShapes++;
    }
    if (m_OnStatusUpdate) m_OnStatusUpdate(data);
    --m_Depth;
    return m_InvokeResult;
  }

  // SODirectIO(LONG EventNumber, LONG* pData, BSTR* pString); arguments come
  // last first: rgvarg[2] EventNumber, [1] pData, [0] pString.
  HRESULT DirectIOCallMade(WORD wFlags, DISPPARAMS* p) {
    const bool shapeOk = (wFlags & DISPATCH_METHOD) && p != NULL && p->cArgs == 3 && p->rgvarg[2].vt == VT_I4 &&
                         p->rgvarg[1].vt == (VT_I4 | VT_BYREF) && p->rgvarg[0].vt == (VT_BSTR | VT_BYREF);
    if (!shapeOk) {
      std::lock_guard<TestLock> lock(m_Lock);
      m_BadShapes++;
      return m_InvokeResult;
    }
    LONG* pData = p->rgvarg[1].plVal;
    BSTR* pString = p->rgvarg[0].pbstrVal;
    {
      std::lock_guard<TestLock> lock(m_Lock);
      m_DirectIO.push_back({p->rgvarg[2].lVal, *pData, *pString != NULL ? Narrow(*pString) : std::string()});
    }
    ++m_Depth;
    if (m_OnDirectIO) m_OnDirectIO(p->rgvarg[2].lVal, pData, pString);
    --m_Depth;
    return m_InvokeResult;
  }

  std::atomic<LONG> m_AddRefs{0};
  std::atomic<LONG> m_Releases{0};
  std::atomic<LONG> m_Depth{0};
  TestLock m_Lock;
  std::vector<StatusUpdate> m_StatusLog;
  std::vector<DirectIOCall> m_DirectIO;
  std::vector<Lookup> m_Lookups;
  int m_BadShapes = 0;
};

}  // namespace keylock_test
