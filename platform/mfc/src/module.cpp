// The module state, the application object, the lock count, the class
// factories, their registry entries and the in-process server helpers.
#include "mfclite/module.h"

#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"

namespace {

// Guards the factory list (its links and each factory's registration).
std::mutex& FactoryLock() {
  static std::mutex lock;
  return lock;
}
COleObjectFactory* g_pFirstFactory = nullptr;

HMODULE ThisModule() {
  HMODULE h = nullptr;
  // Any function of this library names the module it is linked into.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&AfxGetModuleState), &h)) {
    return nullptr;
  }
  return h;
}

BOOL SetKeyDefault(const std::string& path, const std::string& value) {
  HKEY hKey = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &hKey,
                      nullptr) != ERROR_SUCCESS) {
    return FALSE;
  }
  LONG rc = RegSetValueExA(hKey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1));
  RegCloseKey(hKey);
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL DeleteKeyTree(const std::string& path) {
  LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? TRUE : FALSE;
}

// The registry view of the other width: a 64-bit module asks the 32-bit view
// and the other way round. On 32-bit Windows the flag is ignored and the
// module's own view answers.
REGSAM OtherViewFlag() { return sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

// TRUE when the other width's view still registers an in-process server for
// the CLSID key clsidKey ("CLSID\{...}"). Asked after this view's own key is
// gone, so a system with a single view answers FALSE.
BOOL OtherViewRegisters(const std::string& clsidKey) {
  HKEY hKey = nullptr;
  const std::string server = clsidKey + "\\InprocServer32";
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, server.c_str(), 0, KEY_READ | OtherViewFlag(), &hKey) != ERROR_SUCCESS)
    return FALSE;
  RegCloseKey(hKey);
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Module state

AFX_MODULE_STATE* AfxGetModuleState() {
  static AFX_MODULE_STATE state = {nullptr, nullptr, nullptr, {0}};
  return &state;
}

AFX_MODULE_STATE* AfxGetStaticModuleState() { return AfxGetModuleState(); }

AFX_MAINTAIN_STATE2::AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* pNewState) : m_pPrevModuleState(pNewState) {
  mfclite_detail::EnsureModuleInitialized();
}

AFX_MAINTAIN_STATE2::~AFX_MAINTAIN_STATE2() = default;

HINSTANCE AfxGetInstanceHandle() {
  // DllMain stores the handle before any other thread can enter the module;
  // otherwise (a program, or Linux) the module is found once, thread-safely,
  // instead of every first caller writing the shared field at once.
  HINSTANCE hInstance = AfxGetModuleState()->m_hCurrentInstanceHandle;
  if (hInstance != nullptr) return hInstance;
  static const HINSTANCE hThisModule = ThisModule();
  return hThisModule;
}

void AfxOleLockApp() { ++AfxGetModuleState()->m_nObjectCount; }

void AfxOleUnlockApp() { --AfxGetModuleState()->m_nObjectCount; }

BOOL AfxOleCanExitApp() { return AfxGetModuleState()->m_nObjectCount.load() == 0 ? TRUE : FALSE; }

// ---------------------------------------------------------------------------
// CWinApp

IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName) : m_pszAppName(lpszAppName), m_hInstance(nullptr) {
  AFX_MODULE_STATE* s = AfxGetModuleState();
  s->m_pCurrentWinApp = this;
  s->m_lpszCurrentAppName = lpszAppName;
  // The application object is static and never deleted through Delete().
  m_bAutoDelete = FALSE;
}

