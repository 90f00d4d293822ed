// Helpers shared by the library's sources; not part of the public headers.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace mfclite_detail {

// Runs the application's InitInstance once for the module where the target
// does not do it at load time (Linux); a no-op on Windows, where DllMain
// does it.
void EnsureModuleInitialized();

// Tells each window of the calling thread that is attached to an object of
// this library that its thread is ending (CWnd::OnThreadEnding), while the
// windows still take messages; the system takes them away without a message
// afterwards. Called at thread end: DllMain's DLL_THREAD_DETACH on Windows,
// the stand-in's thread-detach callback on Linux.
void NotifyThreadEnding();

// Makes sure NotifyThreadEnding runs when threads end: a no-op on Windows,
// where DllMain calls it; on Linux registers the callback once per module.
void WatchThreadEnds();

// The narrow (ANSI code page) form of a wide string of cch characters
// (-1: NUL-terminated). Empty for NULL.
std::string Narrow(const OLECHAR* pwsz, int cch);

// A new BSTR holding psz converted from the ANSI code page; NULL for NULL
// or when out of memory.
BSTR AllocBstr(LPCSTR psz, int cch);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case hexadecimal.
std::string FormatGuid(REFGUID guid);

}  // namespace mfclite_detail
