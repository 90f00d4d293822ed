// Cost of tracing: CALLS traced property calls (two basic lines each)
// through one service object, whose trace switches come from the environment
// as in any program (ZOR_OPOS_TRACE, ZOR_OPOS_LOG_FILE, ZOR_OPOS_FLUSH).
// Prints the calls, the lines the object wrote (the calls' and the
// destructor's) and the mean wall time of one call. Plain C++ on Win32 names,
// so it builds natively and with MinGW; scripts/trace-writes.sh runs it under
// strace on both C runtimes to count the write system calls per line.
//
//   trace_lines [CALLS]          default 500 calls, 1,001 lines
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "keylock_probe.h"
#include "service/Keylock.h"

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 500;
  if (calls <= 0) {
    std::fprintf(stderr, "usage: trace_lines [CALLS]   (CALLS > 0)\n");
    return 2;
  }
  CKeylock* keylock = new CKeylock;
  if (keylock_test::KeylockProbe(keylock).TraceStream() == nullptr) {
    std::fprintf(stderr, "trace_lines: no trace log: set ZOR_OPOS_TRACE=on and ZOR_OPOS_LOG_FILE to a file\n");
    keylock->InternalRelease();
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) keylock->GetPropertyNumber(PIDX_ServiceObjectVersion);
  const auto end = std::chrono::steady_clock::now();
  keylock->InternalRelease();  // the destructor's line, then the stream is closed

  const double us = std::chrono::duration<double, std::micro>(end - start).count();
  std::printf("calls %ld lines %ld us_per_call %.2f us_per_line %.2f\n", calls, 2 * calls + 1, us / calls,
              us / (2.0 * calls));
  return 0;
}
