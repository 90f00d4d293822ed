// Helpers shared by the COM stand-in's sources; not part of the API.
#pragma once

#include <objbase.h>

#include <string>

namespace winstandin_com {

// Registry text form of a GUID: 38 characters in braces, hex in either case.
bool ParseGuid(const char* text, GUID* out);
// Upper-case registry text form, NUL-terminated.
void FormatGuid(REFGUID g, char out[39]);
// Wide -> UTF-8; false for a string that does not convert.
bool Utf8FromWide(LPCOLESTR s, std::string& out);
// A CoTaskMemAlloc'd wide copy of UTF-8 text.
HRESULT DupWideFromUtf8(const std::string& text, LPOLESTR* out);

}  // namespace winstandin_com
