// COleDispatchDriver: building DISPPARAMS from a VTS string and calling
// IDispatch::Invoke.
#include "mfclite/dispdriver.h"

#include <cstring>
#include <memory>
#include <vector>

#include "internal.h"

// Wraps one IDispatch pointer and makes late-bound calls through it. InvokeHelper packs its
// variable arguments into a va_list for InvokeHelperV, which reads pbParamInfo one byte per
// argument, fills the DISPPARAMS, calls Invoke and converts the result to vtRet. Failures leave as
// thrown exception pointers, with EXCEPINFO details when the callee supplied them. The pointer and
// its auto-release flag are shared state: the flag decides whether ReleaseDispatch, also run by
// the destructor and by AttachDispatch, gives up a reference.
COleDispatchDriver::COleDispatchDriver() : m_lpDispatch(nullptr), m_bAutoRelease(TRUE) {}

COleDispatchDriver::COleDispatchDriver(LPDISPATCH lpDispatch, BOOL bAutoRelease)
    : m_lpDispatch(lpDispatch), m_bAutoRelease(bAutoRelease) {}

COleDispatchDriver::~COleDispatchDriver() { ReleaseDispatch(); }

void COleDispatchDriver::AttachDispatch(LPDISPATCH lpDispatch, BOOL bAutoRelease) {
  // Must come before the assignments below, because it reads the flag that belongs to the old
  // pointer.
  ReleaseDispatch();
  m_lpDispatch = lpDispatch;
  m_bAutoRelease = bAutoRelease;
}

// Hands the pointer over without calling Release, so a reference this object held becomes the
// caller's to release.
LPDISPATCH COleDispatchDriver::DetachDispatch() {
  LPDISPATCH p = m_lpDispatch;
  m_lpDispatch = nullptr;
  return p;
}

void COleDispatchDriver::ReleaseDispatch() {
  LPDISPATCH p = m_lpDispatch;
  // Cleared before Release, so code that re-enters this object during the call finds no pointer to
  // release a second time.
  m_lpDispatch = nullptr;
  if (p != nullptr && m_bAutoRelease) p->Release();
}

void COleDispatchDriver::InvokeHelper(DISPID dwDispID, WORD wFlags, VARTYPE vtRet, void* pvRet,
                                      const BYTE* pbParamInfo, ...) {
  va_list args;
  va_start(args, pbParamInfo);
  // va_end must run even when the call throws.
  struct End {
    va_list& a;
    ~End() { va_end(a); }
  } end{args};
  InvokeHelperV(dwDispID, wFlags, vtRet, pvRet, pbParamInfo, args);
}

namespace {

// The argument variants of one call; frees the temporary BSTRs it made.
struct ArgList {
  std::vector<VARIANT> vars;
  // Runs parallel to vars: owned[i] is true only for a BSTR allocated here for a VT_BSTRA
  // argument. The other slots borrow the caller's data and must not be cleared.
  std::vector<bool> owned;
  ~ArgList() {
    for (size_t i = 0; i < vars.size(); ++i) {
      if (owned[i]) VariantClear(&vars[i]);
    }
  }
};

[[noreturn]] void ThrowFromExcepInfo(EXCEPINFO* pInfo) {
  // A callee may postpone filling in the structure, so this has to run before any field is read.
  if (pInfo->pfnDeferredFillIn != nullptr) pInfo->pfnDeferredFillIn(pInfo);
  // The callee's strings are freed however this ends, a failed allocation
  // while copying them included.
  struct FreeStrings {
    EXCEPINFO* p;
    ~FreeStrings() {
      SysFreeString(p->bstrSource);
      SysFreeString(p->bstrDescription);
      SysFreeString(p->bstrHelpFile);
    }
  } freeStrings{pInfo};
  std::string desc = mfclite_detail::Narrow(pInfo->bstrDescription, -1);
  // Held by a unique_ptr until the throw, since the string copies below can fail and would
  // otherwise leak the exception.
  std::unique_ptr<COleDispatchException> e(
      new COleDispatchException(desc.c_str(), pInfo->dwHelpContext, pInfo->wCode));
  // A callee reports either wCode or scode. With wCode 0 the scode replaces the default set by the
  // constructor; with wCode 1001 the field stays S_OK.
  e->m_scError = pInfo->wCode != 0 ? S_OK : pInfo->scode;
  e->m_strSource = mfclite_detail::Narrow(pInfo->bstrSource, -1).c_str();
  e->m_strHelpFile = mfclite_detail::Narrow(pInfo->bstrHelpFile, -1).c_str();
  throw e.release();
}

}  // namespace

