// Well-known GUIDs, GUID text forms and task memory.
#include "com_internal.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// Converts GUIDs between their binary form and braced text, and serves COM task memory from the C
// heap. Input text is narrowed to ASCII and then parsed strictly, while output is formatted into a
// 39-byte buffer and then widened. Strings allocated for a caller come from CoTaskMemAlloc, so the
// caller must release them with CoTaskMemFree.
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const CLSID CLSID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace winstandin_com {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the value four bits per digit: "C0" gives 12, then 12 * 16 + 0 = 192. A NUL is no hex
// digit, so reading stops at the end of a short string.
bool ReadHex(const char* s, int digits, unsigned long long& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(s[i]);
    if (d < 0) return false;
    value = (value << 4) | static_cast<unsigned>(d);
  }
  return true;
}

// Narrow copy of a wide string that holds only ASCII; false otherwise.
bool AsciiOf(LPCOLESTR s, char* out, size_t cap) {
  size_t i = 0;
  for (; s[i] != 0; ++i) {
    // The i + 1 test keeps one byte free for the terminator, so a cap of 40 takes at most 39
    // characters.
    if (s[i] < 0 || s[i] > 0x7F || i + 1 >= cap) return false;
    out[i] = static_cast<char>(s[i]);
  }
  out[i] = 0;
  return true;
}

}  // namespace

void FormatGuid(REFGUID g, char out[39]) {
  // 32 hex digits, 4 dashes and 2 braces make 38 characters, and the terminator fills the 39th
  // byte.
  std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
}

bool Utf8FromWide(LPCOLESTR s, std::string& out) {
  out.clear();
  if (s == nullptr) return false;
  // A length of -1 makes the call count the terminator too, so an empty string gives n = 1 and 0
  // is left to mean failure.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, -1, &out[0], n, nullptr, nullptr) != n) return false;
  out.resize(static_cast<size_t>(n) - 1);  // drop the terminator
  return true;
}

// Writes *out only on success; the caller then owns the block. The copy ends at the first NUL
// inside text.
HRESULT DupWideFromUtf8(const std::string& text, LPOLESTR* out) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return E_INVALIDARG;
  LPOLESTR s = static_cast<LPOLESTR>(CoTaskMemAlloc(static_cast<size_t>(n) * sizeof(OLECHAR)));
  if (s == nullptr) return E_OUTOFMEMORY;
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, s, n);
  *out = s;
  return S_OK;
}

bool ParseGuid(const char* s, GUID* out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: exactly 38 characters.
  if (std::strlen(s) != 38 || s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' ||
      s[37] != '}')
    return false;
  // Fields gather in a local GUID, so a bad digit anywhere leaves *out untouched. IIDFromString
  // passes that on to its caller.
  unsigned long long v;
  GUID g;
  if (!ReadHex(s + 1, 8, v)) return false;
  g.Data1 = static_cast<DWORD>(v);
  if (!ReadHex(s + 10, 4, v)) return false;
  g.Data2 = static_cast<WORD>(v);
  if (!ReadHex(s + 15, 4, v)) return false;
  g.Data3 = static_cast<WORD>(v);
  // Offsets of the eight digit pairs; the step from 22 to 25 skips the dash at 24.
  const int pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(s + pos[i], 2, v)) return false;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  *out = g;
  return true;
}

}  // namespace winstandin_com

using winstandin_com::AsciiOf;
using winstandin_com::FormatGuid;
using winstandin_com::ParseGuid;

extern "C" {

// A request for zero bytes still takes one, so a null result means only that memory ran out.
LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb == 0 ? 1 : cb); }

void STDAPICALLTYPE CoTaskMemFree(LPVOID pv) { std::free(pv); }

int STDAPICALLTYPE StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // The buffer must hold the terminator as well, and the returned 39 counts it.
  if (lpsz == nullptr || cchMax < 39) return 0;
  char text[39];
  FormatGuid(rguid, text);
  for (int i = 0; i < 39; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
  return 39;
}

HRESULT STDAPICALLTYPE StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
  if (lplpsz == nullptr) return E_INVALIDARG;
  *lplpsz = nullptr;
  char text[39];
  FormatGuid(rclsid, text);
  return winstandin_com::DupWideFromUtf8(text, lplpsz);
}

HRESULT STDAPICALLTYPE StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

HRESULT STDAPICALLTYPE IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (lpiid == nullptr) return E_INVALIDARG;
  if (lpsz == nullptr) {
    *lpiid = IID_NULL;
    return S_OK;
  }
  // One byte more than a valid text needs: a 39-character string is still copied, and ParseGuid
  // then rejects its length.
  char text[40];
  if (!AsciiOf(lpsz, text, sizeof text) || !ParseGuid(text, lpiid)) return E_INVALIDARG;
  return S_OK;
}

HRESULT STDAPICALLTYPE CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (pclsid == nullptr) return E_INVALIDARG;
  *pclsid = CLSID_NULL;
  if (lpsz == nullptr) return S_OK;
  // An opening brace settles the choice: malformed GUID text fails here and is never looked up as
  // a ProgID.
  if (lpsz[0] == u'{') {
    char text[40];
    if (!AsciiOf(lpsz, text, sizeof text) || !ParseGuid(text, pclsid)) {
      *pclsid = CLSID_NULL;
      return CO_E_CLASSSTRING;
    }
    return S_OK;
  }
  // Not a braced GUID: Windows tries it as a ProgID.
  HRESULT hr = CLSIDFromProgID(lpsz, pclsid);
  if (FAILED(hr)) {
    *pclsid = CLSID_NULL;
    // Whatever the lookup's own error was, the caller sees the same code as for malformed GUID
    // text.
    return CO_E_CLASSSTRING;
  }
  return S_OK;
}

}  // extern "C"

