// BenchControl: the benchmarks' control object. It answers the two names a
// service object binds (SODirectIO, SOStatusUpdate) and hands every
// SOStatusUpdate to Arrived(); no lock and no allocation of its own, so a
// sample holds the service object's cost and not the recorder's.
//
// Invariant: only the thread that opened the service (the window's, which
// fires the events) calls it, so the subclasses' records need no lock. A
// stack object: the reference counts are fixed.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstring>

class BenchControl : public IDispatch {
 public:
  static constexpr DISPID kDirectIO = 1;
  static constexpr DISPID kStatusUpdate = 2;

  virtual ~BenchControl() = default;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == NULL) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* p) override {
    if (p != NULL) *p = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (count != 1) return E_INVALIDARG;
    char name[32] = {};
    WideCharToMultiByte(CP_ACP, 0, names[0], -1, name, sizeof(name), NULL, NULL);
    if (std::strcmp(name, "SODirectIO") == 0) {
      ids[0] = kDirectIO;
      return S_OK;
    }
    if (std::strcmp(name, "SOStatusUpdate") == 0) {
      ids[0] = kStatusUpdate;
      return S_OK;
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == kStatusUpdate) Arrived(p);
    return S_OK;
  }

 protected:
  // One SOStatusUpdate, as it entered; p may be NULL.
  virtual void Arrived(const DISPPARAMS* p) = 0;
};
