// Character-set conversion and the lstr* helpers of the Win32 stand-in.
//
// Code pages: CP_ACP, CP_OEMCP, CP_THREAD_ACP, CP_MACCP and CP_UTF8 all mean
// UTF-8 here (Windows uses the system's ANSI/OEM code pages for the first
// four); any other code page fails with ERROR_INVALID_PARAMETER.
#pragma once

#include "types.h"

typedef const CHAR* LPCCH;
typedef const CHAR* PCCH;
typedef const WCHAR* LPCWCH;
typedef const WCHAR* PCWCH;

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

#ifdef __cplusplus
extern "C" {
#endif

// UTF-8 to WCHARs: one per character (a 32-bit WCHAR holds any code point;
// Windows writes UTF-16, two units for a character outside the BMP).
// cbMultiByte -1: the input is NUL-terminated and the NUL is
// converted (and counted) too; otherwise exactly cbMultiByte bytes, with no
// terminator added. cchWideChar 0: nothing written, the count needed is
// returned. Returns the WCHARs written (or needed), or 0 with
// ERROR_INVALID_PARAMETER (NULL input, cbMultiByte 0 or below -1, negative
// cchWideChar, unknown code page or flags), ERROR_INSUFFICIENT_BUFFER (output
// too small; what fitted has been written) or, with MB_ERR_INVALID_CHARS,
// ERROR_NO_UNICODE_TRANSLATION for malformed UTF-8. Without that flag each
// malformed sequence becomes U+FFFD.
WINSTANDIN_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                                              LPWSTR lpWideCharStr, int cchWideChar);
// WCHARs to UTF-8, with the same size and terminator rules (cchWideChar -1,
// cbMultiByte 0). A surrogate pair is read as the one character it encodes,
// as UTF-16 text from elsewhere holds it; an unpaired surrogate, or a unit
// past U+10FFFF, becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION
// under WC_ERR_INVALID_CHARS. For CP_UTF8,
// lpDefaultChar and lpUsedDefaultChar must be NULL (ERROR_INVALID_PARAMETER
// otherwise, as on Windows); for the other code pages every character is
// representable, so *lpUsedDefaultChar is set to FALSE.
WINSTANDIN_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                                              LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                                              LPBOOL lpUsedDefaultChar);

// Length in characters without the NUL; 0 for NULL.
WINSTANDIN_API int WINAPI lstrlenA(LPCSTR lpString);
WINSTANDIN_API int WINAPI lstrlenW(LPCWSTR lpString);
// Negative, 0 or positive (-1, 0, 1). NULL sorts before any string.
// Differs from Windows: a comparison of code units (the i forms after ASCII
// case folding), not the locale's word sort.
WINSTANDIN_API int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
WINSTANDIN_API int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
WINSTANDIN_API int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
WINSTANDIN_API int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
// Copies at most iMaxLength - 1 characters and always terminates (when
// iMaxLength > 0); returns lpString1, or NULL for NULL arguments.
WINSTANDIN_API LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
WINSTANDIN_API LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);

#ifdef __cplusplus
}
#endif

// Generic names, as in the Windows headers: the ANSI forms, or the wide
// forms when UNICODE is defined (all four wide forms exist).
#ifdef UNICODE
#define lstrlen lstrlenW
#define lstrcmp lstrcmpW
#define lstrcmpi lstrcmpiW
#define lstrcpyn lstrcpynW
#else
#define lstrlen lstrlenA
#define lstrcmp lstrcmpA
#define lstrcmpi lstrcmpiA
#define lstrcpyn lstrcpynA
#endif
