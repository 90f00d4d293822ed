// Calling the service object's methods by name through IDispatch, as a
// control object does. Shared by the keylock command's demo and watch and
// the setup window's live page.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <vector>

// Calls the method name of object with args in the method's own order.
// Returns what GetIDsOfNames or Invoke returns; *result gets the method's
// result, a VARIANT the caller clears (VT_EMPTY when the name is unknown).
HRESULT CallByName(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result);

// The same for a method that answers a LONG: its value, or 0 when the call
// fails or answers something else. *hr, when given, gets the call's HRESULT.
LONG CallLong(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, HRESULT* hr = nullptr);

// Arguments for a call. The VARIANT does not own what it holds: the caller
// frees a BSTR and keeps an IDispatch alive until the call has returned.
VARIANT LongArg(LONG value);
VARIANT TextArg(BSTR value);
VARIANT DispatchArg(IDispatch* value);
