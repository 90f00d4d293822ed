// Cost of reading the key switch: one driver-path reading (two opens, two
// requests, two closes), the direct path for comparison, and the processor
// time of a poller that runs for ten seconds through the driver, and how
// soon a poller ends once told to stop.
#include <benchmark/benchmark.h>

#include <windows.h>

#include "hardware/PortIo.h"
#include "service/Keylock.h"

namespace {

void BM_ReadKeySwitchDriver(benchmark::State& state) {
  CPortIo io;
  BYTE last = 0;
  for (auto _ : state) {
    last = ReadKeySwitch(PLATFORM_NT, io);
    benchmark::DoNotOptimize(last);
  }
  if (last == 0) state.SkipWithError("the port driver did not answer");
}
BENCHMARK(BM_ReadKeySwitchDriver);

void BM_ReadKeySwitchDirect(benchmark::State& state) {
  CPortIo io;
  for (auto _ : state) benchmark::DoNotOptimize(ReadKeySwitch(PLATFORM_OTHER, io));
}
BENCHMARK(BM_ReadKeySwitchDirect);

// One poller on a service object for ten seconds of wall time; the reported
// CPU time is the whole process's, and the main thread only waits.
void BM_PollerTenSeconds(benchmark::State& state) {
  for (auto _ : state) {
    CKeylock* keylock = new CKeylock;
    keylock->m_hPollStop = CreateEventA(NULL, TRUE, FALSE, NULL);
    keylock->m_hPollThread = CreateThread(NULL, 0, KeylockPollThread, keylock, 0, NULL);
    Sleep(10000);
    SetEvent(keylock->m_hPollStop);
    WaitForSingleObject(keylock->m_hPollThread, 10000);
    CloseHandle(keylock->m_hPollThread);
    CloseHandle(keylock->m_hPollStop);
    keylock->m_hPollThread = NULL;
    keylock->m_hPollStop = NULL;
    state.counters["key_position"] = static_cast<double>(keylock->m_KeyPosition.load());
    keylock->InternalRelease();
  }
}
BENCHMARK(BM_PollerTenSeconds)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// From the stop event to the poller's end, with the poller in its pause:
// the wait ends the pause at once instead of sleeping it out.
void BM_PollerStop(benchmark::State& state) {
  CKeylock* keylock = new CKeylock;
  for (auto _ : state) {
    state.PauseTiming();
    keylock->m_hPollStop = CreateEventA(NULL, TRUE, FALSE, NULL);
    keylock->m_hPollThread = CreateThread(NULL, 0, KeylockPollThread, keylock, 0, NULL);
    Sleep(50);  // past the baseline and the first cycle, into the pause
    state.ResumeTiming();
    SetEvent(keylock->m_hPollStop);
    WaitForSingleObject(keylock->m_hPollThread, 10000);
    state.PauseTiming();
    CloseHandle(keylock->m_hPollThread);
    CloseHandle(keylock->m_hPollStop);
    keylock->m_hPollThread = NULL;
    keylock->m_hPollStop = NULL;
    state.ResumeTiming();
  }
  keylock->InternalRelease();
}
BENCHMARK(BM_PollerStop)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
