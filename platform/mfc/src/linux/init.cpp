// Module start and end on Linux: a shared object has no DllMain, so the
// application's InitInstance runs once, at the first entry into the module
// (AFX_MAINTAIN_STATE2, AfxDllGetClassObject, UpdateRegistryAll), when every
// static object of the module exists. ExitInstance runs when the module's
// static objects are destroyed (exit or unload), before the application
// object itself goes.
#include <windows.h>

#include <mutex>

#include "../internal.h"
#include "mfclite/module.h"
#include "winstandin/threadhooks.h"

namespace {

// Set while this thread runs InitInstance, whose own entries into the module
// must not wait for themselves.
thread_local bool t_bInitializing = false;

struct AppRunner {
  CWinApp* pApp = nullptr;
  AppRunner() {
    pApp = AfxGetApp();
    if (pApp != nullptr && !pApp->InitInstance()) {
      pApp->ExitInstance();
      pApp = nullptr;
    }
  }
  ~AppRunner() {
    // The application object may already be gone if it was destroyed first.
    if (pApp != nullptr && AfxGetApp() == pApp) pApp->ExitInstance();
  }
};

void WINAPI OnThreadDetach() { mfclite_detail::NotifyThreadEnding(); }

// Registers this module's thread-end callback on first use and removes it
// when the module's static objects go (unload or exit), so the stand-in never
// calls into an unloaded module.
struct ThreadEndWatch {
  ThreadEndWatch() { WinStandinAddThreadDetach(OnThreadDetach); }
  ~ThreadEndWatch() { WinStandinRemoveThreadDetach(OnThreadDetach); }
};

}  // namespace

namespace mfclite_detail {

void WatchThreadEnds() { static ThreadEndWatch watch; }

void EnsureModuleInitialized() {
  if (t_bInitializing) return;
  t_bInitializing = true;
  // A function-local static: built once, thread-safe, destroyed at unload in
  // reverse order of construction, so before the (earlier) application object.
  static AppRunner runner;
  t_bInitializing = false;
}

}  // namespace mfclite_detail