CWinApp::~CWinApp() {
  AFX_MODULE_STATE* s = AfxGetModuleState();
  if (s->m_pCurrentWinApp == this) s->m_pCurrentWinApp = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

CWinApp* AfxGetApp() { return AfxGetModuleState()->m_pCurrentWinApp; }

// ---------------------------------------------------------------------------
// COleObjectFactory

IMPLEMENT_DYNAMIC(COleObjectFactory, CCmdTarget)

BEGIN_INTERFACE_MAP(COleObjectFactory, CCmdTarget)
  INTERFACE_PART(COleObjectFactory, IID_IClassFactory, ClassFactory)
END_INTERFACE_MAP()

COleObjectFactory::COleObjectFactory(REFCLSID clsid, CRuntimeClass* pRuntimeClass, BOOL bMultiInstance,
                                     LPCTSTR lpszProgID)
    : m_xClassFactory(this), m_clsid(clsid), m_pRuntimeClass(pRuntimeClass), m_bMultiInstance(bMultiInstance),
      m_lpszProgID(lpszProgID), m_pNextFactory(nullptr), m_bRegistered(false) {
  std::lock_guard<std::mutex> guard(FactoryLock());
  m_pNextFactory = g_pFirstFactory;
  g_pFirstFactory = this;
}

COleObjectFactory::~COleObjectFactory() {
  std::lock_guard<std::mutex> guard(FactoryLock());
  for (COleObjectFactory** pp = &g_pFirstFactory; *pp != nullptr; pp = &(*pp)->m_pNextFactory) {
    if (*pp == this) {
      *pp = m_pNextFactory;
      break;
    }
  }
}

void COleObjectFactory::OnFinalRelease() {}

BOOL COleObjectFactory::Register() {
  m_bRegistered = true;
  return TRUE;
}

void COleObjectFactory::Revoke() { m_bRegistered = false; }

BOOL COleObjectFactory::RegisterAll() {
  std::lock_guard<std::mutex> guard(FactoryLock());
  BOOL ok = TRUE;
  for (COleObjectFactory* p = g_pFirstFactory; p != nullptr; p = p->m_pNextFactory) {
    if (!p->Register()) ok = FALSE;
  }
  return ok;
}

void COleObjectFactory::RevokeAll() {
  std::lock_guard<std::mutex> guard(FactoryLock());
  for (COleObjectFactory* p = g_pFirstFactory; p != nullptr; p = p->m_pNextFactory) p->Revoke();
}

BOOL COleObjectFactory::UpdateRegistryAll(BOOL bRegister) {
  mfclite_detail::EnsureModuleInitialized();
  std::lock_guard<std::mutex> guard(FactoryLock());
  BOOL ok = TRUE;
  for (COleObjectFactory* p = g_pFirstFactory; p != nullptr; p = p->m_pNextFactory) {
    if (!p->UpdateRegistry(bRegister)) ok = FALSE;
  }
  return ok;
}

BOOL COleObjectFactory::UpdateRegistry(BOOL bRegister) {
  const std::string clsidKey = "CLSID\\" + mfclite_detail::FormatGuid(m_clsid);
  const std::string progId = m_lpszProgID != nullptr ? m_lpszProgID : "";
  if (!bRegister) {
    BOOL ok = DeleteKeyTree(clsidKey);
    // On 64-bit Windows the ProgID key is one key for both views: while the
    // module of the other width is registered, it still needs the key.
    if (!progId.empty() && !OtherViewRegisters(clsidKey) && !DeleteKeyTree(progId)) ok = FALSE;
    return ok;
  }
  char path[MAX_PATH + 1] = {0};
  HMODULE h = ThisModule();
  DWORD n = h != nullptr ? GetModuleFileNameA(h, path, MAX_PATH) : 0;
  if (n == 0 || n >= MAX_PATH) return FALSE;
  BOOL ok = TRUE;
  if (!progId.empty()) {
    ok &= SetKeyDefault(progId, progId);
    ok &= SetKeyDefault(progId + "\\CLSID", mfclite_detail::FormatGuid(m_clsid));
    ok &= SetKeyDefault(clsidKey, progId);
    ok &= SetKeyDefault(clsidKey + "\\ProgID", progId);
  } else {
    ok &= SetKeyDefault(clsidKey, std::string(m_pRuntimeClass != nullptr ? m_pRuntimeClass->m_lpszClassName : ""));
  }
  ok &= SetKeyDefault(clsidKey + "\\InprocServer32", path);
  return ok ? TRUE : FALSE;
}

CCmdTarget* COleObjectFactory::OnCreateObject() {
  if (m_pRuntimeClass == nullptr || !m_pRuntimeClass->IsDerivedFrom(RUNTIME_CLASS(CCmdTarget))) return nullptr;
  return static_cast<CCmdTarget*>(m_pRuntimeClass->CreateObject());
}

STDMETHODIMP COleObjectFactory::XClassFactory::QueryInterface(REFIID riid, void** ppvObject) {
  return static_cast<HRESULT>(m_pThis->ExternalQueryInterface(&riid, ppvObject));
}

STDMETHODIMP_(ULONG) COleObjectFactory::XClassFactory::AddRef() { return m_pThis->ExternalAddRef(); }

STDMETHODIMP_(ULONG) COleObjectFactory::XClassFactory::Release() { return m_pThis->ExternalRelease(); }

STDMETHODIMP COleObjectFactory::XClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  CCmdTarget* pObject = m_pThis->OnCreateObject();
  if (pObject == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = static_cast<HRESULT>(pObject->ExternalQueryInterface(&riid, ppvObject));
  // Drop the creator's reference: the interface now holds the object, or
  // the object goes away when the interface was refused.
  pObject->InternalRelease();
  return hr;
}

STDMETHODIMP COleObjectFactory::XClassFactory::LockServer(BOOL fLock) {
  if (fLock)
    AfxOleLockApp();
  else
    AfxOleUnlockApp();
  return S_OK;
}

// ---------------------------------------------------------------------------
// In-process server helpers

HRESULT AfxDllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  mfclite_detail::EnsureModuleInitialized();
  COleObjectFactory* found = nullptr;
  {
    std::lock_guard<std::mutex> guard(FactoryLock());
    for (COleObjectFactory* p = g_pFirstFactory; p != nullptr; p = p->m_pNextFactory) {
      if (p->IsRegistered() && std::memcmp(&p->m_clsid, &rclsid, sizeof(CLSID)) == 0) {
        found = p;
        break;
      }
    }
  }
  if (found == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  return static_cast<HRESULT>(found->ExternalQueryInterface(&riid, ppv));
}

HRESULT AfxDllCanUnloadNow() { return AfxGetModuleState()->m_nObjectCount.load() == 0 ? S_OK : S_FALSE; }
