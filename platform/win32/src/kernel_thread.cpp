// Threads: ids, per-thread state, CreateThread and its trampoline, the
// thread-end hook, ExitThread and exit codes.
#include <windows.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "kernel_internal.h"
#include "kernel_objects.h"
#include "winstandin/threadhooks.h"

namespace winstandin {
namespace {

// The modules' thread-end callbacks. Invariant: the list changes only under
// `lock`, which is a shared_mutex held shared while a thread runs the
// callbacks, so a module's removal (exclusive) waits for callbacks still
// running before it is unloaded. Leaked on purpose: threads may still end
// during static destruction.
struct DetachHooks {
  std::shared_mutex lock;
  std::vector<WINSTANDIN_THREAD_DETACH> callbacks;
};
DetachHooks& Hooks() {
  static DetachHooks* hooks = new DetachHooks;
  return *hooks;
}

void RunDetachHooks() {
  DetachHooks& h = Hooks();
  std::shared_lock<std::shared_mutex> lk(h.lock);
  for (WINSTANDIN_THREAD_DETACH callback : h.callbacks) callback();
}

void EndThread(ThreadState& state) {
  if (state.ended) return;
  state.ended = true;
  // Mutexes first, so a thread that waits for this one's end and then for
  // its mutex finds the mutex already abandoned.
  AbandonOwnedMutexes(state);
  // The modules' own per-thread clean-up, while the thread's windows still
  // take messages.
  RunDetachHooks();
  UserThreadEnded(state);
  if (state.self) {
    std::lock_guard<std::mutex> lk(KernelLock());
    state.self->End(state.exitCode);
  }
}

// The thread-end hook: the destructor of a thread_local runs on every thread
// that touched the layer, whoever made it, also when it ends by
// pthread_exit.
struct ThreadStateHolder {
  ThreadState state;
  ~ThreadStateHolder() { EndThread(state); }
};

thread_local ThreadStateHolder t_holder;
// Trivially destructible, so the id stays readable while other thread_local
// destructors run after the holder's.
thread_local DWORD t_tid = 0;

struct StartBlock {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
  std::shared_ptr<ThreadObject> object;
};

// Ends the thread's layer state on the way out, whether the routine returned
// or ExitThread unwound the stack (pthread_exit's forced unwind runs this
// destructor; nothing here catches it).
struct EndGuard {
  ThreadState& state;
  ~EndGuard() { EndThread(state); }
};

void* Trampoline(void* raw) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(raw));
  t_tid = start->object->Tid();
  ThreadState& state = CurrentThread();
  state.self = start->object;
  {
    std::unique_lock<std::mutex> lk(KernelLock());
    start->object->WaitUntilResumed(lk);
  }
  EndGuard guard{state};
  state.exitCode = start->routine(start->parameter);
  return nullptr;
}

// The pseudo handle's object is made on first use; if that fails (out of
// memory) the handle fails like an unknown one instead of throwing.
std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE h) {
  if (h == GetCurrentThread())
    return NoThrow<std::shared_ptr<ThreadObject>>(nullptr, [] { return CurrentThreadObject(); });
  return LookupHandleAs<ThreadObject>(h);
}

}  // namespace

DWORD NewThreadId() {
  // Multiples of 4 like Windows' ids; never 0, never reused.
  static std::atomic<DWORD> next{0x104};
  return next.fetch_add(4);
}

ThreadState& CurrentThread() {
  ThreadState& state = t_holder.state;
  if (state.tid == 0) state.tid = GetCurrentThreadId();
  return state;
}

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  ThreadState& state = CurrentThread();
  if (!state.self) state.self = std::make_shared<ThreadObject>(state.tid);
  return state.self;
}

}  // namespace winstandin

using namespace winstandin;

DWORD WINAPI GetCurrentThreadId(void) {
  if (t_tid == 0) t_tid = NewThreadId();
  return t_tid;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// Returns the thread's handle, or NULL with ERROR_INVALID_PARAMETER (no
// routine) or ERROR_NOT_ENOUGH_MEMORY (the system refused a thread). The
// thread runs detached; its object lives while the handle or the thread do.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId) {
  return NoThrow<HANDLE>(static_cast<HANDLE>(NULL), [&]() -> HANDLE {
    if (lpStartAddress == NULL) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return NULL;
    }
    const DWORD tid = NewThreadId();
    auto object = std::make_shared<ThreadObject>(tid, (dwCreationFlags & CREATE_SUSPENDED) != 0 ? 1u : 0u);
    // Everything that can fail to allocate comes before the handle exists,
    // so a failure leaves no handle behind.
    auto start = std::make_unique<StartBlock>(StartBlock{lpStartAddress, lpParameter, object});
    HANDLE handle = InsertHandle(object);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      size_t size = std::max<size_t>(dwStackSize, PTHREAD_STACK_MIN);
      size = (size + page - 1) / page * page;
      pthread_attr_setstacksize(&attr, size);
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, Trampoline, start.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) start.release();  // the new thread owns it now
    if (rc != 0) {
      RemoveHandle(handle);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return NULL;
    }
    if (lpThreadId != NULL) *lpThreadId = tid;
    return handle;
  });
}

// The previous suspend count; (DWORD)-1 with ERROR_INVALID_HANDLE for a
// handle that is not a thread.
DWORD WINAPI ResumeThread(HANDLE hThread) {
  auto thread = ThreadFromHandle(hThread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  return thread->Resume();
}

// The previous suspend count; (DWORD)-1 with ERROR_INVALID_HANDLE for a
// handle that is not a thread. The thread stops at its next wait (see
// kernel.h).
DWORD WINAPI SuspendThread(HANDLE hThread) {
  auto thread = ThreadFromHandle(hThread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  return thread->Suspend();
}

void WINAPI ExitThread(DWORD dwExitCode) {
  CurrentThread().exitCode = dwExitCode;
  // Unwinds the stack (forced unwind); the trampoline's guard or the
  // thread-end hook then signals the thread's handle with this code.
  pthread_exit(nullptr);
}

// STILL_ACTIVE while the thread runs; FALSE with ERROR_INVALID_HANDLE for a
// handle that is not a thread, ERROR_INVALID_PARAMETER without lpExitCode.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto thread = ThreadFromHandle(hThread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpExitCode == NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  *lpExitCode = thread->Ended() ? thread->ExitCode() : static_cast<DWORD>(STILL_ACTIVE);
  return TRUE;
}

// Remembers the value (one of the THREAD_PRIORITY_ levels) without applying
// it; FALSE with ERROR_INVALID_PARAMETER for another value.
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  auto thread = ThreadFromHandle(hThread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const bool known = (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST) ||
                     nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL;
  if (!known) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  thread->priority_ = nPriority;
  return TRUE;
}

// THREAD_PRIORITY_ERROR_RETURN with ERROR_INVALID_HANDLE for a handle that is
// not a thread.
int WINAPI GetThreadPriority(HANDLE hThread) {
  auto thread = ThreadFromHandle(hThread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  return thread->priority_;
}

BOOL WINAPI WinStandinAddThreadDetach(WINSTANDIN_THREAD_DETACH callback) {
  if (callback == nullptr) return FALSE;
  DetachHooks& h = Hooks();
  std::unique_lock<std::shared_mutex> lk(h.lock);
  if (std::find(h.callbacks.begin(), h.callbacks.end(), callback) != h.callbacks.end()) return TRUE;
  return NoThrow<BOOL>(FALSE, [&] {
    h.callbacks.push_back(callback);
    return TRUE;
  });
}

BOOL WINAPI WinStandinRemoveThreadDetach(WINSTANDIN_THREAD_DETACH callback) {
  DetachHooks& h = Hooks();
  std::unique_lock<std::shared_mutex> lk(h.lock);
  auto it = std::find(h.callbacks.begin(), h.callbacks.end(), callback);
  if (it == h.callbacks.end()) return FALSE;
  h.callbacks.erase(it);
  return TRUE;
}
