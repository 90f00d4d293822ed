// VARIANT life cycle (init, clear, copy) and type conversion.
#include <objbase.h>
#include <oleauto.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

using Int = __int128;  // holds every value of the 64-bit types, signed or not

// Types a VARIANT may hold by value (VT_VARIANT only by reference).
bool IsKnownBase(VARTYPE base) { return (base <= VT_DECIMAL && base != 15) || (base >= VT_I1 && base <= VT_UINT); }

HRESULT ValidateType(VARTYPE vt) {
  VARTYPE base = vt & VT_TYPEMASK;
  if ((vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY)) != 0 || !IsKnownBase(base)) return DISP_E_BADVARTYPE;
  if (vt & VT_BYREF) {
    if (base == VT_EMPTY || base == VT_NULL) return DISP_E_BADVARTYPE;
  } else if (base == VT_VARIANT) {
    return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

// The value behind a by-reference variant of a non-VARIANT type, as a
// by-value variant that still borrows its BSTR or interface.
HRESULT Deref(const VARIANT& src, VARIANT& out) {
  VARTYPE base = src.vt & VT_TYPEMASK;
  if (src.byref == nullptr) return E_INVALIDARG;
  std::memset(&out, 0, sizeof out);
  switch (base) {
    case VT_I1:
    case VT_UI1:
      out.bVal = *src.pbVal;
      break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      out.iVal = *src.piVal;
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      out.lVal = *src.plVal;
      break;
    case VT_R4:
      out.fltVal = *src.pfltVal;
      break;
    case VT_R8:
    case VT_DATE:
      out.dblVal = *src.pdblVal;
      break;
    case VT_I8:
    case VT_UI8:
    case VT_CY:
      out.llVal = *src.pllVal;
      break;
    case VT_BSTR:
      out.bstrVal = *src.pbstrVal;
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      out.punkVal = *src.ppunkVal;
      break;
    case VT_DECIMAL:
      out.decVal = *src.pdecVal;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  out.vt = base;
  return S_OK;
}

// Copies a by-value variant, taking its own BSTR copy and interface reference.
HRESULT CopyValue(VARIANT& dest, const VARIANT& src) {
  if (src.vt & VT_ARRAY && !(src.vt & VT_BYREF)) return DISP_E_BADVARTYPE;  // no SAFEARRAY here
  VARIANT tmp;
  std::memcpy(&tmp, &src, sizeof tmp);
  if (src.vt == VT_BSTR && src.bstrVal != nullptr) {
    tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src.bstrVal), SysStringByteLen(src.bstrVal));
    if (tmp.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((src.vt == VT_DISPATCH || src.vt == VT_UNKNOWN) && src.punkVal != nullptr) {
    src.punkVal->AddRef();
  }
  std::memcpy(&dest, &tmp, sizeof tmp);
  return S_OK;
}

// ---- Conversion -------------------------------------------------------

// A numeric value read from any source type.
struct Number {
  enum Kind { Integer, Real, Currency } kind = Integer;
  Int i = 0;       // Integer; Currency: the value times 10000
  double d = 0.0;  // Real
  bool bits = false;  // written as &H/&O: wraps into signed types of its width
};

double RoundHalfEven(double d) {
  double f = std::floor(d);
  double diff = d - f;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0.0)) f += 1.0;
  return f;
}

// Integer quotient of a / b (b > 0), rounded half to even.
Int DivHalfEven(Int a, Int b) {
  Int q = a / b;
  Int r = a % b;
  if (r < 0) {
    q -= 1;
    r += b;
  }
  if (2 * r > b || (2 * r == b && (q & 1) != 0)) q += 1;
  return q;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of a BSTR as ASCII, trimmed; false when it holds other characters.
bool AsciiText(BSTR s, std::string& out) {
  out.clear();
  UINT n = SysStringLen(s);
  for (UINT k = 0; k < n; ++k) {
    if (s[k] == 0 || s[k] > 0x7E) return false;
    out.push_back(static_cast<char>(s[k]));
  }
  size_t b = 0;
  size_t e = out.size();
  while (b < e && IsSpace(out[b])) ++b;
  while (e > b && IsSpace(out[e - 1])) --e;
  out = out.substr(b, e - b);
  return true;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t k = 0; k < n; ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[k]) return false;
  }
  return true;
}

