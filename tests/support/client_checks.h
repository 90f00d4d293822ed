// What the Windows client programs (co_client, control_app) share: the
// check reporter, which prints one "ok"/"FAIL" line a check and counts them
// for the program's summary line and exit status, and the key positions
// they turn the key to. Header-only, so that the clients stay programs of
// the Win32/COM libraries alone (it ships with the co_client sample).
#ifndef KEYLOCK_TESTS_CLIENT_CHECKS_H
#define KEYLOCK_TESTS_CLIENT_CHECKS_H

#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "keylock_test.h"

namespace client_checks {

// The counts of the program's checks; read by its summary line. Touched by
// one thread at a time: each client's checks run one after the other.
inline int g_checks = 0;
inline int g_failures = 0;

// Prints the check's line (printf-style description) and counts it;
// returns ok, so that a failed precondition can end a step.
inline bool Check(bool ok, const char* format, ...) {
  ++g_checks;
  if (!ok) ++g_failures;
  std::printf("%s ", ok ? "ok  " : "FAIL");
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
  return ok;
}

// A key switch byte of register 0x26 and the KeyPosition it decodes to.
struct Key {
  const char* name;
  BYTE value;
  LONG position;
};
constexpr Key kLock{"lock", keylock_test::KEY_LOCK, 1};
constexpr Key kNormal{"normal", keylock_test::KEY_NORMAL, 2};
constexpr Key kSupervisor{"supervisor", keylock_test::KEY_SUPERVISOR, 3};

}  // namespace client_checks

#endif  // KEYLOCK_TESTS_CLIENT_CHECKS_H
