// OLE Automation helpers of the stand-in: BSTR allocation and VARIANT
// handling and conversion.
#pragma once

#include "oaidl.h"

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10

extern "C" {

// BSTRs. The 32-bit byte length sits just before the returned pointer and a
// NUL character follows the text; embedded NULs are kept.
// SysAllocString: copy of a NUL-terminated string; NULL in gives NULL.
// SysAllocStringLen: ui characters copied from strIn (zeros when strIn is
// NULL). SysAllocStringByteLen: len bytes from psz (zeros when NULL) followed
// by a NUL character. All give NULL when out of memory or the length does not
// fit in 32 bits.
WINSTANDIN_API BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz);
WINSTANDIN_API BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui);
WINSTANDIN_API BSTR STDAPICALLTYPE SysAllocStringByteLen(LPCSTR psz, UINT len);
// Replace *pbstr by a new copy of psz (which may point into *pbstr); TRUE on
// success, FALSE (and *pbstr untouched) when out of memory or pbstr is NULL.
WINSTANDIN_API INT STDAPICALLTYPE SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
WINSTANDIN_API INT STDAPICALLTYPE SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
// NULL is accepted. Differs from Windows: no string cache.
WINSTANDIN_API void STDAPICALLTYPE SysFreeString(BSTR bstrString);
// Length in characters / bytes from the prefix; 0 for NULL.
WINSTANDIN_API UINT STDAPICALLTYPE SysStringLen(BSTR pbstr);
WINSTANDIN_API UINT STDAPICALLTYPE SysStringByteLen(BSTR bstr);

// VT_EMPTY, other fields untouched.
WINSTANDIN_API void STDAPICALLTYPE VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (a BSTR, a reference on an interface; nothing
// for VT_BYREF) and leaves VT_EMPTY. DISP_E_BADVARTYPE, variant untouched,
// for a type that is not a VARIANT type; DISP_E_BADVARTYPE also for
// VT_ARRAY (the stand-in has no SAFEARRAY).
WINSTANDIN_API HRESULT STDAPICALLTYPE VariantClear(VARIANTARG* pvarg);
// Deep copy: a new BSTR of the same byte length, AddRef on interfaces; a
// VT_BYREF source is copied as the same pointer. Clears pvargDest first.
// DISP_E_BADVARTYPE for a bad source type, E_OUTOFMEMORY.
WINSTANDIN_API HRESULT STDAPICALLTYPE VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, but a VT_BYREF source is copied as the value it points at
// (a VT_VARIANT|VT_BYREF source as the variant it points at). pvarDest may
// be pvargSrc. E_INVALIDARG for a by-reference variant that points at
// another by-reference variant.
WINSTANDIN_API HRESULT STDAPICALLTYPE VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Converts between VT_EMPTY, VT_NULL, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4,
// VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8, VT_CY, VT_DATE,
// VT_BOOL, VT_BSTR, VT_ERROR, VT_DISPATCH and VT_UNKNOWN as OLE Automation
// does. A by-reference source is followed. pvargDest may be pvarSrc; on
// failure the destination is left as it was. Results:
// - S_OK (any value converts to VT_NULL and to VT_EMPTY);
// - DISP_E_OVERFLOW when the value does not fit the target (floating point
//   is rounded half to even first: 2.5 -> 2, 3.5 -> 4; NaN overflows);
// - DISP_E_TYPEMISMATCH for text that is not a number (or, to VT_BOOL, not
//   "True"/"False"/"#TRUE#"/"#FALSE#"), VT_NULL to anything but VT_NULL,
//   VT_ERROR to anything but VT_ERROR/VT_EMPTY, an object whose default
//   member (DISPID_VALUE, property get) fails, is a NULL pointer or is not
//   wanted (VARIANT_NOVALUEPROP), a NULL by-reference pointer, and a
//   by-reference, VT_VARIANT or VT_RECORD target;
// - E_NOINTERFACE when VT_UNKNOWN to VT_DISPATCH finds no IDispatch;
// - E_INVALIDARG for a VT_VARIANT|VT_BYREF that points at another
//   by-reference variant;
// - DISP_E_BADVARTYPE for any other type outside those above.
// Text is read as the en-US locale writes numbers: blanks around, a sign in
// front or behind or parentheses, ',' between integer digits, '.' as the
// decimal point, an exponent, or &H/&O digits (which fill the bits of a
// signed target: "&HFFFF" is -1 as VT_I2). VT_BOOL becomes "True"/"False"
// with VARIANT_ALPHABOOL or VARIANT_LOCALBOOL, "-1"/"0" otherwise; numbers
// become text with up to 15 significant digits (7 for VT_R4).
// Differs from Windows: lcid is not consulted (always the forms above);
// dates are converted as numbers (days since 30 December 1899) but not to or
// from text (DISP_E_TYPEMISMATCH); VT_DECIMAL is not converted.
WINSTANDIN_API HRESULT STDAPICALLTYPE VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                                        VARTYPE vt);
WINSTANDIN_API HRESULT STDAPICALLTYPE VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                                                          USHORT wFlags, VARTYPE vt);

// The positional argument at position (0 = first) converted to vtTarg with
// VariantChangeType into *pvarResult (which the caller clears).
// DISP_E_PARAMNOTFOUND when there is no such argument, DISP_E_TYPEMISMATCH or
// DISP_E_OVERFLOW with *puArgErr = the argument's index in rgvarg when it
// does not convert.
// Differs from Windows: named arguments are not searched.
WINSTANDIN_API HRESULT STDAPICALLTYPE DispGetParam(DISPPARAMS* pdispparams, UINT position, VARTYPE vtTarg,
                                                   VARIANT* pvarResult, UINT* puArgErr);

}  // extern "C"
