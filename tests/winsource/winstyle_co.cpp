// winstyle_co: a small OPOS keylock control object written the way Windows
// programs are written: L"..." literals for every OLE string, the generic
// (TCHAR) names of the Win32 functions, STDMETHODIMP and __stdcall, a
// PeekMessage/DispatchMessage loop. The same source builds with MinGW-w64 and,
// unchanged, on Linux against the installed Win32 stand-in.
//
// It creates the service object by its ProgID, opens it with its own
// IDispatch, enables it, turns the key through the port driver \\.\GpdDev and
// dispatches messages until SOStatusUpdate reports the new position; then it
// closes the service. One line per step; exit status 0 when all of them
// worked. Every wait is bounded.
//
// Needs the service object registered (regsvr32, or `keylock register`) and
// the port driver running.
#include <windows.h>
#include <winioctl.h>
#include <objbase.h>
#include <oleauto.h>
#include <tchar.h>
#include <stdio.h>

#include <string>

// The generic port I/O driver's requests, as its sample header defines them.
#define GPD_TYPE 40000
#define IOCTL_GPD_READ_PORT_UCHAR CTL_CODE(GPD_TYPE, 0x900, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_GPD_WRITE_PORT_UCHAR CTL_CODE(GPD_TYPE, 0x910, METHOD_BUFFERED, FILE_WRITE_ACCESS)

#pragma pack(push, 1)
typedef struct _GENPORT_WRITE_INPUT {
  ULONG PortNumber;  // offset from the driver's first port
  UCHAR CharData;
} GENPORT_WRITE_INPUT;
#pragma pack(pop)

// OPOS numbers this control object needs.
#define PIDX_DeviceEnabled 3
#define PIDX_State 9
#define PIDX_KeyPosition 4001
#define OPOS_S_IDLE 2
#define LOCK_KP_LOCK 1
#define LOCK_KP_NORM 2
#define LOCK_KP_SUPR 3

#define KEY_REGISTER 0x26
#define DISPID_SODIRECTIO 1
#define DISPID_SOSTATUSUPDATE 2

// The bound of every wait for the service object, in milliseconds.
extern "C" const DWORD __declspec(selectany) g_dwDeliveryBound = 8000;

static int g_nFailures = 0;

static void Report(BOOL bOk, LPCTSTR lpszStep, HRESULT hr = S_OK) {
  if (!bOk) ++g_nFailures;
  if (FAILED(hr))
    _tprintf(_T("%s %s (0x%08lX)\n"), bOk ? _T("ok  ") : _T("FAIL"), lpszStep, static_cast<unsigned long>(hr));
  else
    _tprintf(_T("%s %s\n"), bOk ? _T("ok  ") : _T("FAIL"), lpszStep);
  fflush(stdout);
}

// What the control object passes on to its application. Abstract: no vtable
// of its own is ever needed.
struct DECLSPEC_NOVTABLE IKeylockSink {
  virtual void __stdcall KeyTurned(LONG lPosition) = 0;
};

// The control object's own IDispatch, which the service object calls back.
// It lives on the stack of the thread that opens the service; the service
// object calls it on that thread only.
class CKeylockCO : public IDispatch {
 public:
  explicit CKeylockCO(IKeylockSink* pSink) : m_cRef(1), m_pSink(pSink) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) {
    if (ppv == NULL) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
  STDMETHODIMP_(ULONG) Release() { return static_cast<ULONG>(InterlockedDecrement(&m_cRef)); }
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo != NULL) *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo != NULL) *ppTInfo = NULL;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
    if (!IsEqualIID(riid, IID_NULL) || cNames != 1 || rgszNames == NULL || rgDispId == NULL) return E_INVALIDARG;
    if (_wcsicmp(rgszNames[0], L"SODirectIO") == 0) {
      rgDispId[0] = DISPID_SODIRECTIO;
      return S_OK;
    }
    if (lstrcmpiW(rgszNames[0], L"SOStatusUpdate") == 0) {
      rgDispId[0] = DISPID_SOSTATUSUPDATE;
      return S_OK;
    }
    rgDispId[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO*, UINT*) {
    if (pVarResult != NULL) VariantInit(pVarResult);
    if (dispIdMember == DISPID_SODIRECTIO) return S_OK;
    if (dispIdMember != DISPID_SOSTATUSUPDATE) return DISP_E_MEMBERNOTFOUND;
    if ((wFlags & DISPATCH_METHOD) == 0 || pDispParams == NULL || pDispParams->cArgs != 1 ||
        V_VT(&pDispParams->rgvarg[0]) != VT_I4)
      return DISP_E_BADPARAMCOUNT;
    m_pSink->KeyTurned(V_I4(&pDispParams->rgvarg[0]));
    return S_OK;
  }

  LONG References() const { return m_cRef; }

 private:
  LONG m_cRef;
  IKeylockSink* m_pSink;
};

