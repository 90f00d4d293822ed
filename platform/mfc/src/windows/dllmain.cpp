// Module start and end on Windows. This object file defines DllMain, so the
// linker pulls it in only when it links a DLL (whose start-up code asks for
// DllMain); programs never see it.
#include <windows.h>

#include "../internal.h"
#include "mfclite/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    AfxGetModuleState()->m_hCurrentInstanceHandle = hInstance;
    CWinApp* pApp = AfxGetApp();
    if (pApp != nullptr) {
      pApp->m_hInstance = hInstance;
      if (!pApp->InitInstance()) {
        pApp->ExitInstance();
        return FALSE;  // the load fails
      }
    }
  } else if (dwReason == DLL_THREAD_DETACH) {
    // The system destroys an ending thread's windows without a message; our
    // window objects get their last word first.
    mfclite_detail::NotifyThreadEnding();
  } else if (dwReason == DLL_PROCESS_DETACH) {
    CWinApp* pApp = AfxGetApp();
    if (pApp != nullptr) pApp->ExitInstance();
  }
  return TRUE;
}
