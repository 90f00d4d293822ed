// The module: its state (application object, instance handle, lock count),
// the application class, the class factories and the in-process server entry
// point helpers.
//
// Every module links its own copy of this static library, so each module has
// exactly one AFX_MODULE_STATE; switching states (AFX_MAINTAIN_STATE2) is
// therefore a no-op beyond making sure the module is initialised.
//
// Invariant: m_nObjectCount is atomic; m_hCurrentInstanceHandle is written
// only by DllMain, before any other thread runs in the module; the factory
// list is changed only under its lock (construction, Register/Revoke) and
// read under it.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <atomic>

#include "mfclite/cmdtarget.h"
#include "mfclite/thread.h"

class CWinApp;

struct AFX_MODULE_STATE {
  CWinApp* m_pCurrentWinApp;
  HINSTANCE m_hCurrentInstanceHandle;
  LPCTSTR m_lpszCurrentAppName;
  // The module's lock count: AfxOleLockApp/AfxOleUnlockApp, LockServer.
  std::atomic<LONG> m_nObjectCount;
};

AFX_MODULE_STATE* AfxGetModuleState();
AFX_MODULE_STATE* AfxGetStaticModuleState();

// Makes pNewState current for the scope. Since the state is per module, this
// only makes sure the module has been initialised (on Linux the application's
// InitInstance runs at the first such scope; on Windows DllMain runs it).
class AFX_MAINTAIN_STATE2 {
 public:
  explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* pNewState);
  ~AFX_MAINTAIN_STATE2();
  AFX_MAINTAIN_STATE2(const AFX_MAINTAIN_STATE2&) = delete;
  AFX_MAINTAIN_STATE2& operator=(const AFX_MAINTAIN_STATE2&) = delete;

 private:
  AFX_MODULE_STATE* m_pPrevModuleState;
};
#define AFX_MANAGE_STATE(p) AFX_MAINTAIN_STATE2 _ctlState(p);

// The application object of the module; one static object.
class CWinApp : public CWinThread {
  DECLARE_DYNAMIC(CWinApp)

 public:
  explicit CWinApp(LPCTSTR lpszAppName = NULL);
  virtual ~CWinApp();
  virtual BOOL InitInstance();
  virtual int ExitInstance();

  LPCTSTR m_pszAppName;
  HINSTANCE m_hInstance;

 protected:
  DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();

void AfxOleLockApp();
void AfxOleUnlockApp();
// TRUE when the lock count is 0.
BOOL AfxOleCanExitApp();

// The class factory of one class, a static object of the module. It is
// handed out by AfxDllGetClassObject once registered (RegisterAll).
class COleObjectFactory : public CCmdTarget {
  DECLARE_DYNAMIC(COleObjectFactory)

 public:
  COleObjectFactory(REFCLSID clsid, CRuntimeClass* pRuntimeClass, BOOL bMultiInstance, LPCTSTR lpszProgID);
  virtual ~COleObjectFactory();

  BOOL IsRegistered() const { return m_bRegistered.load() ? TRUE : FALSE; }
  BOOL Register();
  void Revoke();

  // Registers / revokes every factory of the module. RegisterAll: TRUE.
  static BOOL RegisterAll();
  static void RevokeAll();
  // UpdateRegistry(bRegister) of every factory; TRUE when all succeeded.
  static BOOL UpdateRegistryAll(BOOL bRegister = TRUE);

  // Writes (or with FALSE deletes, with subkeys) under HKEY_CLASSES_ROOT:
  // <ProgID> = ProgID, <ProgID>\CLSID = {CLSID}, CLSID\{CLSID} = ProgID,
  // CLSID\{CLSID}\ProgID = ProgID, CLSID\{CLSID}\InprocServer32 = the
  // module's path. Missing keys are no error when deleting.
  // Unlike MFC, deleting keeps the <ProgID> key while the registry view of
  // the other width (KEY_WOW64_32KEY from a 64-bit module, KEY_WOW64_64KEY
  // from a 32-bit one) still has CLSID\{CLSID}\InprocServer32: on 64-bit
  // Windows that key is shared by both views, and the module of the other
  // width still needs it. The CLSID key is deleted first, so where there is
  // one view only the ProgID goes with it.
  virtual BOOL UpdateRegistry(BOOL bRegister);

  // Creates one object through the runtime class (NULL when that fails).
  virtual CCmdTarget* OnCreateObject();

  class XClassFactory : public IClassFactory {
   public:
    explicit XClassFactory(COleObjectFactory* pThis) : m_pThis(pThis) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
    STDMETHOD(LockServer)(BOOL fLock) override;
    COleObjectFactory* const m_pThis;
  } m_xClassFactory;

  // A static object: the last release keeps it.
  virtual void OnFinalRelease();

  CLSID m_clsid;
  CRuntimeClass* m_pRuntimeClass;
  BOOL m_bMultiInstance;
  LPCTSTR m_lpszProgID;
  COleObjectFactory* m_pNextFactory;

 protected:
  std::atomic<bool> m_bRegistered;

  DECLARE_INTERFACE_MAP()
};

// The interface riid of the registered factory for rclsid;
// CLASS_E_CLASSNOTAVAILABLE when there is none.
HRESULT AfxDllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
// S_OK when the lock count is 0, else S_FALSE.
HRESULT AfxDllCanUnloadNow();
