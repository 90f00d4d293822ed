// COleDispatchDriver: the client side of an automation call. It holds one
// IDispatch pointer and builds the DISPPARAMS of each call from a VTS string
// and the C++ arguments. Not thread-safe: one thread uses an object at a time.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdarg>

#include "mfclite/cmdtarget.h"
#include "mfclite/exceptions.h"

class COleDispatchDriver {
 public:
  COleDispatchDriver();
  explicit COleDispatchDriver(LPDISPATCH lpDispatch, BOOL bAutoRelease = TRUE);
  ~COleDispatchDriver();
  COleDispatchDriver(const COleDispatchDriver&) = delete;
  COleDispatchDriver& operator=(const COleDispatchDriver&) = delete;

  // Takes lpDispatch without AddRef, after releasing what was attached.
  // With bAutoRelease the driver releases it in ReleaseDispatch.
  void AttachDispatch(LPDISPATCH lpDispatch, BOOL bAutoRelease = TRUE);
  // Forgets the pointer without releasing it and returns it.
  LPDISPATCH DetachDispatch();
  // Forgets the pointer, releasing it when auto-release.
  void ReleaseDispatch();

  // Calls Invoke(dwDispID, IID_NULL, LOCALE_USER_DEFAULT, wFlags) with the
  // arguments that follow, typed by pbParamInfo (a VTS string, first argument
  // first; they reach Invoke last first). VTS_I2/I4/BOOL/R8 by value,
  // VTS_BSTR a narrow string (NULL: a NULL BSTR) passed as a temporary BSTR,
  // VTS_WBSTR a BSTR passed as it is,
  // VTS_DISPATCH without AddRef, VTS_VARIANT a const VARIANT*, VTS_PI4 LONG*,
  // VTS_PBSTR BSTR*. Property puts pass their argument as DISPID_PROPERTYPUT.
  // vtRet VT_EMPTY asks for no result; otherwise the result is converted to
  // vtRet and stored at pvRet (LONG, short, BOOL, double, a BSTR or an
  // IDispatch* the caller then owns, a VARIANT).
  // Throws COleDispatchException* for DISP_E_EXCEPTION, COleException* for
  // any other failure (E_UNEXPECTED when nothing is attached, E_INVALIDARG
  // for an unknown VTS code) after freeing every temporary.
  void InvokeHelper(DISPID dwDispID, WORD wFlags, VARTYPE vtRet, void* pvRet, const BYTE* pbParamInfo, ...);
  void InvokeHelperV(DISPID dwDispID, WORD wFlags, VARTYPE vtRet, void* pvRet, const BYTE* pbParamInfo,
                     va_list argList);

  operator LPDISPATCH() { return m_lpDispatch; }

  LPDISPATCH m_lpDispatch;
  BOOL m_bAutoRelease;
};
