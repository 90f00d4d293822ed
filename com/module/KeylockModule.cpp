// The Keylock service object's COM in-process server: the module's static
// objects and its four exported entry points.
//
// The static objects are built in the order they appear here when the module
// is loaded (module state, class factory, application object) and destroyed
// in reverse when it is unloaded. The entry points keep no state of their
// own: the lock count and the factory list belong to the module state, which
// guards them itself, so they may be called on any thread.
#include <windows.h>
#include <objbase.h>
#include <olectl.h>

#include <cstdio>

#include "com/KeylockGuids.h"
#include "mfclite/mfclite.h"
#include "opos/Opos.h"
#include "service/Keylock.h"

namespace {

// Touches the module's state first, so it exists before the factory below
// links itself into the module's factory list.
[[maybe_unused]] AFX_MODULE_STATE* const g_pKeylockModuleState = AfxGetStaticModuleState();

// Every creation request gives a new CKeylock (the multiple-instance flag
// only matters to out-of-process servers).
COleObjectFactory g_KeylockFactory(CLSID_Keylock, RUNTIME_CLASS(CKeylock), FALSE, KEYLOCK_PROGID);

const char THREADING_MODEL_VALUE[] = "ThreadingModel";
const char THREADING_MODEL_BOTH[] = "Both";

// Forms "CLSID\{...}\InprocServer32" for rclsid; FALSE if it does not fit.
BOOL FormatInprocServerKey(REFCLSID rclsid, char* pszKey, size_t cchKey) {
  char szClsid[KEYLOCK_CLSID_CHARS + 1];
  if (!FormatClsid(rclsid, szClsid, sizeof szClsid)) return FALSE;
  int n = std::snprintf(pszKey, cchKey, "CLSID\\%s\\InprocServer32", szClsid);
  return n > 0 && static_cast<size_t>(n) < cchKey ? TRUE : FALSE;
}

// Marks the class as living in any apartment. Relies on the factory's
// registration having created the InprocServer32 key; FALSE when that key
// cannot be opened or the value not written.
BOOL SetThreadingModel(REFCLSID rclsid) {
  char szKey[96];
  if (!FormatInprocServerKey(rclsid, szKey, sizeof szKey)) return FALSE;
  HKEY hKey = NULL;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, szKey, 0, KEY_READ | KEY_WRITE, &hKey) != ERROR_SUCCESS) return FALSE;
  // 5 bytes: the four characters and the terminating NUL.
  const LSTATUS rc = RegSetValueExA(hKey, THREADING_MODEL_VALUE, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(THREADING_MODEL_BOTH),
                                    static_cast<DWORD>(sizeof THREADING_MODEL_BOTH));
  RegCloseKey(hKey);
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

// Takes back the value SetThreadingModel wrote; a missing key or value is
// no error.
void RemoveThreadingModel(REFCLSID rclsid) {
  char szKey[96];
  if (!FormatInprocServerKey(rclsid, szKey, sizeof szKey)) return;
  HKEY hKey = NULL;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, szKey, 0, KEY_READ | KEY_WRITE, &hKey) != ERROR_SUCCESS) return;
  RegDeleteValueA(hKey, THREADING_MODEL_VALUE);
  RegCloseKey(hKey);
}

}  // namespace

// The application object: its only work is to make the module's class
// factories available once the module is initialised.
class CKeylockApp : public CWinApp {
 public:
  CKeylockApp() : CWinApp(NULL) {}
  virtual BOOL InitInstance();

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CKeylockApp, CWinApp)
END_MESSAGE_MAP()

BOOL CKeylockApp::InitInstance() {
  COleObjectFactory::RegisterAll();
  return TRUE;
}

CKeylockApp theApp;

// ---------------------------------------------------------------------------
// Entry points. Each runs under the module's own state for its whole length.

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  AFX_MAINTAIN_STATE2 state(AfxGetStaticModuleState());
  return AfxDllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow(void) {
  AFX_MAINTAIN_STATE2 state(AfxGetStaticModuleState());
  return AfxDllCanUnloadNow();
}

// S_OK once the class's entries and its threading model are written;
// SELFREG_E_CLASS when any of them could not be (no rights to the registry,
// say), so that regsvr32 and the keylock tool report the failure instead of a
// registration that is not there. What was written stays; unregistering
// removes it.
STDAPI DllRegisterServer(void) {
  AFX_MAINTAIN_STATE2 state(AfxGetStaticModuleState());
  const BOOL bClassWritten = COleObjectFactory::UpdateRegistryAll(TRUE);
  const BOOL bModelWritten = SetThreadingModel(CLSID_Keylock);
  return bClassWritten && bModelWritten ? S_OK : SELFREG_E_CLASS;
}

// Removes what DllRegisterServer wrote: first the module's own value, then
// the factory's entries under the CLSID and the ProgID. On 64-bit Windows the
// ProgID key is shared by the 32-bit and the 64-bit module; the factory keeps
// it while the other width is still registered. Entries already missing are
// no error; SELFREG_E_CLASS when an entry that is there could not be removed.
STDAPI DllUnregisterServer(void) {
  AFX_MAINTAIN_STATE2 state(AfxGetStaticModuleState());
  RemoveThreadingModel(CLSID_Keylock);
  return COleObjectFactory::UpdateRegistryAll(FALSE) ? S_OK : SELFREG_E_CLASS;
}
