// Event delivery figures: the latency from DoQueueEvents to SOStatusUpdate
// entering the control object (p50/p90/p99), events per second, and how long
// Close takes while records are still flowing, beside the bare cost of a
// condition-variable hand-off between two threads. Tracing is off.
#include <benchmark/benchmark.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "events/EventRecord.h"
#include "service/Keylock.h"

namespace {

using Clock = std::chrono::steady_clock;

// A control object that notes when each status update enters it. Only the
// benchmark thread (the window's thread) touches it.
class BenchControl : public IDispatch {
 public:
  long long m_Count = 0;
  Clock::time_point m_LastArrival;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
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
    *p = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    char name[32] = {};
    WideCharToMultiByte(CP_ACP, 0, names[0], -1, name, sizeof(name), NULL, NULL);
    ids[0] = name[2] == 'D' ? 1 : 2;  // SODirectIO / SOStatusUpdate
    return S_OK;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == 2) {
      m_LastArrival = Clock::now();
      ++m_Count;
    }
    return S_OK;
  }
};

void QuietTrace() {
  unsetenv("ZOR_OPOS_TRACE");
  unsetenv("ZOR_OPOS_TRACE_ALL");
}

// Dispatches this thread's messages until the control object has seen
// `target` updates; false after a second without progress.
bool PumpUntilCount(BenchControl& co, long long target) {
  while (co.m_Count < target) {
    MSG msg;
    bool any = false;
    while (co.m_Count < target && PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&msg);
      any = true;
    }
    if (co.m_Count >= target) break;
    if (!any && MsgWaitForMultipleObjects(0, NULL, FALSE, 1000, QS_ALLINPUT) == WAIT_TIMEOUT) return false;
  }
  return true;
}

CEventRecord* NewStatus(LONG n) {
  auto* r = new CEventRecord;
  r->m_Type = STATUS_UPDATE_EVENT;
  r->m_Number = n;
  r->m_Data = 1;
  return r;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void SetPercentiles(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p90_us"] = Percentile(us, 0.90);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

// One hand-off: a thread signals a condition variable and another wakes on
// it. An iteration is a round trip, two hand-offs.
void BM_BareHandoffRoundTrip(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: main's, 1: worker's
  bool done = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn == 1 || done; });
      if (done) return;
      turn = 0;
      cv.notify_all();
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::unique_lock<std::mutex> lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
    lock.unlock();
    const double d = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6 / 2);
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  worker.join();
  SetPercentiles(state, us);  // per single hand-off
}
BENCHMARK(BM_BareHandoffRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// DoQueueEvents to SOStatusUpdate entering the control object, one record
// at a time on an open, enabled service.
void BM_DeliveryLatency(benchmark::State& state) {
  QuietTrace();
  BenchControl co;
  auto k = std::make_unique<CKeylock>();
  if (k->OpenService("Keylock", "Keylock", &co) != OPOS_SUCCESS) {
    state.SkipWithError("OpenService failed");
    return;
  }
  std::vector<double> us;
  LONG n = 0;
  for (auto _ : state) {
    const long long target = co.m_Count + 1;
    const auto t0 = Clock::now();
    k->DoQueueEvents(NewStatus(++n));
    if (!PumpUntilCount(co, target)) {
      state.SkipWithError("a record did not arrive");
      break;
    }
    const double d = std::chrono::duration<double>(co.m_LastArrival - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  SetPercentiles(state, us);
  k->Close();
}
BENCHMARK(BM_DeliveryLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Records handed on in batches and drained: events per second.
void BM_DeliveryThroughput(benchmark::State& state) {
  QuietTrace();
  const int batch = static_cast<int>(state.range(0));
  BenchControl co;
  auto k = std::make_unique<CKeylock>();
  if (k->OpenService("Keylock", "Keylock", &co) != OPOS_SUCCESS) {
    state.SkipWithError("OpenService failed");
    return;
  }
  for (auto _ : state) {
    const long long target = co.m_Count + batch;
    for (int i = 0; i < batch; ++i) k->DoQueueEvents(NewStatus(i));
    if (!PumpUntilCount(co, target)) {
      state.SkipWithError("records did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  k->Close();
}
BENCHMARK(BM_DeliveryThroughput)->Arg(1000)->Unit(benchmark::kMillisecond);

// Close on a service whose window still holds records and whose event
// thread is delivering them.
void BM_CloseWithEventsFlowing(benchmark::State& state) {
  QuietTrace();
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    BenchControl co;
    auto k = std::make_unique<CKeylock>();
    if (k->OpenService("Keylock", "Keylock", &co) != OPOS_SUCCESS) {
      state.SkipWithError("OpenService failed");
      break;
    }
    k->SetPropertyNumber(PIDX_DeviceEnabled, 1);
    for (LONG i = 0; i < 500; ++i) k->DoQueueEvents(NewStatus(i));
    PumpUntilCount(co, 50);  // delivery under way
    const auto t0 = Clock::now();
    state.ResumeTiming();
    k->Close();
    state.PauseTiming();
    const double d = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
    k.reset();
    state.ResumeTiming();
  }
  SetPercentiles(state, us);
}
BENCHMARK(BM_CloseWithEventsFlowing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
