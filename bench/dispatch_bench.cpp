// What a control object pays per call through the automation face: a name
// look-up, and Invoke of a method with a long argument, with a narrow string
// argument and with a BSTR result. The object is made through its runtime
// class, as the class factory makes it; tracing is off.
#include <benchmark/benchmark.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdlib>
#include <string>

#include "opos/Opos.h"
#include "service/Keylock.h"

namespace {

std::basic_string<OLECHAR> Wide(const char* text) {
  OLECHAR buffer[128] = {};
  MultiByteToWideChar(CP_ACP, 0, text, -1, buffer, 128);
  return buffer;
}

// One service object for the benchmark's length, released at its end.
class Object {
 public:
  Object() {
    unsetenv("ZOR_OPOS_TRACE");
    CObject* p = RUNTIME_CLASS(CKeylock)->CreateObject();
    m_pKeylock = static_cast<CKeylock*>(p);
    m_pDisp = m_pKeylock ? m_pKeylock->GetIDispatch(FALSE) : NULL;
  }
  ~Object() {
    if (m_pDisp) m_pDisp->Release();
  }
  IDispatch* Disp() const { return m_pDisp; }

  DISPID Id(const char* name) const {
    std::basic_string<OLECHAR> wide = Wide(name);
    LPOLESTR names[1] = {&wide[0]};
    DISPID id = DISPID_UNKNOWN;
    m_pDisp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    return id;
  }

 private:
  CKeylock* m_pKeylock = NULL;
  IDispatch* m_pDisp = NULL;
};

HRESULT InvokeMethod(IDispatch* pDisp, DISPID id, VARIANT* args, UINT count, VARIANT* pResult) {
  DISPPARAMS params = {args, NULL, count, 0};
  return pDisp->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, pResult, NULL, NULL);
}

void BM_GetIDsOfNames(benchmark::State& state) {
  Object o;
  if (!o.Disp()) return state.SkipWithError("no object");
  for (auto _ : state) benchmark::DoNotOptimize(o.Id("WaitForKeylockChange"));
}
BENCHMARK(BM_GetIDsOfNames);

void BM_InvokeGetPropertyNumber(benchmark::State& state) {
  Object o;
  if (!o.Disp()) return state.SkipWithError("no object");
  const DISPID id = o.Id("GetPropertyNumber");
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = PIDX_ServiceObjectVersion;
  for (auto _ : state) {
    VARIANT result;
    VariantInit(&result);
    if (FAILED(InvokeMethod(o.Disp(), id, &arg, 1, &result))) return state.SkipWithError("Invoke failed");
    benchmark::DoNotOptimize(result.lVal);
  }
}
BENCHMARK(BM_InvokeGetPropertyNumber);

void BM_InvokeSetPropertyString(benchmark::State& state) {
  Object o;
  if (!o.Disp()) return state.SkipWithError("no object");
  const DISPID id = o.Id("SetPropertyString");
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_BSTR;  // last argument first
  args[0].bstrVal = SysAllocString(Wide("a device description of moderate length").c_str());
  args[1].vt = VT_I4;
  args[1].lVal = PIDX_DeviceDescription;
  for (auto _ : state) {
    if (FAILED(InvokeMethod(o.Disp(), id, args, 2, NULL))) return state.SkipWithError("Invoke failed");
  }
  VariantClear(&args[0]);
}
BENCHMARK(BM_InvokeSetPropertyString);

void BM_InvokeGetPropertyString(benchmark::State& state) {
  Object o;
  if (!o.Disp()) return state.SkipWithError("no object");
  const DISPID id = o.Id("GetPropertyString");
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = PIDX_ServiceObjectDescription;
  for (auto _ : state) {
    VARIANT result;
    VariantInit(&result);
    if (FAILED(InvokeMethod(o.Disp(), id, &arg, 1, &result))) return state.SkipWithError("Invoke failed");
    VariantClear(&result);
  }
}
BENCHMARK(BM_InvokeGetPropertyString);

}  // namespace

BENCHMARK_MAIN();
