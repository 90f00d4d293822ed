// Calling-convention and interface-declaration macros of the COM stand-in,
// shared by <unknwn.h>, <oaidl.h>, <objbase.h> and <oleauto.h>. Every COM
// call here is a plain C++ virtual call: there are no apartments, no proxies
// and no marshalling, so an interface pointer may be used on any thread.
#pragma once

#include "types.h"

#ifndef interface
#define interface struct
#endif

#ifdef __cplusplus
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define PURE = 0
#define THIS_
#define THIS void
#define DECLARE_INTERFACE(iface) interface iface
#define DECLARE_INTERFACE_(iface, baseiface) interface iface : public baseiface
#endif
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) EXTERN_C type STDAPICALLTYPE
#define BEGIN_INTERFACE
#define END_INTERFACE

// Wide-string literal of the OLE character type (wchar_t on both targets).
#define OLESTR(str) L##str

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

#include "winstandin/com_guiddef.h"
