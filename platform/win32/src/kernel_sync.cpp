// Events, mutexes, the wait core and Sleep.
#include <windows.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "kernel_internal.h"
#include "kernel_objects.h"

namespace winstandin {

std::mutex& KernelLock() {
  // Leaked on purpose: threads ending during static destruction still lock
  // it. Held across fork(), so a child never inherits it locked.
  static std::mutex* lock = [] {
    auto* m = new std::mutex;
    pthread_atfork([] { KernelLock().lock(); }, [] { KernelLock().unlock(); }, [] { KernelLock().unlock(); });
    return m;
  }();
  return *lock;
}

// Built while the library loads, before a thread of the program can be in
// the middle of building it: a fork() at that moment would leave the child
// waiting for good on the half-done initialisation.
[[maybe_unused]] const bool g_kernelLockAtLoad = (KernelLock(), true);

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word");

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void Waiter::SleepUntil(std::unique_lock<std::mutex>& lk, const std::chrono::steady_clock::time_point* deadline) {
  // Cleared under the lock, after the caller's last look: a Wake from then
  // on finds it 0 and sets it, so the futex wait below returns at once.
  woken_.store(0, std::memory_order_relaxed);
  timespec at{};
  if (deadline != nullptr) {
    // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  lk.unlock();
  // Ends woken, at the deadline (ETIMEDOUT), on a signal (EINTR) or at once
  // when already woken (EAGAIN); the caller looks again in every case.
  (void)Futex(&woken_, FUTEX_WAIT_BITSET_PRIVATE, 0, deadline != nullptr ? &at : nullptr);
  lk.lock();
}

void Waiter::Wake() {
  if (woken_.exchange(1, std::memory_order_relaxed) == 0) (void)Futex(&woken_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void WaitList::Remove(Waiter* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::WakeAll() {
  for (Waiter* w : waiters_) w->Wake();
}

// ---- Event -----------------------------------------------------------------

bool EventObject::IsSignaled(DWORD) const { return signaled_; }

bool EventObject::Acquire(DWORD) {
  // A wait takes an auto-reset event; a manual-reset one stays as it is.
  if (!manualReset_) signaled_ = false;
  return false;
}

void EventObject::Set() {
  signaled_ = true;
  Waiters().WakeAll();
}

void EventObject::Reset() { signaled_ = false; }

// ---- Mutex -----------------------------------------------------------------

bool MutexObject::IsSignaled(DWORD tid) const { return owner_ == 0 || owner_ == tid; }

bool MutexObject::Acquire(DWORD tid) {
  if (owner_ == tid) {
    ++recursion_;
    return false;
  }
  owner_ = tid;
  recursion_ = 1;
  ThreadState& me = CurrentThread();
  me.ownedMutexes.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
  const bool abandoned = abandoned_;
  abandoned_ = false;
  return abandoned;
}

DWORD MutexObject::Release(DWORD tid) {
  if (owner_ != tid || recursion_ == 0) return ERROR_NOT_OWNER;
  if (--recursion_ == 0) {
    owner_ = 0;
    Forget(CurrentThread());
    Waiters().WakeAll();
  }
  return ERROR_SUCCESS;
}

void MutexObject::Abandon() {
  owner_ = 0;
  recursion_ = 0;
  abandoned_ = true;
  Waiters().WakeAll();
}

void MutexObject::Forget(ThreadState& state) {
  auto& owned = state.ownedMutexes;
  for (auto it = owned.begin(); it != owned.end(); ++it) {
    if (it->get() == this) {
      owned.erase(it);
      return;
    }
  }
}

void AbandonOwnedMutexes(ThreadState& state) {
  std::lock_guard<std::mutex> lk(KernelLock());
  for (auto& m : state.ownedMutexes) m->Abandon();
  state.ownedMutexes.clear();
}

// ---- Wait core ---------------------------------------------------------------

namespace {

// The result of one look at the wait's objects, made with KernelLock() held.
// Takes what the wait is satisfied with and returns true with the wait result.
bool TryComplete(DWORD count, const std::array<std::shared_ptr<KernelObject>, MAXIMUM_WAIT_OBJECTS>& objects,
                 bool waitAll, InputSource* input, DWORD wakeMask, bool anyQueued, DWORD tid, DWORD* result) {
  if (waitAll) {
    for (DWORD i = 0; i < count; ++i)
      if (!objects[i]->IsSignaled(tid)) return false;
    if (input != nullptr && !input->HasInput(wakeMask, anyQueued)) return false;
    if (input != nullptr) input->InputSeen(wakeMask);
    // All at one moment, under the one lock: take them together.
    DWORD abandonedIndex = count;
    for (DWORD i = 0; i < count; ++i)
      if (objects[i]->Acquire(tid) && abandonedIndex == count) abandonedIndex = i;
    *result = abandonedIndex == count ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandonedIndex;
    return true;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (objects[i]->IsSignaled(tid)) {
      *result = (objects[i]->Acquire(tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
      return true;
    }
  }
  if (input != nullptr && input->HasInput(wakeMask, anyQueued)) {
    input->InputSeen(wakeMask);
    *result = WAIT_OBJECT_0 + count;
    return true;
  }
  return false;
}

}  // namespace

DWORD WaitCore(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, InputSource* input,
               DWORD wakeMask, bool anyQueued) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count == 0 && input == nullptr) || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The references keep every object alive for the whole wait, even if
  // another thread closes its handle meanwhile.
  std::array<std::shared_ptr<KernelObject>, MAXIMUM_WAIT_OBJECTS> objects;
  std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> waitables{};
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookupHandle(handles[i]);
    waitables[i] = dynamic_cast<Waitable*>(objects[i].get());
    // Only objects built on Waitable carry a wait list; anything else (a
    // device, say) cannot be waited on here.
    if (waitables[i] == nullptr || !waitables[i]->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  if (waitAll) {
    for (DWORD i = 0; i < count; ++i)
      for (DWORD j = i + 1; j < count; ++j)
        if (objects[i] == objects[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  const DWORD tid = GetCurrentThreadId();
  const bool forever = milliseconds == INFINITE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);

  // The calling thread's own object, when it has one: a thread that has
  // never been given a handle cannot have been suspended.
  const std::shared_ptr<ThreadObject> me = CurrentThread().self;
  Waiter waiter;
  DWORD result = WAIT_TIMEOUT;
  std::unique_lock<std::mutex> lk(KernelLock());
  // Takes the waiter off every list on any way out, while the lock is still
  // held: a failed Add (out of memory) must not leave a list pointing at this
  // stack frame.
  struct Registration {
    Waiter* waiter;
    DWORD count;
    Waitable* const* waitables;
    InputSource* input;
    ThreadObject* self;
    bool active = false;
    ~Registration() {
      if (!active) return;
      for (DWORD i = 0; i < count; ++i) waitables[i]->Waiters().Remove(waiter);
      if (input != nullptr) input->Waiters().Remove(waiter);
      if (self != nullptr) self->Waiters().Remove(waiter);
    }
  } registration{&waiter, count, waitables.data(), input, me.get()};
  for (;;) {
    // A suspended thread's wait neither completes nor times out: it goes on
    // only once ResumeThread (which wakes it through its own object's list)
    // has brought the count back to 0, and then looks again.
    const bool suspended = me && me->SuspendCount() > 0;
    if (!suspended) {
      if (TryComplete(count, objects, waitAll, input, wakeMask, anyQueued, tid, &result)) break;
      if (!forever && std::chrono::steady_clock::now() >= deadline) {
        result = WAIT_TIMEOUT;
        break;
      }
    }
    if (!registration.active) {
      registration.active = true;
      for (DWORD i = 0; i < count; ++i) waitables[i]->Waiters().Add(&waiter);
      if (input != nullptr) input->Waiters().Add(&waiter);
      if (me) me->Waiters().Add(&waiter);
    }
    // Every change that could end the wait happens under the lock and wakes
    // this waiter, so sleeping here misses nothing.
    waiter.SleepUntil(lk, forever || suspended ? nullptr : &deadline);
  }
  return result;
}

}  // namespace winstandin

using namespace winstandin;

// A new event; lpEventAttributes and lpName are ignored.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
  return NoThrow<HANDLE>(static_cast<HANDLE>(NULL), [&]() -> HANDLE {
    return InsertHandle(std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
  });
}

// FALSE with ERROR_INVALID_HANDLE when the handle is not an event.
BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto event = LookupHandleAs<EventObject>(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  event->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto event = LookupHandleAs<EventObject>(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  event->Reset();
  return TRUE;
}

// A new mutex, owned by the caller when bInitialOwner; names are ignored.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
  return NoThrow<HANDLE>(static_cast<HANDLE>(NULL), [&]() -> HANDLE {
    auto mutex = std::make_shared<MutexObject>();
    if (bInitialOwner) {
      std::lock_guard<std::mutex> lk(KernelLock());
      mutex->Acquire(GetCurrentThreadId());
    }
    return InsertHandle(std::move(mutex));
  });
}

// FALSE with ERROR_NOT_OWNER unless the caller owns the mutex,
// ERROR_INVALID_HANDLE when the handle is not a mutex.
BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto mutex = LookupHandleAs<MutexObject>(hMutex);
  if (!mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD error;
  {
    std::lock_guard<std::mutex> lk(KernelLock());
    error = mutex->Release(GetCurrentThreadId());
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return NoThrow<DWORD>(WAIT_FAILED, [&] { return WaitCore(1, &hHandle, false, dwMilliseconds, nullptr, 0); });
}

// nCount 0 is a parameter error here, as on Windows.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return NoThrow<DWORD>(WAIT_FAILED,
                        [&] { return WaitCore(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, nullptr, 0); });
}

// Sleep(0) yields the rest of the time slice; INFINITE sleeps for good.
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
  } else if (dwMilliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
  return 0;
}

void WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }
