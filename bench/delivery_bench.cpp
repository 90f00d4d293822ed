// Event delivery, measured the way the poller feeds it: a thread of its own
// (standing in for the poller) hands records to DoQueueEvents, the window's
// thread (this one) dispatches, and the record goes window -> event thread
// -> window -> SOStatusUpdate: three thread hops. Each iteration takes one
// sample of the product and, right after it, one of each baseline, so that a
// change of the machine's wake-up cost moves all of them alike:
//
// - BM_DeliveryFromPoller: one record, from just before DoQueueEvents on the
//   poller's thread to SOStatusUpdate entering the control object; beside a
//   three-hop std::condition_variable chain (poller -> window -> event ->
//   window threads) and the same chain on bare futexes (the floor of a
//   thread wake-up on Linux). The poller's thread pauses 1 ms before each
//   record, so every receiver is asleep when its hop arrives, as it is
//   between key turns.
// - BM_DeliverySustained: records per second by wall clock, a batch handed
//   on at once and drained; beside a condition-variable chain that does the
//   same work: the poller's thread signals every record to an event thread
//   at once, which hands them to the window's thread (the caller) one at a
//   time and waits until each is fired, as the product's event thread does.
//   Run with repetitions: each repetition is one round of the product and
//   the chain in turn, and the page gives the spread over rounds.
//
// Tracing is off. Linux only (Google Benchmark); the figures under Wine are
// bench_figures'.
#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_control.h"
#include "events/EventRecord.h"
#include "service/Keylock.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// Counts the status updates and notes when the last one entered.
class DeliveryControl : public BenchControl {
 public:
  long long m_Count = 0;
  Clock::time_point m_LastArrival;

 protected:
  void Arrived(const DISPPARAMS*) override {
    m_LastArrival = Clock::now();
    ++m_Count;
  }
};

// Dispatches this thread's messages until the control object has seen
// `target` updates; false after a second without progress.
bool PumpUntilCount(DeliveryControl& co, long long target) {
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

void SetPercentiles(benchmark::State& state, const char* name, const std::vector<double>& us) {
  const std::string n(name);
  state.counters[n + "_p50_us"] = Percentile(us, 0.50);
  state.counters[n + "_p99_us"] = Percentile(us, 0.99);
  state.counters[n + "_max_us"] = Percentile(us, 1.0);
}

// ---- Mailboxes: one waiting thread, any number of posters -----------------------

// Condition-variable mailbox. Invariant: m_Seq is guarded by m_Lock; a
// poster increments it, the one owner thread waits for it to move.
class CondMailbox {
 public:
  void Post() {
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      ++m_Seq;
    }
    m_Changed.notify_one();
  }
  // Waits until a post newer than *pSeen; returns the new count.
  void Wait(long long* pSeen) {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Changed.wait(lock, [&] { return m_Seq != *pSeen; });
    *pSeen = m_Seq;
  }

 private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  long long m_Seq = 0;
};

