// COM run time of the stand-in: initialisation, GUID strings, task memory and
// activation of in-process servers through the registry stand-in.
//
// Differences from Windows that hold for every function here: there are no
// apartments, proxies or marshalling; whatever a thread's initialisation or a
// class's ThreadingModel, every interface call is a direct call on the
// caller's thread. Only in-process servers (InprocServer32) are activated.
#pragma once

#include "winstandin/com.h"
#include "unknwn.h"
#include "oaidl.h"

EXTERN_C const GUID GUID_NULL;
EXTERN_C const IID IID_NULL;
EXTERN_C const CLSID CLSID_NULL;

typedef enum tagCLSCTX {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_INPROC_SERVER16 = 0x8,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_INPROC_HANDLER16 = 0x20,
  CLSCTX_NO_CODE_DOWNLOAD = 0x400,
  CLSCTX_NO_CUSTOM_MARSHAL = 0x1000,
  CLSCTX_ENABLE_CODE_DOWNLOAD = 0x2000,
  CLSCTX_NO_FAILURE_LOG = 0x4000,
  CLSCTX_DISABLE_AAA = 0x8000,
  CLSCTX_ENABLE_AAA = 0x10000,
  CLSCTX_FROM_DEFAULT_CONTEXT = 0x20000
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef enum tagCOINIT {
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

// Entry points an in-process server exports.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)(void);

typedef struct _COSERVERINFO COSERVERINFO;

extern "C" {

// S_OK for a thread's first call, S_FALSE for each further one (each must be
// matched by CoUninitialize). RPC_E_CHANGED_MODE when the thread was
// initialised before with the other concurrency model. pvReserved is ignored.
// Differs from Windows: the model is only remembered; COM calls also work on
// threads that never called it.
WINSTANDIN_API HRESULT STDAPICALLTYPE CoInitialize(LPVOID pvReserved);
WINSTANDIN_API HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Takes one count away from the calling thread; without a count, nothing.
WINSTANDIN_API void STDAPICALLTYPE CoUninitialize(void);

// Task memory: malloc/realloc/free. CoTaskMemAlloc(0) gives a valid block.
WINSTANDIN_API LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T cb);
WINSTANDIN_API LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
WINSTANDIN_API void STDAPICALLTYPE CoTaskMemFree(LPVOID pv);

// Registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case).
// StringFromGUID2: characters written including the NUL (39), or 0 when
// cchMax is below 39. StringFromCLSID/StringFromIID: a CoTaskMemAlloc'd copy
// (free with CoTaskMemFree); E_OUTOFMEMORY, E_INVALIDARG for a NULL out.
WINSTANDIN_API int STDAPICALLTYPE StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
WINSTANDIN_API HRESULT STDAPICALLTYPE StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
WINSTANDIN_API HRESULT STDAPICALLTYPE StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);

// CLSIDFromString: S_OK for a well-formed braced GUID (hex digits in either
// case); a string that does not start with '{' is looked up as a ProgID, as
// Windows does. Anything else: CO_E_CLASSSTRING and *pclsid = CLSID_NULL.
// A NULL string gives CLSID_NULL and S_OK, as on Windows.
WINSTANDIN_API HRESULT STDAPICALLTYPE CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// IIDFromString: braced GUIDs only; E_INVALIDARG for anything else.
WINSTANDIN_API HRESULT STDAPICALLTYPE IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

// Reads the default value of HKEY_CLASSES_ROOT\<ProgID>\CLSID. S_OK with the
// CLSID; CO_E_CLASSSTRING when the ProgID is empty, contains a backslash, is
// not registered or its CLSID value is not a GUID; E_INVALIDARG for NULL
// arguments. Differs from Windows: "CurVer" redirection is not followed.
WINSTANDIN_API HRESULT STDAPICALLTYPE CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// Reads HKEY_CLASSES_ROOT\CLSID\{...}\ProgID (default value) into a
// CoTaskMemAlloc'd string. REGDB_E_CLASSNOTREG when absent.
WINSTANDIN_API HRESULT STDAPICALLTYPE ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);

// Finds HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 (default value: the
// module's path, REG_SZ or REG_EXPAND_SZ, taken literally), loads the module
// with LoadLibraryA once per process (a second request for the same path
// reuses it) and calls its DllGetClassObject. Results: the module's answer;
// REGDB_E_CLASSNOTREG when the class or its InprocServer32 entry is missing
// or CLSCTX_INPROC_SERVER is not asked for; CO_E_DLLNOTFOUND when the module
// does not load; CO_E_ERRORINDLL when it has no DllGetClassObject;
// E_INVALIDARG for a NULL out pointer. pServerInfo is ignored.
WINSTANDIN_API HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                                                       REFIID riid, LPVOID* ppv);
// CoGetClassObject for IClassFactory, then CreateInstance(pUnkOuter, riid,
// ppv) and Release of the factory. Results as CoGetClassObject, then the
// factory's (an outer unknown goes to the factory, which usually answers
// CLASS_E_NOAGGREGATION); E_POINTER for a NULL ppv; *ppv is NULL on failure.
WINSTANDIN_API HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                                       REFIID riid, LPVOID* ppv);
// Asks each module loaded by activation whether it can be unloaded
// (DllCanUnloadNow). One that answers S_OK becomes a candidate; a later call
// that finds it still unused, at least dwUnloadDelay ms after it became one,
// unloads it (dwUnloadDelay 0: unloaded at once; INFINITE: 10 minutes). An
// activation from a candidate, or an S_FALSE, makes it active again; a module
// is never unloaded while an activation from it is under way on another
// thread. CoFreeUnusedLibraries uses no delay on a thread initialised as a
// single-threaded apartment and 10 minutes elsewhere, as Windows does.
// Differs from Windows: the delay does not depend on the class's
// ThreadingModel; with no marshalling, a delay of 0 is safe only when no
// other thread may still be running the module's code.
WINSTANDIN_API void STDAPICALLTYPE CoFreeUnusedLibraries(void);
WINSTANDIN_API void STDAPICALLTYPE CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

}  // extern "C"
