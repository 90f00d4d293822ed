/*
 * Late-bound calls through IDispatch: CallByName turns the name into a DISPID, then invokes it
 * with the arguments in reverse. CallLong builds on it and reduces the answer to a LONG. The
 * argument VARIANTs are shallow copies and are not cleared here, so ownership stays with the
 * caller.
 */
#include "DispatchCalls.h"

#include <utility>

HRESULT CallByName(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result) {
  // Comes before the lookup, so the caller can clear result even when that fails.
  VariantInit(result);
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  // Automation passes positional arguments last first.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params = {reversed.empty() ? NULL : reversed.data(), NULL, static_cast<UINT>(reversed.size()), 0};
  return object->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, result, NULL, NULL);
}

LONG CallLong(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, HRESULT* hr) {
  VARIANT result;
  const HRESULT got = CallByName(object, name, std::move(args), &result);
  if (hr != nullptr) *hr = got;
  // A VT_I2 answer of 5 gives 0 here while hr still reports success.
  const LONG value = SUCCEEDED(got) && result.vt == VT_I4 ? result.lVal : 0;
  VariantClear(&result);
  return value;
}

VARIANT LongArg(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT TextArg(BSTR value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = value;
  return v;
}

VARIANT DispatchArg(IDispatch* value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = value;
  return v;
}
