// What a control object pays per call through the automation face: a name
// look-up, and Invoke of a method with a long argument, with a string
// argument and with a BSTR result, each beside the same work without the
// automation face (a direct call of the member, or a C++ map look-up of the
// name), sampled in turn: each iteration times a block of calls of each.
// The object is made through its runtime class, as the class factory makes
// it; tracing is off.
#include <benchmark/benchmark.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "opos/Opos.h"
#include "service/Keylock.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls per timed block: long enough that reading the clock is noise.
constexpr int kBlock = 200;

// Times a block of Automation() calls and then a block of Direct() calls;
// the iteration's time is the automation block's. Counters: nanoseconds per
// call of each, and their ratio.
template <class Automation, class Direct>
void Interleave(benchmark::State& state, Automation automation, Direct direct) {
  double automationNs = 0, directNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) automation();
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) direct();
    const auto t2 = Clock::now();
    const double a = std::chrono::duration<double, std::nano>(t1 - t0).count();
    state.SetIterationTime(a / 1e9);
    automationNs += a;
    directNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double calls = static_cast<double>(state.iterations()) * kBlock;
  if (calls <= 0) return;
  state.counters["automation_ns"] = automationNs / calls;
  state.counters["direct_ns"] = directNs / calls;
  state.counters["ratio"] = directNs > 0 ? automationNs / directNs : 0;
}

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
  CKeylock* Keylock() const { return m_pKeylock; }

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

// A VT_I4 argument.
VARIANT LongArg(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

HRESULT InvokeMethod(IDispatch* pDisp, DISPID id, VARIANT* args, UINT count, VARIANT* pResult) {
  DISPPARAMS params = {args, NULL, count, 0};
  return pDisp->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, pResult, NULL, NULL);
}

void BM_GetIDsOfNames(benchmark::State& state) {
  Object o;
  if (!o.Disp()) return state.SkipWithError("no object");
  // The floor of a name look-up: the fourteen method names in a C++ map.
  const char* methods[] = {"OpenService", "CheckHealth", "Claim", "Close", "COFreezeEvents", "DirectIO",
                           "GetPropertyNumber", "GetPropertyString", "Release", "SetPropertyNumber",
                           "SetPropertyString", "WaitForKeylockChange", "ClaimDevice", "ReleaseDevice"};
  std::map<std::basic_string<OLECHAR>, DISPID> table;
  DISPID next = 1;
  for (const char* m : methods) table[Wide(m)] = next++;
  const std::basic_string<OLECHAR> name = Wide("WaitForKeylockChange");
  Interleave(
      state, [&] { benchmark::DoNotOptimize(o.Id("WaitForKeylockChange")); },
      [&] { benchmark::DoNotOptimize(table.find(std::basic_string<OLECHAR>(name.c_str()))->second); });
}
BENCHMARK(BM_GetIDsOfNames)->UseManualTime();

void BM_InvokeGetPropertyNumber(benchmark::State& state) {
  Object o;
  if (!o.Disp()) return state.SkipWithError("no object");
  const DISPID id = o.Id("GetPropertyNumber");
  VARIANT arg = LongArg(PIDX_ServiceObjectVersion);
  bool failed = false;
  Interleave(
      state,
      [&] {
        VARIANT result;
        VariantInit(&result);
        failed |= FAILED(InvokeMethod(o.Disp(), id, &arg, 1, &result));
        benchmark::DoNotOptimize(result.lVal);
      },
      [&] { benchmark::DoNotOptimize(o.Keylock()->GetPropertyNumber(PIDX_ServiceObjectVersion)); });
  if (failed) state.SkipWithError("Invoke failed");
}
BENCHMARK(BM_InvokeGetPropertyNumber)->UseManualTime();

void BM_InvokeSetPropertyString(benchmark::State& state) {
  Object o;
  if (!o.Disp()) return state.SkipWithError("no object");
  const DISPID id = o.Id("SetPropertyString");
  VARIANT args[2] = {{}, LongArg(PIDX_DeviceDescription)};
  VariantInit(&args[0]);
  args[0].vt = VT_BSTR;  // last argument first
  args[0].bstrVal = SysAllocString(Wide("a device description of moderate length").c_str());
  bool failed = false;
  Interleave(
      state, [&] { failed |= FAILED(InvokeMethod(o.Disp(), id, args, 2, NULL)); },
      [&] { o.Keylock()->SetPropertyString(PIDX_DeviceDescription, "a device description of moderate length"); });
  VariantClear(&args[0]);
  if (failed) state.SkipWithError("Invoke failed");
}
BENCHMARK(BM_InvokeSetPropertyString)->UseManualTime();

void BM_InvokeGetPropertyString(benchmark::State& state) {
  Object o;
  if (!o.Disp()) return state.SkipWithError("no object");
  const DISPID id = o.Id("GetPropertyString");
  VARIANT arg = LongArg(PIDX_ServiceObjectDescription);
  bool failed = false;
  Interleave(
      state,
      [&] {
        VARIANT result;
        VariantInit(&result);
        failed |= FAILED(InvokeMethod(o.Disp(), id, &arg, 1, &result));
        VariantClear(&result);
      },
      [&] { SysFreeString(o.Keylock()->GetPropertyString(PIDX_ServiceObjectDescription)); });
  if (failed) state.SkipWithError("Invoke failed");
}
BENCHMARK(BM_InvokeGetPropertyString)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
