// UTF-8 <-> wide conversion and the lstr* helpers.
#include <windows.h>

#include <cstring>
#include <type_traits>

namespace {

bool IsUtf8CodePage(UINT cp) {
  return cp == CP_ACP || cp == CP_OEMCP || cp == CP_MACCP || cp == CP_THREAD_ACP || cp == CP_UTF8;
}

// Decodes one UTF-8 sequence starting at s[i] (n bytes in all). Returns the
// code point, or -1 for a malformed sequence; 'used' is the bytes consumed.
// A malformed sequence consumes its longest valid beginning (at least one
// byte), so each broken piece becomes one replacement character.
long DecodeUtf8(const unsigned char* s, size_t n, size_t i, size_t& used) {
  unsigned char c = s[i];
  used = 1;
  if (c < 0x80) return c;
  int extra;
  long cp;
  // The allowed range of the second byte excludes overlong forms,
  // surrogates and values past U+10FFFF.
  unsigned char lo2 = 0x80, hi2 = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, cp = c & 0x0F;
    if (c == 0xE0) lo2 = 0xA0;
    if (c == 0xED) hi2 = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, cp = c & 0x07;
    if (c == 0xF0) lo2 = 0x90;
    if (c == 0xF4) hi2 = 0x8F;
  } else {
    return -1;  // a continuation byte, or a byte that never starts a sequence
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char lo = k == 1 ? lo2 : 0x80;
    unsigned char hi = k == 1 ? hi2 : 0xBF;
    if (i + k >= n || s[i + k] < lo || s[i + k] > hi) {
      used = k;
      return -1;
    }
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  used = extra + 1;
  return cp;
}

// A WCHAR wide enough for any code point (wchar_t on Linux) holds one
// character per unit, as the compiler's L"..." literals and the C library
// do; a 16-bit one holds UTF-16.
constexpr bool kOneUnitPerCodePoint = sizeof(WCHAR) >= 4;

// A unit's value, never negative (wchar_t may be signed).
unsigned long UnitOf(WCHAR w) { return static_cast<std::make_unsigned_t<WCHAR>>(w); }

// Code units compared as unsigned values (WCHAR may be a signed type), after
// ASCII case folding when asked.
template <class C>
unsigned long Unit(C c, bool fold) {
  unsigned long u = static_cast<std::make_unsigned_t<C>>(c);
  return fold && u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u;
}

template <class C>
int CompareText(const C* a, const C* b, bool fold) {
  if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
  for (;; ++a, ++b) {
    const unsigned long ca = Unit(*a, fold), cb = Unit(*b, fold);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

template <class C>
C* CopyText(C* dst, const C* src, int max) {
  if (dst == nullptr || src == nullptr) return nullptr;
  if (max <= 0) return dst;
  int i = 0;
  for (; i < max - 1 && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}


}  // namespace

extern "C" {

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  const DWORD known = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  if (!IsUtf8CodePage(CodePage) || (dwFlags & ~known) != 0 || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
      cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const unsigned char* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
  size_t out = 0;
  bool overflow = false;
  auto put = [&](WCHAR w) {
    if (cchWideChar == 0) {
      ++out;
    } else if (out < static_cast<size_t>(cchWideChar)) {
      lpWideCharStr[out++] = w;
    } else {
      overflow = true;
    }
  };
  for (size_t i = 0; i < n && !overflow;) {
    size_t used;
    long cp = DecodeUtf8(s, n, i, used);
    i += used;
    if (cp < 0) {
      if (strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = 0xFFFD;
    }
    if (cp >= 0x10000 && !kOneUnitPerCodePoint) {
      cp -= 0x10000;
      put(static_cast<WCHAR>(0xD800 + (cp >> 10)));
      put(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<WCHAR>(cp));
    }
    if (out > 0x7FFFFFFF) overflow = true;
  }
  if (overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<int>(out);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  const DWORD known = WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_ERR_INVALID_CHARS |
                      WC_NO_BEST_FIT_CHARS;
  bool utf8Only = CodePage == CP_UTF8;
  if (!IsUtf8CodePage(CodePage) || (dwFlags & ~known) != 0 || lpWideCharStr == nullptr || cchWideChar == 0 ||
      cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
      (utf8Only && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n;
  if (cchWideChar == -1) {
    n = 0;
    while (lpWideCharStr[n] != 0) ++n;
    ++n;  // the terminator is converted too
  } else {
    n = static_cast<size_t>(cchWideChar);
  }
  bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
  size_t out = 0;
  bool overflow = false;
  auto put = [&](unsigned char b) {
    if (cbMultiByte == 0) {
      ++out;
    } else if (out < static_cast<size_t>(cbMultiByte)) {
      lpMultiByteStr[out++] = static_cast<char>(b);
    } else {
      overflow = true;
    }
  };
  for (size_t i = 0; i < n && !overflow; ++i) {
    unsigned long cp = UnitOf(lpWideCharStr[i]);
    const unsigned long next = i + 1 < n ? UnitOf(lpWideCharStr[i + 1]) : 0;
    if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      // A pair is one character also where a unit could hold it whole: text
      // that came from UTF-16 keeps its meaning.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      if (strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = 0xFFFD;
    }
    // Complete sequences only: a character that does not fit is not split.
    size_t need = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (cbMultiByte != 0 && out + need > static_cast<size_t>(cbMultiByte)) {
      overflow = true;
      break;
    }
    if (need == 1) {
      put(static_cast<unsigned char>(cp));
    } else if (need == 2) {
      put(static_cast<unsigned char>(0xC0 | (cp >> 6)));
      put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else if (need == 3) {
      put(static_cast<unsigned char>(0xE0 | (cp >> 12)));
      put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else {
      put(static_cast<unsigned char>(0xF0 | (cp >> 18)));
      put(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    }
    if (out > 0x7FFFFFFF) overflow = true;
  }
  if (overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;
  return static_cast<int>(out);
}

int WINAPI lstrlenA(LPCSTR lpString) { return lpString == nullptr ? 0 : static_cast<int>(std::strlen(lpString)); }

int WINAPI lstrlenW(LPCWSTR lpString) {
  if (lpString == nullptr) return 0;
  int n = 0;
  while (lpString[n] != 0) ++n;
  return n;
}

int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2) { return CompareText(lpString1, lpString2, false); }
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) { return CompareText(lpString1, lpString2, false); }
int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2) { return CompareText(lpString1, lpString2, true); }
int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) { return CompareText(lpString1, lpString2, true); }

LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength) {
  return CopyText(lpString1, lpString2, iMaxLength);
}
LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
  return CopyText(lpString1, lpString2, iMaxLength);
}

}  // extern "C"
