// The test server: one class with an IDispatch, a class factory whose
// references and locks keep the module loaded, and the two entry points.
#include "com_test_server.h"

#include <oleauto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Objects alive plus factory references and locks: DllCanUnloadNow answers
// S_OK only at zero. Touched from any thread, hence atomic.
std::atomic<long> g_moduleRefs{0};

// Reports loads and unloads through the environment, which outlives the
// module. Runs while the loader holds its lock, on one thread at a time.
struct LoadReporter {
  LoadReporter() {
    const char* old = std::getenv(COM_TEST_SERVER_LOADS_VAR);
    int loads = old == nullptr ? 0 : std::atoi(old);
    setenv(COM_TEST_SERVER_LOADS_VAR, std::to_string(loads + 1).c_str(), 1);
    setenv(COM_TEST_SERVER_UNLOADED_VAR, "0", 1);
  }
  ~LoadReporter() { setenv(COM_TEST_SERVER_UNLOADED_VAR, "1", 1); }
} g_reporter;

bool NameIs(LPOLESTR name, const char* ascii) {
  size_t i = 0;
  for (; ascii[i] != 0; ++i)
    if (name[i] != static_cast<OLECHAR>(ascii[i])) return false;
  return name[i] == 0;
}

// One adder object. Its count is touched from any thread (atomic).
class Adder : public IDispatch {
 public:
  Adder() { ++g_moduleRefs; }
  virtual ~Adder() { --g_moduleRefs; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo != nullptr) *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (count != 1 || names == nullptr || ids == nullptr) return E_INVALIDARG;
    if (NameIs(names[0], "Add")) {
      ids[0] = COM_TEST_SERVER_DISPID_ADD;
      return S_OK;
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                      UINT* argErr) override {
    if (params == nullptr) return E_INVALIDARG;
    if (id == DISPID_VALUE && (flags & DISPATCH_PROPERTYGET) != 0) {
      if (result != nullptr) {
        VariantInit(result);
        result->vt = VT_I4;
        result->lVal = 42;
      }
      return S_OK;
    }
    if (id != COM_TEST_SERVER_DISPID_ADD) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    HRESULT hr = DispGetParam(params, 0, VT_I4, &a, argErr);
    if (SUCCEEDED(hr)) hr = DispGetParam(params, 1, VT_I4, &b, argErr);
    if (SUCCEEDED(hr) && result != nullptr) {
      VariantInit(result);
      result->vt = VT_I4;
      result->lVal = a.lVal + b.lVal;
    }
    VariantClear(&a);
    VariantClear(&b);
    return hr;
  }

 private:
  std::atomic<ULONG> m_refs{1};
};

// The module's one factory, a static object: references and locks count
// towards the module's lifetime, never towards the factory's own.
class AdderFactory : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++g_moduleRefs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--g_moduleRefs); }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Adder* adder = new Adder;
    HRESULT hr = adder->QueryInterface(riid, ppv);
    adder->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock) {
      ++g_moduleRefs;
    } else {
      --g_moduleRefs;
    }
    return S_OK;
  }
} g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                                           LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_ComTestServer) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE DllCanUnloadNow(void) {
  return g_moduleRefs.load() == 0 ? S_OK : S_FALSE;
}
