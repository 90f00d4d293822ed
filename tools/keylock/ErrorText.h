// Error codes as the keylock command prints them: always with the system's
// text, never as a bare number.
#pragma once

#include <windows.h>

#include <string>

// A Win32 error code: "TEXT (error N)", the text from FormatMessageA.
std::string ErrorText(DWORD code);

// An HRESULT: "TEXT (0xXXXXXXXX)". FormatMessageA first, then the text of the
// Win32 code inside a FACILITY_WIN32 result, then a short text of our own
// for the COM results the system has none for (Wine knows few of them).
std::string HResultText(HRESULT hr);