// Numbers as text: optional sign, digits with an optional '.', an optional
// exponent; or &H (hexadecimal) / &O (octal) digits.
HRESULT ParseNumber(BSTR s, Number& out) {
  std::string t;
  if (!AsciiText(s, t) || t.empty()) return DISP_E_TYPEMISMATCH;
  if (t.size() > 2 && t[0] == '&' && (t[1] == 'H' || t[1] == 'h' || t[1] == 'O' || t[1] == 'o')) {
    int base = (t[1] == 'H' || t[1] == 'h') ? 16 : 8;
    uint64_t v = 0;
    auto r = std::from_chars(t.data() + 2, t.data() + t.size(), v, base);
    if (r.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return DISP_E_TYPEMISMATCH;
    out.kind = Number::Integer;
    out.i = v;
    out.bits = true;
    return S_OK;
  }
  // A negative number may also be written in parentheses or with the sign
  // after it.
  bool negative = false;
  if (t.size() > 2 && t.front() == '(' && t.back() == ')') {
    negative = true;
    t = t.substr(1, t.size() - 2);
  } else if (t.size() > 1 && (t.back() == '-' || t.back() == '+')) {
    negative = t.back() == '-';
    t.pop_back();
  } else if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  // Thousands separators between the digits of the integer part go.
  {
    std::string plain;
    bool seenPoint = false;
    for (size_t p = 0; p < t.size(); ++p) {
      char c = t[p];
      if (c == '.' || c == 'e' || c == 'E') seenPoint = true;
      bool between = p > 0 && t[p - 1] >= '0' && t[p - 1] <= '9' && p + 1 < t.size() && t[p + 1] >= '0' && t[p + 1] <= '9';
      if (c == ',' && !seenPoint && between) continue;
      plain.push_back(c);
    }
    t = plain;
  }
  if (t.empty()) return DISP_E_TYPEMISMATCH;
  size_t k = 0;
  size_t digitsStart = k;
  size_t mantissaDigits = 0;
  bool fraction = false;
  while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++mantissaDigits;
  size_t intEnd = k;
  if (k < t.size() && t[k] == '.') {
    fraction = true;
    ++k;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return DISP_E_TYPEMISMATCH;
  bool exponent = false;
  if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
    exponent = true;
    ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    size_t expDigits = 0;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++expDigits;
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
  }
  if (k != t.size()) return DISP_E_TYPEMISMATCH;
  if (!fraction && !exponent && intEnd - digitsStart <= 30) {
    Int v = 0;
    for (size_t p = digitsStart; p < intEnd; ++p) v = v * 10 + (t[p] - '0');
    out.kind = Number::Integer;
    out.i = negative ? -v : v;
    return S_OK;
  }
  // from_chars takes no leading '+'; the sign was read above.
  double d = 0.0;
  auto r = std::from_chars(t.data() + digitsStart, t.data() + t.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Tiny values underflow to zero; huge ones do not fit any type.
    bool tiny = t.find("e-") != std::string::npos || t.find("E-") != std::string::npos;
    if (!tiny) return DISP_E_OVERFLOW;
    d = 0.0;
  } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  out.kind = Number::Real;
  out.d = negative ? -d : d;
  return S_OK;
}

// Reads any numeric-capable by-value source.
HRESULT ReadNumber(const VARIANT& v, Number& n) {
  n = Number();
  switch (v.vt) {
    case VT_EMPTY: n.i = 0; return S_OK;
    case VT_I1: n.i = static_cast<signed char>(v.cVal); return S_OK;
    case VT_UI1: n.i = v.bVal; return S_OK;
    case VT_I2: n.i = v.iVal; return S_OK;
    case VT_UI2: n.i = v.uiVal; return S_OK;
    case VT_I4: n.i = v.lVal; return S_OK;
    case VT_UI4: n.i = v.ulVal; return S_OK;
    case VT_INT: n.i = v.intVal; return S_OK;
    case VT_UINT: n.i = v.uintVal; return S_OK;
    case VT_I8: n.i = v.llVal; return S_OK;
    case VT_UI8: n.i = v.ullVal; return S_OK;
    case VT_BOOL: n.i = v.boolVal != 0 ? -1 : 0; return S_OK;
    case VT_R4: n.kind = Number::Real; n.d = v.fltVal; return S_OK;
    case VT_R8: n.kind = Number::Real; n.d = v.dblVal; return S_OK;
    case VT_CY: n.kind = Number::Currency; n.i = v.cyVal.int64; return S_OK;
    case VT_DATE: n.kind = Number::Real; n.d = v.date; return S_OK;  // days since 1899-12-30
    case VT_BSTR: return ParseNumber(v.bstrVal, n);
    case VT_DECIMAL: return DISP_E_BADVARTYPE;
    default: return DISP_E_TYPEMISMATCH;  // NULL, ERROR, interfaces
  }
}

// The number as an integer of the range [lo, hi], rounding half to even.
HRESULT ToInteger(const Number& n, Int lo, Int hi, Int& out) {
  Int v;
  if (n.kind == Number::Integer) {
    v = n.i;
  } else if (n.kind == Number::Currency) {
    v = DivHalfEven(n.i, 10000);
  } else {
    if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
    double r = RoundHalfEven(n.d);
    if (r < -1.9e19 || r > 1.9e19) return DISP_E_OVERFLOW;
    v = static_cast<Int>(r);
  }
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  out = v;
  return S_OK;
}

double ToDouble(const Number& n) {
  if (n.kind == Number::Real) return n.d;
  if (n.kind == Number::Currency) return static_cast<double>(n.i) / 10000.0;
  return static_cast<double>(n.i);
}

BSTR AllocAscii(const std::string& s) {
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(s.size()));
  if (b == nullptr) return nullptr;
  for (size_t k = 0; k < s.size(); ++k) b[k] = static_cast<OLECHAR>(static_cast<unsigned char>(s[k]));
  return b;
}

