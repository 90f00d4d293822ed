// The Microsoft C run-time names that Windows programs call next to
// <windows.h> and that the C library here lacks: the case-blind string
// comparisons. Everything else of <string.h> and <wchar.h> (wcslen, wcscmp,
// wcsncmp, wcscpy, wcscat, wcschr, wcsstr, ...) is the C library's own:
// WCHAR is wchar_t, so those work on L"..." literals and on every WCHAR string
// the layer hands out.
#pragma once

#include <string.h>
#include <wchar.h>

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Negative, 0 or positive: the difference of the first pair of characters
// that differ once A-Z are folded to a-z, as in the run time's "C" locale
// (other letters compare as they are). The n forms look at no more than
// `count` characters. NULL arguments are not accepted (as on Windows, where
// they fail the run time's parameter check); here they compare as empty.
WINSTANDIN_API int __cdecl _stricmp(const char* string1, const char* string2);
WINSTANDIN_API int __cdecl _strnicmp(const char* string1, const char* string2, size_t count);
WINSTANDIN_API int __cdecl _wcsicmp(const wchar_t* string1, const wchar_t* string2);
WINSTANDIN_API int __cdecl _wcsnicmp(const wchar_t* string1, const wchar_t* string2, size_t count);

#ifdef __cplusplus
}
#endif
