// The tests' time: how long a case waits for what must happen, how long it
// watches for what must not, and the short periods the product cases run
// the service object at. One place, so that a slow machine (or Wine) is
// answered by changing a value here, not in every file.
#pragma once

#include <windows.h>

namespace keylock_test {

// A bound on a wait for something that must happen. Reached only when the
// case fails (a hang or a lost event), so it is generous: a loaded machine
// under Wine must never reach it.
constexpr DWORD kBound = 20000;

// A quiet stretch: how long a case watches for something that must not
// happen (a record that should not arrive, a line that should not be
// written). Ten poll periods at kTestPollMs.
constexpr DWORD kQuiet = 200;

// The poll period the product cases give the service object (the shortest a
// device entry may set), so that what takes "a few periods" takes little time.
constexpr DWORD kTestPollMs = 20;

// The Close bound the cases give a service object whose event thread they
// keep from ending: long enough that Close's wait is seen to last it, short
// next to the shipped bound.
constexpr DWORD kTestCloseBoundMs = 300;

}  // namespace keylock_test
