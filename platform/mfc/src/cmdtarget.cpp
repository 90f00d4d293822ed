// CCmdTarget: reference counting, QueryInterface by interface map and the
// IDispatch implementation driven by the dispatch map.
//
// Re-entrancy: the method a call reaches may release the object's last
// reference (a callee of the method may do so). Invoke therefore keeps
// everything it needs after the call (the entry, the converted arguments,
// the result) in locals and the constant map, and never touches the object
// once the method has returned.
#include "mfclite/cmdtarget.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "internal.h"
#include "mfclite/exceptions.h"

namespace {

bool SameGuid(const void* a, const GUID& b) { return std::memcmp(a, &b, sizeof(GUID)) == 0; }

// The VTS code's signature letter ('?' for a code the dispatch layer does
// not pass to methods).
char ParamLetter(BYTE vts) {
  switch (vts) {
    case VT_I4:
    case VT_BOOL:
      return 'I';
    case VT_BSTRA:
      return 'S';
    case VT_DISPATCH:
      return 'D';
    case VT_I4 | VT_MFCBYREF:
      return 'P';
    case VT_BSTR | VT_MFCBYREF:
      return 'B';
    default:
      return '?';
  }
}

char ResultLetter(VARTYPE vt) {
  switch (vt) {
    case VT_I4:
      return 'I';
    case VT_BSTR:
      return 'W';
    case VT_EMPTY:
      return 'V';
    default:
      return '?';
  }
}

// ASCII case folding: the table's names are ASCII; other characters must
// match exactly.
bool NameMatches(LPCSTR lpszName, const OLECHAR* pwsz) {
  if (pwsz == nullptr) return false;
  size_t i = 0;
  for (; lpszName[i] != '\0'; ++i) {
    unsigned a = static_cast<unsigned char>(lpszName[i]);
    unsigned b = static_cast<unsigned>(pwsz[i]);
    if (b == 0) return false;
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    if (a != b) return false;
  }
  return pwsz[i] == 0;
}

// One argument held for the length of a call: the converted variant (which
// owns what conversion made) and the narrow text of a string argument.
struct HeldArg {
  VARIANT var;
  std::string text;
  HeldArg() { VariantInit(&var); }
  ~HeldArg() { VariantClear(&var); }
  HeldArg(const HeldArg&) = delete;
  HeldArg& operator=(const HeldArg&) = delete;
};

// The value types a caller's argument may hold on its way to
// VariantChangeType: the OLE Automation scalars, strings and interfaces.
bool IsAutomationScalar(VARTYPE base) {
  switch (base) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_DECIMAL: case VT_UNKNOWN: case VT_I1:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// The sign byte of a negative DECIMAL (DECIMAL_NEG); 0 is the only other.
constexpr BYTE kDecimalNegative = 0x80;

// A double that rounds (half to even) into a LONG; false for NaN and the
// infinities too.
bool FitsLong(double d) { return d >= -2147483648.5 && d < 2147483647.5; }

// Checks a caller's by-value argument before it goes to VariantChangeType,
// which on some systems reads through a NULL reference, follows nested
// references, takes a DECIMAL with a scale above 28 or turns a NaN into
// 2147483647. `wire` is the type it is converted to. S_OK, or the failure to
// report for the argument: DISP_E_TYPEMISMATCH for a value no conversion
// can take, DISP_E_OVERFLOW for a number that no LONG holds.
HRESULT CheckArg(const VARIANT* pSrc, VARTYPE wire) {
  // One level of VT_VARIANT|VT_BYREF stands for the variant it points at,
  // which must hold a value itself.
  if (V_VT(pSrc) == (VT_VARIANT | VT_BYREF)) {
    pSrc = V_VARIANTREF(pSrc);
    if (pSrc == nullptr || (V_VT(pSrc) & VT_BYREF) != 0) return DISP_E_TYPEMISMATCH;
  }
  const VARTYPE vt = V_VT(pSrc);
  const VARTYPE base = static_cast<VARTYPE>(vt & VT_TYPEMASK);
  const bool byRef = (vt & VT_BYREF) != 0;
  // No arrays, vectors or flags beyond a reference; no reference to nothing.
  if ((vt & ~(VT_TYPEMASK | VT_BYREF)) != 0 || !IsAutomationScalar(base)) return DISP_E_TYPEMISMATCH;
  if (byRef && (base == VT_EMPTY || base == VT_NULL || V_BYREF(pSrc) == nullptr)) return DISP_E_TYPEMISMATCH;

  if (base == VT_DECIMAL) {
    const DECIMAL& d = byRef ? *V_DECIMALREF(pSrc) : V_DECIMAL(pSrc);
    if (d.scale > 28 || (d.sign != 0 && d.sign != kDecimalNegative)) return DISP_E_TYPEMISMATCH;
    return S_OK;
  }
  if (base == VT_R4 || base == VT_R8 || base == VT_DATE) {
    const double d = base == VT_R4 ? (byRef ? *V_R4REF(pSrc) : V_R4(pSrc))
                     : base == VT_R8 ? (byRef ? *V_R8REF(pSrc) : V_R8(pSrc))
                                     : (byRef ? *V_DATEREF(pSrc) : V_DATE(pSrc));
    if (wire == VT_I4 && !FitsLong(d)) return DISP_E_OVERFLOW;
    if (wire == VT_BOOL && !std::isfinite(d)) return DISP_E_TYPEMISMATCH;  // neither true nor false
    return S_OK;
  }
  // Unsigned and 64-bit integers beyond a LONG overflow on every system.
  if (wire == VT_I4) {
    switch (base) {
      case VT_UI4:
      case VT_UINT: {
        const ULONG u = base == VT_UI4 ? (byRef ? *V_UI4REF(pSrc) : V_UI4(pSrc))
                                       : (byRef ? *V_UINTREF(pSrc) : V_UINT(pSrc));
        if (u > 0x7FFFFFFFu) return DISP_E_OVERFLOW;
        break;
      }
      case VT_I8: {
        const LONGLONG v = byRef ? *V_I8REF(pSrc) : V_I8(pSrc);
        if (v < -2147483647LL - 1 || v > 2147483647LL) return DISP_E_OVERFLOW;
        break;
      }
      case VT_UI8: {
        const ULONGLONG v = byRef ? *V_UI8REF(pSrc) : V_UI8(pSrc);
        if (v > 2147483647ULL) return DISP_E_OVERFLOW;
        break;
      }
      default:
        break;
    }
  }
  return S_OK;
}

// Converts one caller's variant to the form that vts asks for. S_OK, or the
// failure to report for the argument.
HRESULT ConvertArg(BYTE vts, VARIANT* pSrc, HeldArg* pHeld, AFX_DISPARG* pOut) {
  std::memset(pOut, 0, sizeof *pOut);
  if (vts & VT_MFCBYREF) {
    VARTYPE want = static_cast<VARTYPE>(vts & ~VT_MFCBYREF);
    VARIANT* p = pSrc;
    // A variant by reference stands for the variant it points at, whose
    // value the method then changes in place.
    if (V_VT(p) == (VT_VARIANT | VT_BYREF)) {
      VARIANT* inner = V_VARIANTREF(p);
      if (inner == nullptr || V_VT(inner) != want) return DISP_E_TYPEMISMATCH;
      if (want == VT_I4) pOut->plVal = &V_I4(inner);
      else pOut->pbstrVal = &V_BSTR(inner);
      return S_OK;
    }
    if (V_VT(p) != (want | VT_BYREF)) return DISP_E_TYPEMISMATCH;
    // A NULL reference would only crash the method.
    if (want == VT_I4) {
      if (V_I4REF(p) == nullptr) return DISP_E_TYPEMISMATCH;
      pOut->plVal = V_I4REF(p);
    } else {
      if (V_BSTRREF(p) == nullptr) return DISP_E_TYPEMISMATCH;
      pOut->pbstrVal = V_BSTRREF(p);
    }
    return S_OK;
  }
  // A narrow string travels as a BSTR.
  VARTYPE wire = vts == VT_BSTRA ? static_cast<VARTYPE>(VT_BSTR) : static_cast<VARTYPE>(vts);
  VARIANT* pVal = pSrc;
  if (V_VT(pSrc) != wire) {
    if (HRESULT bad = CheckArg(pSrc, wire); FAILED(bad)) return bad;
    HRESULT hr = VariantChangeType(&pHeld->var, pSrc, 0, wire);
    if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    pVal = &pHeld->var;
  }
  switch (vts) {
    case VT_I4:
      pOut->lVal = V_I4(pVal);
      break;
    case VT_BOOL:
      pOut->lVal = V_BOOL(pVal) != 0 ? TRUE : FALSE;
      break;
    case VT_BSTRA:
      pHeld->text = mfclite_detail::Narrow(V_BSTR(pVal), static_cast<int>(SysStringLen(V_BSTR(pVal))));
      pOut->pszVal = pHeld->text.c_str();
      break;
    case VT_DISPATCH:
      pOut->pdispVal = V_DISPATCH(pVal);
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

void FillExcepInfo(EXCEPINFO* pExcepInfo, WORD wCode, SCODE sc, LPCSTR lpszDescription, LPCSTR lpszSource) {
  if (pExcepInfo == nullptr) return;
  std::memset(pExcepInfo, 0, sizeof *pExcepInfo);
  pExcepInfo->wCode = wCode;
  pExcepInfo->scode = wCode != 0 ? S_OK : sc;
  if (lpszDescription != nullptr && *lpszDescription != '\0')
    pExcepInfo->bstrDescription = mfclite_detail::AllocBstr(lpszDescription, -1);
  if (lpszSource != nullptr && *lpszSource != '\0') pExcepInfo->bstrSource = mfclite_detail::AllocBstr(lpszSource, -1);
}

// The vtable of XDispatch, to recognise this library's IDispatch parts.
const void* DispatchVtable() {
  static CCmdTarget::XDispatch probe(nullptr);
  return *reinterpret_cast<const void* const*>(static_cast<IDispatch*>(&probe));
}

}  // namespace

BOOL AfxDispEntryIsConsistent(const AFX_DISPMAP_ENTRY* pEntry) {
  if (pEntry == nullptr || pEntry->lpszParams == nullptr || pEntry->lpszSignature == nullptr) return FALSE;
  const char* sig = pEntry->lpszSignature;
  size_t i = 0;
  for (; pEntry->lpszParams[i] != '\0'; ++i) {
    char want = ParamLetter(static_cast<BYTE>(pEntry->lpszParams[i]));
    if (want == '?' || sig[i] != want) return FALSE;
  }
  return sig[i] == ':' && sig[i + 1] == ResultLetter(pEntry->vt) && sig[i + 1] != '?' ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// CCmdTarget

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_DISPMAP* CCmdTarget::GetThisDispatchMap() {
  static const AFX_DISPMAP_ENTRY entries[] = {{nullptr, DISPID_UNKNOWN, nullptr, VT_EMPTY, nullptr, nullptr}};
  static const AFX_DISPMAP map = {nullptr, &entries[0]};
  return &map;
}
const AFX_DISPMAP* CCmdTarget::GetDispatchMap() const { return GetThisDispatchMap(); }

const AFX_INTERFACEMAP* CCmdTarget::GetThisInterfaceMap() {
  static const AFX_INTERFACEMAP_ENTRY entries[] = {{nullptr, nullptr}};
  static const AFX_INTERFACEMAP map = {nullptr, &entries[0]};
  return &map;
}
const AFX_INTERFACEMAP* CCmdTarget::GetInterfaceMap() const { return GetThisInterfaceMap(); }

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

CCmdTarget::CCmdTarget() : m_xDispatch(this), m_dwRef(1), m_bAutomation(FALSE) {}

CCmdTarget::~CCmdTarget() = default;

void CCmdTarget::EnableAutomation() { m_bAutomation = TRUE; }

LPDISPATCH CCmdTarget::GetIDispatch(BOOL bAddRef) {
  if (!m_bAutomation) return nullptr;
  if (bAddRef) ExternalAddRef();
  return &m_xDispatch;
}

CCmdTarget* CCmdTarget::FromIDispatch(LPDISPATCH lpDispatch) {
  if (lpDispatch == nullptr) return nullptr;
  // A foreign IDispatch has no C++ type information to ask, so compare the
  // vtable instead of casting dynamically.
  if (*reinterpret_cast<const void* const*>(lpDispatch) != DispatchVtable()) return nullptr;
  return static_cast<XDispatch*>(lpDispatch)->m_pThis;
}

DWORD CCmdTarget::InternalAddRef() { return static_cast<DWORD>(++m_dwRef); }

DWORD CCmdTarget::InternalRelease() {
  LONG n = m_dwRef.load();
  do {
    if (n <= 0) return 0;
  } while (!m_dwRef.compare_exchange_weak(n, n - 1));
  if (n - 1 == 0) {
    OnFinalRelease();  // may delete this
    return 0;
  }
  return static_cast<DWORD>(n - 1);
}

DWORD CCmdTarget::InternalQueryInterface(const void* iid, LPVOID* ppvObj) {
  if (ppvObj == nullptr) return static_cast<DWORD>(E_POINTER);
  *ppvObj = nullptr;
  if (iid == nullptr) return static_cast<DWORD>(E_INVALIDARG);
  IUnknown* part = nullptr;
  if (SameGuid(iid, IID_IUnknown)) {
    part = &m_xDispatch;
  } else if (SameGuid(iid, IID_IDispatch)) {
    if (m_bAutomation) part = &m_xDispatch;
  } else {
    for (const AFX_INTERFACEMAP* map = GetInterfaceMap(); map != nullptr && part == nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
      for (const AFX_INTERFACEMAP_ENTRY* e = map->pEntry; e->piid != nullptr; ++e) {
        if (SameGuid(iid, *e->piid)) {
          part = e->pfnGetPart(this);
          break;
        }
      }
    }
  }
  if (part == nullptr) return static_cast<DWORD>(E_NOINTERFACE);
  InternalAddRef();
  *ppvObj = part;
  return static_cast<DWORD>(S_OK);
}

DWORD CCmdTarget::ExternalAddRef() { return InternalAddRef(); }
DWORD CCmdTarget::ExternalRelease() { return InternalRelease(); }
DWORD CCmdTarget::ExternalQueryInterface(const void* iid, LPVOID* ppvObj) { return InternalQueryInterface(iid, ppvObj); }

void CCmdTarget::OnFinalRelease() { delete this; }

DISPID CCmdTarget::FindDispID(LPCSTR lpszName) const {
  if (lpszName == nullptr) return DISPID_UNKNOWN;
  // Compare through the wide form so both lookups share one matcher.
  BSTR wide = mfclite_detail::AllocBstr(lpszName, -1);
  DISPID found = DISPID_UNKNOWN;
  LONG level = 0;
  for (const AFX_DISPMAP* map = GetDispatchMap(); map != nullptr && found == DISPID_UNKNOWN;
       map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr, ++level) {
    LONG index = 0;
    for (const AFX_DISPMAP_ENTRY* e = map->lpEntries; e->lpszName != nullptr; ++e, ++index) {
      if (NameMatches(e->lpszName, wide)) {
        found = e->lDispID != DISPID_UNKNOWN ? e->lDispID : static_cast<DISPID>((level << 16) | (index + 1));
        break;
      }
    }
  }
  SysFreeString(wide);
  return found;
}

const AFX_DISPMAP_ENTRY* CCmdTarget::FindDispEntry(DISPID dispid) const {
  LONG level = 0;
  for (const AFX_DISPMAP* map = GetDispatchMap(); map != nullptr;
       map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr, ++level) {
    LONG index = 0;
    for (const AFX_DISPMAP_ENTRY* e = map->lpEntries; e->lpszName != nullptr; ++e, ++index) {
      DISPID id = e->lDispID != DISPID_UNKNOWN ? e->lDispID : static_cast<DISPID>((level << 16) | (index + 1));
      if (id == dispid) return e;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// XDispatch

STDMETHODIMP CCmdTarget::XDispatch::QueryInterface(REFIID riid, void** ppvObject) {
  return static_cast<HRESULT>(m_pThis->ExternalQueryInterface(&riid, ppvObject));
}

STDMETHODIMP_(ULONG) CCmdTarget::XDispatch::AddRef() { return m_pThis->ExternalAddRef(); }

STDMETHODIMP_(ULONG) CCmdTarget::XDispatch::Release() { return m_pThis->ExternalRelease(); }

STDMETHODIMP CCmdTarget::XDispatch::GetTypeInfoCount(UINT* pctinfo) {
  if (pctinfo == nullptr) return E_POINTER;
  *pctinfo = 0;  // no type library
  return S_OK;
}

STDMETHODIMP CCmdTarget::XDispatch::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo == nullptr) return E_POINTER;
  *ppTInfo = nullptr;
  return DISP_E_BADINDEX;
}

STDMETHODIMP CCmdTarget::XDispatch::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                                    DISPID* rgDispId) {
  if (!SameGuid(&riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (rgszNames == nullptr || rgDispId == nullptr || cNames == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  rgDispId[0] = DISPID_UNKNOWN;
  LONG level = 0;
  for (const AFX_DISPMAP* map = m_pThis->GetDispatchMap(); map != nullptr && rgDispId[0] == DISPID_UNKNOWN;
       map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr, ++level) {
    LONG index = 0;
    for (const AFX_DISPMAP_ENTRY* e = map->lpEntries; e->lpszName != nullptr; ++e, ++index) {
      if (NameMatches(e->lpszName, rgszNames[0])) {
        rgDispId[0] = e->lDispID != DISPID_UNKNOWN ? e->lDispID : static_cast<DISPID>((level << 16) | (index + 1));
        break;
      }
    }
  }
  if (rgDispId[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  // Methods have no named parameters: every further name is unknown.
  for (UINT i = 1; i < cNames; ++i) {
    rgDispId[i] = DISPID_UNKNOWN;
    hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

STDMETHODIMP CCmdTarget::XDispatch::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags,
                                             DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                             UINT* puArgErr) {
  if (!SameGuid(&riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  const AFX_DISPMAP_ENTRY* entry = m_pThis->FindDispEntry(dispIdMember);
  if (entry == nullptr) return DISP_E_MEMBERNOTFOUND;
  // Every entry is a method; a property get of it calls it too.
  if ((wFlags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) return DISP_E_MEMBERNOTFOUND;
  if (pDispParams == nullptr) return E_INVALIDARG;
  if (pDispParams->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  UINT nParams = static_cast<UINT>(std::strlen(entry->lpszParams));
  if (pDispParams->cArgs != nParams) return DISP_E_BADPARAMCOUNT;
  if (nParams != 0 && pDispParams->rgvarg == nullptr) return E_INVALIDARG;
  if (!AfxDispEntryIsConsistent(entry)) return E_UNEXPECTED;

  std::vector<HeldArg> held;
  std::vector<AFX_DISPARG> args;
  // No memory for the arguments: refused before the method runs, and
  // nothing thrown across the interface.
  try {
    std::vector<HeldArg>(nParams).swap(held);
    args.resize(nParams + 1);
    for (UINT i = 0; i < nParams; ++i) {
      // rgvarg holds the last argument first.
      UINT slot = nParams - 1 - i;
      HRESULT hr =
          ConvertArg(static_cast<BYTE>(entry->lpszParams[i]), &pDispParams->rgvarg[slot], &held[i], &args[i]);
      if (FAILED(hr)) {
        if (puArgErr != nullptr) *puArgErr = slot;
        return hr;
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }

  AFX_DISPRESULT result = {0, nullptr};
  HRESULT hr = S_OK;
  CCmdTarget* target = m_pThis;
  // From here on the object may be gone: only locals and the map are used.
  try {
    entry->pfnCall(target, args.data(), &result);
  } catch (COleDispatchException* e) {
    FillExcepInfo(pExcepInfo, e->m_wCode, e->m_scError, e->m_strDescription, e->m_strSource);
    e->Delete();
    hr = DISP_E_EXCEPTION;
  } catch (COleException* e) {
    FillExcepInfo(pExcepInfo, 0, e->m_sc, nullptr, nullptr);
    e->Delete();
    hr = DISP_E_EXCEPTION;
  } catch (CException* e) {
    FillExcepInfo(pExcepInfo, 0, E_UNEXPECTED, nullptr, nullptr);
    e->Delete();
    hr = DISP_E_EXCEPTION;
  } catch (...) {
    FillExcepInfo(pExcepInfo, 0, E_UNEXPECTED, nullptr, nullptr);
    hr = DISP_E_EXCEPTION;
  }
  if (FAILED(hr)) return hr;

  if (pVarResult != nullptr) {
    VariantInit(pVarResult);
    if (entry->vt == VT_I4) {
      V_VT(pVarResult) = VT_I4;
      V_I4(pVarResult) = result.lVal;
    } else if (entry->vt == VT_BSTR) {
      V_VT(pVarResult) = VT_BSTR;
      V_BSTR(pVarResult) = result.bstrVal;  // passes to the caller
      result.bstrVal = nullptr;
    }
  }
  // A string result nobody asked for is freed here.
  SysFreeString(result.bstrVal);
  return S_OK;
}
