// System message texts of the Win32 stand-in: FormatMessageA for the error
// codes and HRESULTs that the stand-in and the layers over it return.
//
// Where it knowingly differs from Windows:
// - the table holds those codes only (the list is in kernel_messages.cpp),
//   not every system message: any other code fails with
//   ERROR_MR_MID_NOT_FOUND, as Windows does for a code it has no text for.
//   An HRESULT of FACILITY_WIN32 (0x8007xxxx) has the text of its Win32
//   code, as on Windows;
// - one language: every dwLanguageId gives the English text;
// - only system messages: FORMAT_MESSAGE_FROM_STRING, and
//   FORMAT_MESSAGE_FROM_HMODULE with a module other than NULL, fail with
//   ERROR_INVALID_PARAMETER;
// - FORMAT_MESSAGE_ALLOCATE_BUFFER fails with ERROR_NOT_SUPPORTED (the stand-in
//   has no LocalAlloc/LocalFree): pass a buffer of your own;
// - no inserts are filled: a text with an insert (%1) is stored as it is
//   with FORMAT_MESSAGE_IGNORE_INSERTS and fails with ERROR_INVALID_PARAMETER
//   without it; Arguments is never read;
// - of the line-width bits, only FORMAT_MESSAGE_MAX_WIDTH_MASK (no line
//   breaks: the text's closing "\r\n" becomes one space) has an effect; the
//   texts are single lines, so no other width wraps them.
#pragma once
#include <cstdarg>

#include "types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

#define LANG_NEUTRAL 0x00u
#define LANG_ENGLISH 0x09u
#define SUBLANG_NEUTRAL 0x00u
#define SUBLANG_DEFAULT 0x01u
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

#define ERROR_MR_MID_NOT_FOUND 317L

#ifdef __cplusplus
extern "C" {
#endif

// With FORMAT_MESSAGE_FROM_SYSTEM: the system's text for dwMessageId in
// lpBuffer, ending in "\r\n" and a NUL, as on Windows. Returns the number of
// characters stored, the NUL not counted. 0 on failure, with
// ERROR_MR_MID_NOT_FOUND for a code without text, ERROR_INSUFFICIENT_BUFFER
// when the text and its NUL do not fit in nSize characters (nothing is
// stored then), ERROR_INVALID_PARAMETER without FORMAT_MESSAGE_FROM_SYSTEM or
// for the other cases above. lpSource and Arguments are not read.
WINSTANDIN_API DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                           LPSTR lpBuffer, DWORD nSize, va_list* Arguments);

#ifdef __cplusplus
}
#endif
