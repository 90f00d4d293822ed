// The waitable kernel objects of the stand-in (internal).
#pragma once

#include <windows.h>

#include <condition_variable>
#include <memory>

#include "kernel_internal.h"

namespace winstandin {

// Invariant: `signaled_` is touched only with KernelLock() held.
class EventObject : public Waitable {
 public:
  EventObject(bool manualReset, bool initialState) : manualReset_(manualReset), signaled_(initialState) {}
  bool IsSignaled(DWORD tid) const override;
  bool Acquire(DWORD tid) override;
  void Set();
  void Reset();

 private:
  const bool manualReset_;
  bool signaled_;
};

// Invariant: owner, recursion count and the abandoned flag are touched only
// with KernelLock() held; while owned, the mutex is in its owner's
// ThreadState::ownedMutexes.
class MutexObject : public Waitable, public std::enable_shared_from_this<MutexObject> {
 public:
  bool IsSignaled(DWORD tid) const override;
  // Called on the thread that takes the mutex (tid is its id).
  bool Acquire(DWORD tid) override;
  // ERROR_SUCCESS, or ERROR_NOT_OWNER when `tid` does not own it.
  DWORD Release(DWORD tid);
  // The owner ended holding it.
  void Abandon();

 private:
  void Forget(ThreadState& state);

  DWORD owner_ = 0;  // thread id, 0 when free
  DWORD recursion_ = 0;
  bool abandoned_ = false;
};

// Marks every mutex the ending thread still owns abandoned and wakes their
// waiters. Takes KernelLock() itself.
void AbandonOwnedMutexes(ThreadState& state);

// A thread as a waitable object: signaled once the thread has ended.
// Invariant: `ended_`, `exitCode_`, `suspendCount_` and `priority_` are
// touched only with KernelLock() held; `tid_` is fixed at construction.
class ThreadObject : public Waitable {
 public:
  explicit ThreadObject(DWORD tid, DWORD suspendCount = 0) : tid_(tid), suspendCount_(suspendCount) {}
  bool IsSignaled(DWORD) const override { return ended_; }
  bool Acquire(DWORD) override { return false; }

  DWORD Tid() const { return tid_; }
  bool Ended() const { return ended_; }
  DWORD ExitCode() const { return exitCode_; }
  void End(DWORD exitCode) {
    ended_ = true;
    exitCode_ = exitCode;
    Waiters().WakeAll();
  }
  // ResumeThread's step: returns the count before it. At 0 the thread goes
  // on: a new one enters its routine, a waiting one looks at its wait again.
  DWORD Resume() {
    const DWORD before = suspendCount_;
    if (suspendCount_ > 0 && --suspendCount_ == 0) {
      resumed_.notify_all();
      Waiters().WakeAll();
    }
    return before;
  }
  // SuspendThread's step: returns the count before it.
  DWORD Suspend() { return suspendCount_++; }
  DWORD SuspendCount() const { return suspendCount_; }
  // Blocks the new thread until its suspend count is 0. `lk` holds KernelLock().
  void WaitUntilResumed(std::unique_lock<std::mutex>& lk) {
    resumed_.wait(lk, [this] { return suspendCount_ == 0; });
  }
  int priority_ = THREAD_PRIORITY_NORMAL;

 private:
  const DWORD tid_;
  bool ended_ = false;
  DWORD exitCode_ = 0;
  DWORD suspendCount_;
  std::condition_variable resumed_;
};

}  // namespace winstandin
