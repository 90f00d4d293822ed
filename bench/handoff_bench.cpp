// The cost of handing work from one thread to another and back through the
// Win32 hand-offs the product uses, each beside a bare std::condition_variable
// ping-pong (the floor) sampled in turn with it: a SetEvent /
// WaitForSingleObject ping-pong with two auto-reset events, and a message
// posted to a window on another thread, dispatched there and answered by an
// event (the road a key change takes to the event window). Each iteration is
// one round trip of each; the counters give the p50 of both and their ratio.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A partner that never answers within this is broken; the run is stopped.
constexpr DWORD kBound = 5000;

// ---- The floor: std::condition_variable ---------------------------------------

using Clock = std::chrono::steady_clock;

double Us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// A partner thread that answers every ping. Invariant: `turn` and `stop` are
// guarded by `lock`; the caller sets turn to 1 (ping), the partner sets it
// back to 0 (pong).
class CondVarPingPong {
 public:
  CondVarPingPong()
      : m_Partner([this] {
          std::unique_lock<std::mutex> lk(m_Lock);
          for (;;) {
            m_Changed.wait(lk, [&] { return m_Turn == 1 || m_Stop; });
            if (m_Stop) return;
            m_Turn = 0;
            m_Changed.notify_all();
          }
        }) {}
  ~CondVarPingPong() {
    {
      std::lock_guard<std::mutex> lk(m_Lock);
      m_Stop = true;
    }
    m_Changed.notify_all();
    m_Partner.join();
  }
  // One round trip in microseconds, or a negative value when the partner did not answer.
  double RoundTrip() {
    const auto t0 = Clock::now();
    std::unique_lock<std::mutex> lk(m_Lock);
    m_Turn = 1;
    m_Changed.notify_all();
    if (!m_Changed.wait_for(lk, std::chrono::milliseconds(kBound), [&] { return m_Turn == 0; })) return -1;
    lk.unlock();
    return Us(t0, Clock::now());
  }

 private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  int m_Turn = 0;
  bool m_Stop = false;
  std::thread m_Partner;
};

// Records one sample of the hand-off and one of the floor; false to stop.
bool Sample(benchmark::State& state, double handoffUs, CondVarPingPong& floor, std::vector<double>& handoff,
            std::vector<double>& base) {
  if (handoffUs < 0) {
    state.SkipWithError("partner did not answer");
    return false;
  }
  state.SetIterationTime(handoffUs / 1e6);
  handoff.push_back(handoffUs);
  const double f = floor.RoundTrip();
  if (f < 0) {
    state.SkipWithError("the condition-variable partner did not answer");
    return false;
  }
  base.push_back(f);
  return true;
}

void SetCounters(benchmark::State& state, const std::vector<double>& handoff, const std::vector<double>& base) {
  state.counters["handoff_p50_us"] = Median(handoff);
  state.counters["condvar_p50_us"] = Median(base);
  state.counters["ratio"] = Median(base) > 0 ? Median(handoff) / Median(base) : 0;
}

// ---- SetEvent / WaitForSingleObject -------------------------------------------

struct EventPair {
  HANDLE ping;
  HANDLE pong;
  LONG volatile stop;
};

DWORD WINAPI EventPartner(LPVOID p) {
  auto* pair = static_cast<EventPair*>(p);
  for (;;) {
    if (WaitForSingleObject(pair->ping, kBound) != WAIT_OBJECT_0) return 1;
    if (InterlockedCompareExchange(&pair->stop, 0, 0) != 0) return 0;
    SetEvent(pair->pong);
  }
}

void BM_EventPingPong(benchmark::State& state) {
  EventPair pair{CreateEventA(NULL, FALSE, FALSE, NULL), CreateEventA(NULL, FALSE, FALSE, NULL), 0};
  HANDLE partner = CreateThread(NULL, 0, EventPartner, &pair, 0, NULL);
  CondVarPingPong floor;
  std::vector<double> handoff, base;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    SetEvent(pair.ping);
    const bool answered = WaitForSingleObject(pair.pong, kBound) == WAIT_OBJECT_0;
    if (!Sample(state, answered ? Us(t0, Clock::now()) : -1, floor, handoff, base)) break;
  }
  SetCounters(state, handoff, base);
  InterlockedExchange(&pair.stop, 1);
  SetEvent(pair.ping);
  WaitForSingleObject(partner, kBound);
  CloseHandle(partner);
  CloseHandle(pair.ping);
  CloseHandle(pair.pong);
}
BENCHMARK(BM_EventPingPong)->UseManualTime()->Iterations(20000);

// ---- PostMessageA to another thread's window, answered by an event ------------

constexpr UINT kPing = WM_APP + 1;
constexpr UINT kStop = WM_APP + 2;

struct WindowPartner {
  HANDLE ready;   // set once the window exists
  HANDLE answer;  // set by the window procedure for every ping
  HWND hwnd;
};

LRESULT CALLBACK PartnerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* partner = reinterpret_cast<WindowPartner*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  switch (msg) {
    case kPing:
      SetEvent(partner->answer);
      return 0;
    case kStop:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

// Pumps the way the product's message-pumping wait does: a wait on the
// queue, then PeekMessageA/DispatchMessageA until it is empty.
DWORD WINAPI WindowPartnerThread(LPVOID p) {
  auto* partner = static_cast<WindowPartner*>(p);
  WNDCLASSA wc = {};
  wc.lpfnWndProc = PartnerProc;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "HandoffBenchPartner";
  RegisterClassA(&wc);
  partner->hwnd = CreateWindowExA(0, wc.lpszClassName, "", 0, 1, 1, 1, 1, HWND_MESSAGE, NULL, wc.hInstance, NULL);
  SetWindowLongPtrA(partner->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(partner));
  SetEvent(partner->ready);
  for (;;) {
    if (MsgWaitForMultipleObjects(0, NULL, FALSE, kBound, QS_ALLINPUT) != WAIT_OBJECT_0) break;
    MSG msg;
    bool quit = false;
    while (!quit && PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT)
        quit = true;
      else
        DispatchMessageA(&msg);
    }
    if (quit) break;
  }
  DestroyWindow(partner->hwnd);
  return 0;
}

void BM_PostMessageHandoff(benchmark::State& state) {
  WindowPartner partner{CreateEventA(NULL, TRUE, FALSE, NULL), CreateEventA(NULL, FALSE, FALSE, NULL), NULL};
  HANDLE thread = CreateThread(NULL, 0, WindowPartnerThread, &partner, 0, NULL);
  if (WaitForSingleObject(partner.ready, kBound) != WAIT_OBJECT_0 || partner.hwnd == NULL) {
    state.SkipWithError("partner window was not made");
  } else {
    CondVarPingPong floor;
    std::vector<double> handoff, base;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      PostMessageA(partner.hwnd, kPing, 0, 0);
      const bool answered = WaitForSingleObject(partner.answer, kBound) == WAIT_OBJECT_0;
      if (!Sample(state, answered ? Us(t0, Clock::now()) : -1, floor, handoff, base)) break;
    }
    SetCounters(state, handoff, base);
    PostMessageA(partner.hwnd, kStop, 0, 0);
  }
  WaitForSingleObject(thread, kBound);
  CloseHandle(thread);
  CloseHandle(partner.ready);
  CloseHandle(partner.answer);
}
BENCHMARK(BM_PostMessageHandoff)->UseManualTime()->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
