// Thread-end notification for modules (Linux only): the stand-in's form of
// the DLL_THREAD_DETACH call that Windows makes into every loaded DLL. A
// shared object has no DllMain, so a module that keeps per-thread state (the
// class library's windows, say) registers a callback here instead. Portable
// code never includes this; the class library's Linux sources do.
#pragma once

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void(WINAPI* WINSTANDIN_THREAD_DETACH)(void);

// Adds a callback that runs on every thread that ends (made by CreateThread,
// or any other that used the layer's per-thread state: a queue, a window, a
// wait), on that thread, before the thread's windows and message queue go
// (so the windows still answer messages) and after the mutexes it owned are
// abandoned. Returns FALSE if it
// cannot be added (out of memory); adding one already there adds nothing.
// Differs from Windows: it also runs for threads that never entered the
// module and, when the process ends by exit(), for the thread that ends it.
WINSTANDIN_API BOOL WinStandinAddThreadDetach(WINSTANDIN_THREAD_DETACH callback);
// Removes a callback; a module removes its own before it is unloaded. A
// callback running on another thread at the time finishes first. Returns
// FALSE if it was not there.
WINSTANDIN_API BOOL WinStandinRemoveThreadDetach(WINSTANDIN_THREAD_DETACH callback);

#ifdef __cplusplus
}  // extern "C"
#endif