// The application behind the control object: remembers the last position
// and signals an event for each one.
class CApplication : public IKeylockSink {
 public:
  CApplication()
      : m_hTurned(CreateEvent(NULL, FALSE, FALSE, NULL)), m_lPosition(0), m_cUpdates(0), m_bOtherThread(FALSE) {}
  ~CApplication() {
    if (m_hTurned != NULL) CloseHandle(m_hTurned);
  }
  void __stdcall KeyTurned(LONG lPosition) {
    m_lPosition = lPosition;
    ++m_cUpdates;
    if (GetCurrentThreadId() != m_dwThread) m_bOtherThread = TRUE;
    SetEvent(m_hTurned);
  }
  HANDLE m_hTurned;
  LONG m_lPosition;
  LONG m_cUpdates;
  BOOL m_bOtherThread;  // an update arrived on a thread that did not open the service
  const DWORD m_dwThread = GetCurrentThreadId();
};

// Late-bound calls into the service object.
class CServiceObject {
 public:
  explicit CServiceObject(IDispatch* pDisp) : m_pDisp(pDisp) {}

  // Looks a method up by name and calls it with the arguments given last
  // first, as OLE Automation passes them. Returns the HRESULT; the VT_I4
  // result, if any, in *plResult.
  HRESULT Call(LPOLESTR lpszName, VARIANTARG* rgArgs, UINT cArgs, LONG* plResult) {
    DISPID dispid = DISPID_UNKNOWN;
    HRESULT hr = m_pDisp->GetIDsOfNames(IID_NULL, &lpszName, 1, LOCALE_USER_DEFAULT, &dispid);
    if (FAILED(hr)) return hr;
    DISPPARAMS params = {rgArgs, NULL, cArgs, 0};
    VARIANT result;
    VariantInit(&result);
    UINT uArgErr = 0;
    hr = m_pDisp->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, NULL, &uArgErr);
    if (SUCCEEDED(hr) && plResult != NULL) *plResult = V_VT(&result) == VT_I4 ? V_I4(&result) : 0;
    VariantClear(&result);
    return hr;
  }

  LONG GetPropertyNumber(LONG lIndex) {
    OLECHAR szName[] = L"GetPropertyNumber";
    VARIANTARG arg;
    VariantInit(&arg);
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = lIndex;
    LONG lValue = -1;
    return SUCCEEDED(Call(szName, &arg, 1, &lValue)) ? lValue : -1;
  }

  HRESULT SetPropertyNumber(LONG lIndex, LONG lValue) {
    OLECHAR szName[] = L"SetPropertyNumber";
    VARIANTARG args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    V_VT(&args[1]) = VT_I4;
    V_I4(&args[1]) = lIndex;
    V_VT(&args[0]) = VT_I4;
    V_I4(&args[0]) = lValue;
    return Call(szName, args, 2, NULL);
  }

 private:
  IDispatch* m_pDisp;
};

static BOOL __fastcall IsKeyPosition(LONG lPosition) {
  return lPosition == LOCK_KP_LOCK || lPosition == LOCK_KP_NORM || lPosition == LOCK_KP_SUPR;
}