void COleDispatchDriver::InvokeHelperV(DISPID dwDispID, WORD wFlags, VARTYPE vtRet, void* pvRet,
                                       const BYTE* pbParamInfo, va_list argList) {
  if (m_lpDispatch == nullptr) AfxThrowOleException(E_UNEXPECTED);
  // A result type that cannot be stored is refused before anything is called.
  switch (vtRet) {
    case VT_EMPTY:
    case VT_I2:
    case VT_I4:
    case VT_R8:
    case VT_BOOL:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_VARIANT:
      break;
    default:
      AfxThrowOleException(E_INVALIDARG);
  }
  // A VTS string ends at its zero byte, so strlen gives the argument count; a null pointer means
  // no arguments.
  size_t n = pbParamInfo != nullptr ? std::strlen(reinterpret_cast<const char*>(pbParamInfo)) : 0;

  ArgList list;
  list.vars.resize(n);
  // Set for all slots before the loop, so a throw halfway through still leaves the destructor with
  // a valid flag for each variant.
  list.owned.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    // The first argument goes last.
    VARIANT* v = &list.vars[n - 1 - i];
    VariantInit(v);
    switch (pbParamInfo[i]) {
      case VT_I2:
        V_VT(v) = VT_I2;
        // A short is promoted to int when passed through an ellipsis, so it must be fetched as
        // int.
        V_I2(v) = static_cast<SHORT>(va_arg(argList, int));
        break;
      case VT_I4:
        V_VT(v) = VT_I4;
        V_I4(v) = va_arg(argList, LONG);
        break;
      case VT_R8:
        V_VT(v) = VT_R8;
        V_R8(v) = va_arg(argList, double);
        break;
      case VT_BOOL:
        V_VT(v) = VT_BOOL;
        V_BOOL(v) = va_arg(argList, BOOL) ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      case VT_BSTR:
        // A BSTR of the caller's, passed as it is.
        V_VT(v) = VT_BSTR;
        V_BSTR(v) = va_arg(argList, BSTR);
        break;
      case VT_BSTRA: {
        LPCSTR psz = va_arg(argList, LPCSTR);
        V_VT(v) = VT_BSTR;
        V_BSTR(v) = mfclite_detail::AllocBstr(psz, -1);
        // Marked before the check below. A null psz is passed on as a null BSTR; only a null
        // result from a non-null psz counts as a failed allocation.
        list.owned[n - 1 - i] = true;
        if (psz != nullptr && V_BSTR(v) == nullptr) AfxThrowOleException(E_OUTOFMEMORY);
        break;
      }
      case VT_DISPATCH:
        V_VT(v) = VT_DISPATCH;
        V_DISPATCH(v) = va_arg(argList, LPDISPATCH);
        break;
      case VT_VARIANT: {
        // Passed as it is: the caller keeps ownership.
        const VARIANT* src = va_arg(argList, const VARIANT*);
        if (src == nullptr) AfxThrowOleException(E_INVALIDARG);
        *v = *src;
        break;
      }
      case VT_I4 | VT_MFCBYREF:
        // The VTS byte carries its own by-reference marker, translated here to VT_BYREF. The
        // callee writes straight into the caller's variable.
        V_VT(v) = VT_I4 | VT_BYREF;
        V_I4REF(v) = va_arg(argList, LONG*);
        break;
      case VT_BSTR | VT_MFCBYREF:
        V_VT(v) = VT_BSTR | VT_BYREF;
        V_BSTRREF(v) = va_arg(argList, BSTR*);
        break;
      default:
        // The size of the next argument is unknown: nothing can be passed.
        AfxThrowOleException(E_INVALIDARG);
    }
  }

  DISPPARAMS params = {};
  params.cArgs = static_cast<UINT>(n);
  params.rgvarg = n != 0 ? list.vars.data() : nullptr;
  DISPID dispidPut = DISPID_PROPERTYPUT;
  // A property put must name its new value. The name applies to rgvarg[0], which the reversed
  // order makes the last argument: for (index, value), slot 0 holds value and slot 1 index.
  if (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    params.cNamedArgs = 1;
    params.rgdispidNamedArgs = &dispidPut;
  }

  VARIANT result;
  VariantInit(&result);
  EXCEPINFO info;
  std::memset(&info, 0, sizeof info);
  UINT argErr = 0;
  HRESULT hr = m_lpDispatch->Invoke(dwDispID, IID_NULL, LOCALE_USER_DEFAULT, wFlags, &params,
                                    vtRet != VT_EMPTY ? &result : nullptr, &info, &argErr);
  if (FAILED(hr)) {
    VariantClear(&result);
    if (hr == DISP_E_EXCEPTION) ThrowFromExcepInfo(&info);
    AfxThrowOleException(hr);
  }
  if (vtRet == VT_EMPTY || pvRet == nullptr) {
    VariantClear(&result);
    return;
  }
  // Converts in place when the callee chose another type, for example VT_I2 holding 5 when VT_I4
  // was asked for. VT_VARIANT accepts whatever came back.
  if (vtRet != VT_VARIANT && V_VT(&result) != vtRet) {
    hr = VariantChangeType(&result, &result, 0, vtRet);
    if (FAILED(hr)) {
      VariantClear(&result);
      AfxThrowOleException(hr);
    }
  }
  switch (vtRet) {
    case VT_I2:
      *static_cast<SHORT*>(pvRet) = V_I2(&result);
      break;
    case VT_I4:
      *static_cast<LONG*>(pvRet) = V_I4(&result);
      break;
    case VT_R8:
      *static_cast<double*>(pvRet) = V_R8(&result);
      break;
    case VT_BOOL:
      *static_cast<BOOL*>(pvRet) = V_BOOL(&result) != 0 ? TRUE : FALSE;
      break;
    case VT_BSTR:
      *static_cast<BSTR*>(pvRet) = V_BSTR(&result);  // the caller owns it now
      // Returns without VariantClear, which would free the string just handed to the caller.
      return;
    case VT_DISPATCH:
      *static_cast<LPDISPATCH*>(pvRet) = V_DISPATCH(&result);  // and this reference
      return;
    case VT_VARIANT:
      *static_cast<VARIANT*>(pvRet) = result;
      return;
    default:
      VariantClear(&result);
      AfxThrowOleException(E_INVALIDARG);
  }
  VariantClear(&result);
}