// Futex mailbox: the counter is the futex word; its one owner thread sleeps
// in FUTEX_WAIT while the counter shows what it has seen.
class FutexMailbox {
 public:
  void Post() {
    m_Seq.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<int*>(&m_Seq), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void Wait(long long* pSeen) {
    for (;;) {
      const int now = m_Seq.load(std::memory_order_acquire);
      if (now != static_cast<int>(*pSeen)) {
        *pSeen = now;
        return;
      }
      syscall(SYS_futex, reinterpret_cast<int*>(&m_Seq), FUTEX_WAIT_PRIVATE, now, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<int> m_Seq{0};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic's int");

// Three threads in the product's pattern: poller -> window -> event ->
// window, which then tells the caller. Invariant: each mailbox has one
// waiting thread (its owner); m_Stop is read after every wake; the time
// points are written by one thread and read by the caller only after the
// done mailbox moved, which orders them.
template <class Mailbox>
class ThreeHopChain {
 public:
  ThreeHopChain() {
    m_Threads.emplace_back([this] { Poller(); });
    m_Threads.emplace_back([this] { Window(); });
    m_Threads.emplace_back([this] { Event(); });
  }
  ~ThreeHopChain() {
    m_Stop = true;
    m_Go.Post();
    m_ToWindow.Post();
    m_ToEvent.Post();
    for (auto& t : m_Threads) t.join();
  }
  // One hand-off through all three hops, after a pause of PauseUs on the
  // poller's thread; the microseconds from the poller's post to the
  // window's receipt of the event thread's answer.
  double Sample(int pauseUs) {
    m_PauseUs = pauseUs;
    m_Go.Post();
    m_Done.Wait(&m_DoneSeen);
    return Us(m_Start, m_End);
  }

 private:
  void Poller() {
    long long seen = 0;
    for (;;) {
      m_Go.Wait(&seen);
      if (m_Stop) return;
      if (m_PauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(m_PauseUs.load()));
      m_Start = Clock::now();
      m_ToWindow.Post();
    }
  }
  void Window() {
    long long seen = 0;
    for (;;) {
      m_ToWindow.Wait(&seen);  // the poller's record
      if (m_Stop) return;
      m_ToEvent.Post();
      m_ToWindow.Wait(&seen);  // the event thread's fire request
      if (m_Stop) return;
      m_End = Clock::now();
      m_Done.Post();
    }
  }
  void Event() {
    long long seen = 0;
    for (;;) {
      m_ToEvent.Wait(&seen);
      if (m_Stop) return;
      m_ToWindow.Post();
    }
  }

  Mailbox m_Go, m_ToWindow, m_ToEvent, m_Done;
  long long m_DoneSeen = 0;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_PauseUs{0};
  Clock::time_point m_Start, m_End;
  std::vector<std::thread> m_Threads;
};

// The same work as a sustained delivery, on condition variables: the
// poller's thread posts every record of a batch to the event thread, which
// hands them to the window's thread (the caller of Run) one at a time and
// waits for each to be fired. Invariant: each mailbox has one waiting
// thread; m_Batch is set by the caller before it posts m_Go.
class BatchChain {
 public:
  BatchChain() {
    m_Threads.emplace_back([this] { Poller(); });
    m_Threads.emplace_back([this] { Event(); });
  }
  ~BatchChain() {
    m_Stop = true;
    m_Go.Post();
    m_ToEvent.Post();
    m_Fired.Post();
    for (auto& t : m_Threads) t.join();
  }
  // Microseconds from the poller's first post to the last record fired.
  double Run(int batch) {
    m_Batch = batch;
    m_Go.Post();
    Clock::time_point end;
    for (int i = 0; i < batch; ++i) {
      m_ToWindow.Wait(&m_WindowSeen);  // one record to fire
      end = Clock::now();
      m_Fired.Post();
    }
    return Us(m_Start.load(), end);
  }

 private:
  void Poller() {
    long long seen = 0;
    for (;;) {
      m_Go.Wait(&seen);
      if (m_Stop) return;
      m_Start = Clock::now();
      for (int i = 0; i < m_Batch; ++i) m_ToEvent.Post();
    }
  }
  void Event() {
    long long seen = 0, handled = 0, fired = 0;
    for (;;) {
      m_ToEvent.Wait(&seen);
      if (m_Stop) return;
      for (; handled < seen; ++handled) {
        m_ToWindow.Post();
        m_Fired.Wait(&fired);
        if (m_Stop) return;
      }
    }
  }

  CondMailbox m_Go, m_ToEvent, m_ToWindow, m_Fired;
  long long m_WindowSeen = 0;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Batch{0};
  std::atomic<Clock::time_point> m_Start{};
  std::vector<std::thread> m_Threads;
};

// The poller's stand-in for the product: on each request it pauses, notes
// the time and hands Count records to DoQueueEvents. Invariant: m_Count and
// m_PauseUs are set by the caller before it posts m_Go; m_Start is written
// here and read by the caller after the records arrived, which the message
// that carried them orders.
class PollerThread {
 public:
  explicit PollerThread(CKeylock* keylock) : m_Keylock(keylock), m_Thread([this] { Run(); }) {}
  ~PollerThread() {
    m_Stop = true;
    m_Go.Post();
    m_Thread.join();
  }
  void Feed(int count, int pauseUs) {
    m_Count = count;
    m_PauseUs = pauseUs;
    m_Go.Post();
  }
  Clock::time_point Start() const { return m_Start.load(); }

 private:
  void Run() {
    long long seen = 0;
    LONG n = 0;
    for (;;) {
      m_Go.Wait(&seen);
      if (m_Stop) return;
      if (m_PauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(m_PauseUs.load()));
      m_Start = Clock::now();
      for (int i = 0; i < m_Count; ++i) m_Keylock->DoQueueEvents(NewStatus(++n));
    }
  }
  CKeylock* m_Keylock;
  CondMailbox m_Go;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Count{0};
  std::atomic<int> m_PauseUs{0};
  std::atomic<Clock::time_point> m_Start{};
  std::thread m_Thread;
};

// An open service whose control object this thread serves.
struct Service {
  DeliveryControl co;
  std::unique_ptr<CKeylock> keylock = std::make_unique<CKeylock>();
  bool open = false;
  Service() {
    unsetenv("ZOR_OPOS_TRACE");
    unsetenv("ZOR_OPOS_TRACE_ALL");
    open = keylock->OpenService("Keylock", "Keylock", &co) == OPOS_SUCCESS;
  }
  ~Service() {
    if (open) keylock->Close();
  }
};

constexpr int kPauseUs = 1000;

void BM_DeliveryFromPoller(benchmark::State& state) {
  Service s;
  if (!s.open) return state.SkipWithError("OpenService failed");
  PollerThread poller(s.keylock.get());
  ThreeHopChain<CondMailbox> condChain;
  ThreeHopChain<FutexMailbox> futexChain;
  std::vector<double> product, cond, futex;
  for (auto _ : state) {
    const long long target = s.co.m_Count + 1;
    poller.Feed(1, kPauseUs);
    if (!PumpUntilCount(s.co, target)) return state.SkipWithError("a record did not arrive");
    const double d = Us(poller.Start(), s.co.m_LastArrival);
    state.SetIterationTime(d / 1e6);
    product.push_back(d);
    cond.push_back(condChain.Sample(kPauseUs));
    futex.push_back(futexChain.Sample(kPauseUs));
  }
  SetPercentiles(state, "product", product);
  SetPercentiles(state, "condvar", cond);
  SetPercentiles(state, "futex", futex);
}
BENCHMARK(BM_DeliveryFromPoller)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_DeliverySustained(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  Service s;
  if (!s.open) return state.SkipWithError("OpenService failed");
  PollerThread poller(s.keylock.get());
  BatchChain condChain;
  double productUs = 0, condUs = 0;
  long long events = 0;
  for (auto _ : state) {
    const long long target = s.co.m_Count + batch;
    poller.Feed(batch, 0);
    if (!PumpUntilCount(s.co, target)) return state.SkipWithError("records did not arrive");
    const double d = Us(poller.Start(), s.co.m_LastArrival);
    state.SetIterationTime(d / 1e6);
    productUs += d;
    condUs += condChain.Run(batch);
    events += batch;
  }
  state.SetItemsProcessed(events);
  state.counters["product_events_per_s"] = productUs > 0 ? static_cast<double>(events) * 1e6 / productUs : 0;
  state.counters["condvar_events_per_s"] = condUs > 0 ? static_cast<double>(events) * 1e6 / condUs : 0;
}
BENCHMARK(BM_DeliverySustained)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
