// The cost of handing work from one thread to another and back, three ways:
// a bare std::condition_variable ping-pong (the floor), a SetEvent /
// WaitForSingleObject ping-pong with two auto-reset events, and a message
// posted to a window on another thread, dispatched there and answered by an
// event (the road a key change takes to the event window). Each iteration is
// one round trip. After the runs the program prints each Win32 hand-off's
// time as a multiple of the bare ping-pong.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A partner that never answers within this is broken; the run is stopped.
constexpr DWORD kBound = 5000;

// ---- The floor: std::condition_variable ---------------------------------------

// Invariant: `turn` and `stop` are guarded by `lock`; the main thread sets
// turn to 1 (ping), the partner sets it back to 0 (pong).
struct CondVarPair {
  std::mutex lock;
  std::condition_variable changed;
  int turn = 0;
  bool stop = false;
};

void BM_CondVarPingPong(benchmark::State& state) {
  CondVarPair pair;
  std::thread partner([&] {
    std::unique_lock<std::mutex> lk(pair.lock);
    for (;;) {
      pair.changed.wait(lk, [&] { return pair.turn == 1 || pair.stop; });
      if (pair.stop) return;
      pair.turn = 0;
      pair.changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lk(pair.lock);
    pair.turn = 1;
    pair.changed.notify_all();
    if (!pair.changed.wait_for(lk, std::chrono::milliseconds(kBound), [&] { return pair.turn == 0; })) {
      state.SkipWithError("partner did not answer");
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lk(pair.lock);
    pair.stop = true;
  }
  pair.changed.notify_all();
  partner.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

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
  for (auto _ : state) {
    SetEvent(pair.ping);
    if (WaitForSingleObject(pair.pong, kBound) != WAIT_OBJECT_0) {
      state.SkipWithError("partner did not answer");
      break;
    }
  }
  InterlockedExchange(&pair.stop, 1);
  SetEvent(pair.ping);
  WaitForSingleObject(partner, kBound);
  CloseHandle(partner);
  CloseHandle(pair.ping);
  CloseHandle(pair.pong);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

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
    for (auto _ : state) {
      PostMessageA(partner.hwnd, kPing, 0, 0);
      if (WaitForSingleObject(partner.answer, kBound) != WAIT_OBJECT_0) {
        state.SkipWithError("partner did not answer");
        break;
      }
    }
    PostMessageA(partner.hwnd, kStop, 0, 0);
  }
  WaitForSingleObject(thread, kBound);
  CloseHandle(thread);
  CloseHandle(partner.ready);
  CloseHandle(partner.answer);
}
BENCHMARK(BM_PostMessageHandoff)->UseRealTime();

// Console output as usual, plus the time per round trip of each benchmark,
// kept to print the ratios once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the mean stands for the benchmark; without, its run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
        means_[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration)
        perIteration_[name] = run.GetAdjustedRealTime();
    }
  }

  void PrintRatios() {
    for (const auto& mean : means_) perIteration_[mean.first] = mean.second;
    auto base = perIteration_.find("BM_CondVarPingPong");
    if (base == perIteration_.end() || base->second <= 0) return;
    std::printf("\nRound trip as a multiple of the std::condition_variable ping-pong (goal: at most 3):\n");
    for (const auto& entry : perIteration_) {
      if (entry.first == base->first) continue;
      std::printf("  %-24s %6.2f\n", entry.first.c_str(), entry.second / base->second);
    }
  }

 private:
  std::map<std::string, double> perIteration_;
  std::map<std::string, double> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
