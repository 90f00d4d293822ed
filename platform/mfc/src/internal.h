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

// The narrow (ANSI code page) form of a wide string of cch characters
// (-1: NUL-terminated). Empty for NULL.
std::string Narrow(const OLECHAR* pwsz, int cch);

// A new BSTR holding psz converted from the ANSI code page; NULL for NULL
// or when out of memory.
BSTR AllocBstr(LPCSTR psz, int cch);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case hexadecimal.
std::string FormatGuid(REFGUID guid);

}  // namespace mfclite_detail