// Writes the key switch register through the port driver: the register's
// index at offset 0, the key bits at offset 1; then reads them back.
static BOOL TurnKey(BYTE bKeyBits) {
  HANDLE hDevice = CreateFile(_T("\\\\.\\GpdDev"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hDevice == INVALID_HANDLE_VALUE) return FALSE;
  DWORD cbReturned = 0;
  GENPORT_WRITE_INPUT select = {0, KEY_REGISTER};
  GENPORT_WRITE_INPUT data = {1, bKeyBits};
  BOOL bOk = DeviceIoControl(hDevice, IOCTL_GPD_WRITE_PORT_UCHAR, &select, sizeof select, NULL, 0, &cbReturned,
                             NULL) &&
             DeviceIoControl(hDevice, IOCTL_GPD_WRITE_PORT_UCHAR, &data, sizeof data, NULL, 0, &cbReturned, NULL);
  ULONG ulPort = 1;
  UCHAR ucRead = 0;
  bOk = bOk && DeviceIoControl(hDevice, IOCTL_GPD_READ_PORT_UCHAR, &ulPort, sizeof ulPort, &ucRead,
                               sizeof ucRead, &cbReturned, NULL) &&
        cbReturned == sizeof ucRead && ucRead == bKeyBits;
  CloseHandle(hDevice);
  return bOk;
}

// Dispatches this thread's messages (the service object's event window is
// one of its windows) until the application has seen `lPosition`, or the
// bound has passed.
static BOOL PumpUntilPosition(CApplication& app, LONG lPosition) {
  const DWORD dwStart = GetTickCount();
  while (app.m_lPosition != lPosition) {
    const DWORD dwElapsed = GetTickCount() - dwStart;
    if (dwElapsed >= g_dwDeliveryBound) return FALSE;
    MSG msg;
    while (PeekMessage(&msg, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    if (app.m_lPosition == lPosition) break;
    MsgWaitForMultipleObjects(1, &app.m_hTurned, FALSE, g_dwDeliveryBound - dwElapsed, QS_ALLINPUT);
  }
  return TRUE;
}

// Creates the service object by its ProgID.
STDAPI CreateKeylockSO(IDispatch** ppDisp) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(L"ZOROPOS.RIZEZ232.SO", &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(ppDisp));
}

// The number of the failed steps of the last run, for a host that loads
// this program as a module.
extern "C" __declspec(dllexport) int __cdecl WinStyleCoFailures(void) { return g_nFailures; }

static void Run() {
  // The key starts at normal, so the turn to supervisor below is a change.
  Report(TurnKey(0x0E), _T("CreateFile(\\\\.\\GpdDev) and DeviceIoControl set the key to normal"));

  IDispatch* pSO = NULL;
  HRESULT hr = CreateKeylockSO(&pSO);
  Report(SUCCEEDED(hr) && pSO != NULL, _T("CLSIDFromProgID(L\"ZOROPOS.RIZEZ232.SO\") and CoCreateInstance"), hr);
  if (FAILED(hr) || pSO == NULL) return;
  CServiceObject so(pSO);

  CApplication app;
  CKeylockCO co(&app);
  BSTR bstrClass = SysAllocString(L"Keylock");
  BSTR bstrName = SysAllocString(OLESTR("WinStyle"));
  Report(bstrClass != NULL && SysStringLen(bstrClass) == wcslen(L"Keylock") && wcscmp(bstrName, L"WinStyle") == 0,
         _T("SysAllocString of L\"...\" literals"));
  VARIANTARG args[3];
  for (int i = 0; i < 3; ++i) VariantInit(&args[i]);
  V_VT(&args[2]) = VT_BSTR;
  V_BSTR(&args[2]) = bstrClass;
  V_VT(&args[1]) = VT_BSTR;
  V_BSTR(&args[1]) = bstrName;
  V_VT(&args[0]) = VT_DISPATCH;
  V_DISPATCH(&args[0]) = &co;
  OLECHAR szOpenService[] = L"OpenService";
  LONG lResult = -1;
  hr = so.Call(szOpenService, args, 3, &lResult);
  SysFreeString(bstrClass);
  SysFreeString(bstrName);
  Report(SUCCEEDED(hr) && lResult == 0, _T("OpenService(L\"Keylock\", L\"WinStyle\", CO) gives 0"), hr);
  Report(so.GetPropertyNumber(PIDX_State) == OPOS_S_IDLE, _T("State is idle"));

  so.SetPropertyNumber(PIDX_DeviceEnabled, 1);
  Report(so.GetPropertyNumber(PIDX_DeviceEnabled) == 1, _T("DeviceEnabled reads 1"));
  // Once the poller has seen the key, a turn is a change it reports.
  DWORD dwStart = GetTickCount();
  while (so.GetPropertyNumber(PIDX_KeyPosition) != LOCK_KP_NORM && GetTickCount() - dwStart < g_dwDeliveryBound)
    Sleep(50);
  Report(IsKeyPosition(so.GetPropertyNumber(PIDX_KeyPosition)), _T("KeyPosition names a position"));

  Report(TurnKey(0x0D), _T("the key turns to supervisor"));
  Report(PumpUntilPosition(app, LOCK_KP_SUPR), _T("SOStatusUpdate reports supervisor"));
  Report(TurnKey(0x0F), _T("the key turns to lock"));
  Report(PumpUntilPosition(app, LOCK_KP_LOCK), _T("SOStatusUpdate reports lock"));
  Report(!app.m_bOtherThread, _T("every status update ran on the thread that opened the service"));

  OLECHAR szClose[] = L"Close";
  lResult = -1;
  hr = so.Call(szClose, NULL, 0, &lResult);
  Report(SUCCEEDED(hr) && lResult == 0, _T("Close gives 0"), hr);
  pSO->Release();
  Report(co.References() == 1, _T("the service object kept no reference to the control object"));
  TurnKey(0x0E);  // leave the key where the next client expects it
}

int _tmain(int argc, _TCHAR* argv[]) {
  HRESULT hr = CoInitialize(NULL);
  Report(SUCCEEDED(hr), _T("CoInitialize"), hr);
  if (FAILED(hr)) return 1;
  Run();
  CoUninitialize();
  _tprintf(_T("winstyle_co: %s (%d failed)\n"), g_nFailures == 0 ? _T("PASSED") : _T("FAILED"), g_nFailures);
  return g_nFailures == 0 && WinStyleCoFailures() == 0 ? 0 : 1;
}