std::string IntText(Int v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  std::string s;
  while (v != 0) {
    int digit = static_cast<int>(v % 10);
    s.insert(s.begin(), static_cast<char>('0' + (digit < 0 ? -digit : digit)));
    v /= 10;
  }
  if (negative) s.insert(s.begin(), '-');
  return s;
}

std::string RealText(double d, int precision) {
  if (d == 0.0) return "0";  // also -0
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
  std::string s(buf, r.ptr);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // 1E+20, INF
  return s;
}

std::string CurrencyText(Int v) {
  bool negative = v < 0;
  if (negative) v = -v;
  std::string s = IntText(v / 10000);
  int frac = static_cast<int>(v % 10000);
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d", frac);
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return negative ? "-" + s : s;
}

// Converts a by-value source whose type differs from vt. 'out' receives a
// variant that owns what it holds.
HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT& out, int depth);

// The default member (DISPID_VALUE, property get) of an interface source.
HRESULT DefaultValue(IDispatch* disp, LCID lcid, USHORT flags, VARTYPE vt, VARIANT& out, int depth) {
  if (disp == nullptr || (flags & VARIANT_NOVALUEPROP) != 0 || depth > 0) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
  if (FAILED(hr)) {
    VariantClear(&value);
    return DISP_E_TYPEMISMATCH;
  }
  // One level only: an object whose value is another object is refused.
  if ((value.vt & VT_TYPEMASK) == VT_DISPATCH || (value.vt & VT_TYPEMASK) == VT_UNKNOWN ||
      (value.vt & VT_BYREF) != 0) {
    VariantClear(&value);
    return DISP_E_TYPEMISMATCH;
  }
  if (value.vt == vt) {
    std::memcpy(&out, &value, sizeof out);  // ownership passes to out
    return S_OK;
  }
  hr = Convert(value, lcid, flags, vt, out, depth + 1);
  VariantClear(&value);
  return hr;
}

HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT& out, int depth) {
  VariantInit(&out);
  if (src.vt == VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_EMPTY)
    return DefaultValue(src.pdispVal, lcid, flags, vt, out, depth);
  if (vt == VT_NULL) {
    out.vt = VT_NULL;  // anything may become NULL
    return S_OK;
  }
  if (src.vt == VT_NULL) return DISP_E_TYPEMISMATCH;  // but NULL becomes nothing else
  if (src.vt == VT_ERROR && vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;

  Number n;
  Int v = 0;
  HRESULT hr;
  switch (vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8: {
      hr = ReadNumber(src, n);
      if (FAILED(hr)) return hr;
      Int lo = 0, hi = 0;
      switch (vt) {
        case VT_I1: lo = INT8_MIN, hi = INT8_MAX; break;
        case VT_UI1: lo = 0, hi = UINT8_MAX; break;
        case VT_I2: lo = INT16_MIN, hi = INT16_MAX; break;
        case VT_UI2: lo = 0, hi = UINT16_MAX; break;
        case VT_I4: case VT_INT: lo = INT32_MIN, hi = INT32_MAX; break;
        case VT_UI4: case VT_UINT: lo = 0, hi = UINT32_MAX; break;
        case VT_I8: lo = INT64_MIN, hi = INT64_MAX; break;
        default: lo = 0, hi = UINT64_MAX; break;
      }
      // A VT_BOOL true is -1, which OLE Automation stores in unsigned types
      // as all bits set (VT_UI1 255, VT_UI2 65535 ...).
      if (src.vt == VT_BOOL && lo == 0 && n.i == -1) n.i = hi;
      // &HFFFF is -1 as a VT_I2: hexadecimal text gives the bits of the type.
      if (n.bits && lo < 0 && n.i > hi && n.i <= 2 * hi + 1) n.i -= 2 * (hi + 1);
      hr = ToInteger(n, lo, hi, v);
      if (FAILED(hr)) return hr;
      switch (vt) {
        case VT_I1: out.cVal = static_cast<CHAR>(v); break;
        case VT_UI1: out.bVal = static_cast<BYTE>(v); break;
        case VT_I2: out.iVal = static_cast<SHORT>(v); break;
        case VT_UI2: out.uiVal = static_cast<USHORT>(v); break;
        case VT_I4: out.lVal = static_cast<LONG>(v); break;
        case VT_INT: out.intVal = static_cast<INT>(v); break;
        case VT_UI4: out.ulVal = static_cast<ULONG>(v); break;
        case VT_UINT: out.uintVal = static_cast<UINT>(v); break;
        case VT_I8: out.llVal = static_cast<LONGLONG>(v); break;
        default: out.ullVal = static_cast<ULONGLONG>(v); break;
      }
      out.vt = vt;
      return S_OK;
    }
    case VT_R4:
    case VT_R8:
    case VT_DATE: {
      // Dates as text are a matter of the locale's calendar: not converted.
      if (vt == VT_DATE && src.vt == VT_BSTR) return DISP_E_TYPEMISMATCH;
      hr = ReadNumber(src, n);
      if (FAILED(hr)) return hr;
      double d = ToDouble(n);
      if (vt == VT_R4) {
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
        out.fltVal = static_cast<FLOAT>(d);
      } else if (vt == VT_DATE) {
        // 1 January 100 to 31 December 9999.
        if (!(d >= -657434.0 && d < 2958466.0)) return DISP_E_OVERFLOW;
        out.date = d;
      } else {
        out.dblVal = d;
      }
      out.vt = vt;
      return S_OK;
    }
    case VT_CY: {
      hr = ReadNumber(src, n);
      if (FAILED(hr)) return hr;
      if (n.kind == Number::Currency) {
        v = n.i;
      } else if (n.kind == Number::Integer) {
        v = n.i * 10000;
      } else {
        if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
        double r = RoundHalfEven(n.d * 10000.0);
        if (r < -9.3e18 || r > 9.3e18) return DISP_E_OVERFLOW;
        v = static_cast<Int>(r);
      }
      if (v < INT64_MIN || v > INT64_MAX) return DISP_E_OVERFLOW;
      out.cyVal.int64 = static_cast<LONGLONG>(v);
      out.vt = VT_CY;
      return S_OK;
    }
    case VT_BOOL: {
      if (src.vt == VT_BSTR) {
        std::string t;
        // The words are taken as they stand, without surrounding blanks.
        bool whole = AsciiText(src.bstrVal, t) && t.size() == SysStringLen(src.bstrVal);
        if (whole && (EqualsNoCase(t, "true") || EqualsNoCase(t, "#true#"))) {
          out.boolVal = VARIANT_TRUE;
          out.vt = VT_BOOL;
          return S_OK;
        }
        if (whole && (EqualsNoCase(t, "false") || EqualsNoCase(t, "#false#"))) {
          out.boolVal = VARIANT_FALSE;
          out.vt = VT_BOOL;
          return S_OK;
        }
      }
      hr = ReadNumber(src, n);
      if (FAILED(hr)) return hr;
      bool truth = n.kind == Number::Real ? n.d != 0.0 : n.i != 0;
      out.boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
      out.vt = VT_BOOL;
      return S_OK;
    }
    case VT_BSTR: {
      std::string text;
      if (src.vt == VT_EMPTY) {
        text.clear();
      } else if (src.vt == VT_DATE) {
        return DISP_E_TYPEMISMATCH;  // see VT_DATE above
      } else if (src.vt == VT_BOOL) {
        bool alpha = (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0;
        text = src.boolVal != 0 ? (alpha ? "True" : "-1") : (alpha ? "False" : "0");
      } else {
        hr = ReadNumber(src, n);
        if (FAILED(hr)) return hr;
        if (n.kind == Number::Integer) {
          text = IntText(n.i);
        } else if (n.kind == Number::Currency) {
          text = CurrencyText(n.i);
        } else {
          text = RealText(n.d, src.vt == VT_R4 ? 7 : 15);
        }
      }
      out.bstrVal = AllocAscii(text);
      if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
      out.vt = VT_BSTR;
      return S_OK;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      if (src.vt != VT_DISPATCH && src.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
      if (src.punkVal == nullptr) {
        out.punkVal = nullptr;
        out.vt = vt;
        return S_OK;
      }
      void* p = nullptr;
      hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (FAILED(hr) || p == nullptr) return E_NOINTERFACE;
      out.punkVal = static_cast<IUnknown*>(p);
      out.vt = vt;
      return S_OK;
    }
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;  // only VT_ERROR itself, copied above
    default:
      return DISP_E_BADVARTYPE;  // VT_DECIMAL and types no VARIANT holds
  }
}

}  // namespace

extern "C" {

void STDAPICALLTYPE VariantInit(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

HRESULT STDAPICALLTYPE VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  HRESULT hr = ValidateType(pvarg->vt);
  if (FAILED(hr)) return hr;
  if (!(pvarg->vt & VT_BYREF)) {
    if (pvarg->vt & VT_ARRAY) return DISP_E_BADVARTYPE;  // cannot free a SAFEARRAY here
    if (pvarg->vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if ((pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) && pvarg->punkVal != nullptr) {
      pvarg->punkVal->Release();
    }
  }
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

HRESULT STDAPICALLTYPE VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  HRESULT hr = ValidateType(pvargSrc->vt);
  if (FAILED(hr)) return hr;
  // Copy before clearing: the source may be owned by the destination (a
  // by-reference variant pointing into what the destination holds).
  VARIANT tmp;
  hr = CopyValue(tmp, *pvargSrc);
  if (FAILED(hr)) return hr;
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  std::memcpy(pvargDest, &tmp, sizeof tmp);
  return S_OK;
}

HRESULT STDAPICALLTYPE VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (pvarDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  HRESULT hr = ValidateType(pvargSrc->vt);
  if (FAILED(hr)) return hr;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  if (pvargSrc->vt & VT_ARRAY) return DISP_E_BADVARTYPE;
  VARIANT value;  // borrows
  if ((pvargSrc->vt & VT_TYPEMASK) == VT_VARIANT) {
    const VARIANT* inner = pvargSrc->pvarVal;
    if (inner == nullptr || (inner->vt & VT_BYREF)) return E_INVALIDARG;
    hr = ValidateType(inner->vt);
    if (FAILED(hr)) return hr;
    std::memcpy(&value, inner, sizeof value);
  } else {
    hr = Deref(*pvargSrc, value);
    if (FAILED(hr)) return hr;
  }
  VARIANT tmp;
  hr = CopyValue(tmp, value);
  if (FAILED(hr)) return hr;
  // Clearing a by-reference destination frees nothing, so this is safe even
  // when pvarDest is pvargSrc.
  hr = VariantClear(pvarDest);
  if (FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  std::memcpy(pvarDest, &tmp, sizeof tmp);
  return S_OK;
}

HRESULT STDAPICALLTYPE VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                           VARTYPE vt) {
  if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
  HRESULT hr = ValidateType(pvarSrc->vt);
  if (FAILED(hr)) return hr;
  // A by-reference, VARIANT or record target is a type, just not one that
  // a value converts to.
  if ((vt & VT_BYREF) != 0 || vt == VT_VARIANT || vt == VT_RECORD) return DISP_E_TYPEMISMATCH;
  if ((vt & ~VT_TYPEMASK) != 0 || !IsKnownBase(vt)) return DISP_E_BADVARTYPE;
  if (pvarSrc->vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
  if ((pvarSrc->vt & VT_BYREF) != 0 && pvarSrc->byref == nullptr) return DISP_E_TYPEMISMATCH;

  // A by-reference source converts as the value it points at.
  VARIANT value;  // borrows from the source
  if (pvarSrc->vt & VT_BYREF) {
    if ((pvarSrc->vt & VT_TYPEMASK) == VT_VARIANT) {
      const VARIANT* inner = pvarSrc->pvarVal;
      if (inner == nullptr || (inner->vt & VT_BYREF)) return E_INVALIDARG;
      hr = ValidateType(inner->vt);
      if (FAILED(hr)) return hr;
      if (inner->vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
      std::memcpy(&value, inner, sizeof value);
    } else {
      hr = Deref(*pvarSrc, value);
      if (FAILED(hr)) return hr;
    }
  } else {
    std::memcpy(&value, pvarSrc, sizeof value);
  }

  VARIANT result;
  // The conversions work on std::string: a failed allocation there is an
  // out-of-memory result, not an exception out of the call.
  try {
    if (value.vt == vt) {
      hr = CopyValue(result, value);
    } else {
      hr = Convert(value, lcid, wFlags, vt, result, 0);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return hr;
  // Only now is the destination given up: on failure it stays as it was, and
  // when it is the source the result no longer depends on it.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  std::memcpy(pvargDest, &result, sizeof result);
  return S_OK;
}

HRESULT STDAPICALLTYPE VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

HRESULT STDAPICALLTYPE DispGetParam(DISPPARAMS* pdispparams, UINT position, VARTYPE vtTarg, VARIANT* pvarResult,
                                    UINT* puArgErr) {
  if (pdispparams == nullptr || pvarResult == nullptr) return E_INVALIDARG;
  if (pdispparams->cNamedArgs > pdispparams->cArgs) return E_INVALIDARG;
  if (position >= pdispparams->cArgs - pdispparams->cNamedArgs) return DISP_E_PARAMNOTFOUND;
  if (pdispparams->rgvarg == nullptr) return E_INVALIDARG;
  UINT index = pdispparams->cArgs - 1 - position;  // arguments are stored last first
  HRESULT hr = VariantChangeType(pvarResult, &pdispparams->rgvarg[index], 0, vtTarg);
  if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) && puArgErr != nullptr) *puArgErr = index;
  return hr;
}

}  // extern "C"
