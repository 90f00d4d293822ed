// Internal machinery shared by the kernel and user parts of the Win32
// stand-in (not installed): the one kernel lock, wait lists, the waitable
// base class, per-thread state and the wait core.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <system_error>
#include <memory>
#include <mutex>
#include <vector>

#include "handles.h"

namespace winstandin {

// Runs `body` and returns its result; a failed allocation (or a refused
// system lock) becomes `failure` with the last error set, so no exception
// leaves the layer. Anything else passes through untouched, in particular
// the forced unwind of ExitThread and exceptions of callers' own callbacks.
template <class R, class F>
R NoThrow(R failure, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::system_error&) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  return failure;
}

// The process-wide kernel lock. It guards the signal state of every waitable
// object, every wait list, every message queue and the per-thread lists of
// owned mutexes. Never held while calling out of the layer (window
// procedures, thread routines).
std::mutex& KernelLock();

// One blocked wait. Lives on the waiting thread's stack; registered with the
// wait list of every object it waits on for as long as it sleeps. Only its
// own thread sleeps on it; any thread holding KernelLock() may wake it.
// Sleeps on a futex of its own rather than a condition variable: a timed
// wait that ends by its time-out then takes the kernel lock back without
// marking it contended, so letting go of it costs no system call.
class Waiter {
 public:
  // With `lk` (KernelLock()) held, after the caller found nothing to take:
  // lets go of the lock, sleeps until Wake (or a spurious wake-up), and takes
  // it again. A Wake since the caller last held the lock is not missed.
  void Sleep(std::unique_lock<std::mutex>& lk) { SleepUntil(lk, nullptr); }
  // The same, also ending at `deadline` (nullptr: never).
  void SleepUntil(std::unique_lock<std::mutex>& lk, const std::chrono::steady_clock::time_point* deadline);
  // Called with KernelLock() held.
  void Wake();

 private:
  // 0 while the thread sleeps or is about to; 1 once woken.
  std::atomic<uint32_t> woken_{0};
};

// The waiters of one object. Invariant: touched only with KernelLock() held.
class WaitList {
 public:
  void Add(Waiter* w) { waiters_.push_back(w); }
  void Remove(Waiter* w);
  // Wakes every waiter; each re-checks its whole wait under the lock, so a
  // waiter that cannot take the object goes back to sleep.
  void WakeAll();

 private:
  std::vector<Waiter*> waiters_;
};

// Base of events, mutexes and threads. Invariant: its state and wait list are
// touched only with KernelLock() held.
class Waitable : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
  WaitList& Waiters() { return waiters_; }

 private:
  WaitList waiters_;
};

// The message queue side of MsgWaitForMultipleObjects, implemented by the
// user part. Invariant: HasInput, InputSeen and the wait list are used with
// KernelLock() held.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Input of the wakeMask kinds that is new (arrived since the thread last
  // looked), or with anyQueued any such input still queued.
  virtual bool HasInput(DWORD wakeMask, bool anyQueued) const = 0;
  // A wait returned for input of these kinds: it is no longer new.
  virtual void InputSeen(DWORD wakeMask) = 0;
  WaitList& Waiters() { return waiters_; }

 private:
  WaitList waiters_;
};

// The wait behind WaitForSingleObject, WaitForMultipleObjects and
// MsgWaitForMultipleObjects(Ex). `input` may be NULL (no queue in the wait);
// `anyQueued` is MWMO_INPUTAVAILABLE. Sets the last error on WAIT_FAILED.
// May throw std::bad_alloc (a wait list that cannot grow); the exported
// waits wrap it in NoThrow.
DWORD WaitCore(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, InputSource* input,
               DWORD wakeMask, bool anyQueued = false);

class ThreadObject;
class MutexObject;
struct UserThreadData;

// What the layer knows about one thread. Invariant: created and used by its
// own thread only, except `ownedMutexes`, which is guarded by KernelLock()
// (mutexes are taken and abandoned under it).
struct ThreadState {
  DWORD tid = 0;
  DWORD exitCode = 0;
  bool ended = false;
  std::shared_ptr<ThreadObject> self;       // made on demand for threads not started by CreateThread
  std::shared_ptr<UserThreadData> user;     // queue and windows, made by the user part on first use
  std::vector<std::shared_ptr<MutexObject>> ownedMutexes;
};

// The calling thread's state (made on first use).
ThreadState& CurrentThread();
// The thread object of the calling thread (made on first use).
std::shared_ptr<ThreadObject> CurrentThreadObject();
// A new process-unique thread id, never 0.
DWORD NewThreadId();

// Called once per thread as it ends, before its thread object is signaled:
// destroys the thread's windows without messages and drops its queue.
void UserThreadEnded(ThreadState& state);

}  // namespace winstandin
