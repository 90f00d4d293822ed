// The IUnknown and IDispatch plumbing of a control object's callback object,
// the IDispatch the service object is handed in OpenService and calls back
// by name (SOStatusUpdate, SODirectIO, ...). Shared by the keylock command's
// demo and the setup window's live page; each gives GetIDsOfNames and Invoke.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>

// The object lives inside its owner (a stack frame, a page's state) for
// longer than any service object it is handed to, so it counts references
// without ever deleting itself. The count is atomic: the service object may
// take and give back references on a thread of its own.
class ControlCallbacks : public IDispatch {
 public:
  // S_OK with this object for IUnknown and IDispatch; E_NOINTERFACE else.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == NULL) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_Refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_Refs); }
  // No type information: the service object binds by name.
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count != NULL) *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }

 private:
  std::atomic<LONG> m_Refs{1};
};
