// Thread message queues: posting, sending to another thread, peeking,
// getting, dispatching, and the wait that includes the queue.
#include <windows.h>

#include "user_internal.h"

namespace winstandin {

namespace {

constexpr DWORD kPosted = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;

// Keeps a waiter on a queue's wait list until the scope ends, however it
// ends (a window procedure run meanwhile may throw or end the thread); the
// lock is taken back first if it was let go.
class QueueWaitRegistration {
 public:
  QueueWaitRegistration(MessageQueue& queue, Waiter* waiter, std::unique_lock<std::mutex>& lock)
      : queue_(queue), waiter_(waiter), lock_(lock) {
    queue_.Waiters().Add(waiter_);
  }
  ~QueueWaitRegistration() {
    if (!lock_.owns_lock()) lock_.lock();
    queue_.Waiters().Remove(waiter_);
  }
  QueueWaitRegistration(const QueueWaitRegistration&) = delete;
  QueueWaitRegistration& operator=(const QueueWaitRegistration&) = delete;

 private:
  MessageQueue& queue_;
  Waiter* waiter_;
  std::unique_lock<std::mutex>& lock_;
};

}  // namespace

DWORD MessageQueue::Holds() const {
  DWORD bits = sent.empty() ? 0 : QS_SENDMESSAGE;
  if (quitPending) return bits | kPosted;
  for (const QueuedMessage& m : messages)
    if (!m.window || m.window->Usable()) return bits | kPosted;
  return bits;
}

bool MessageQueue::HasInput(DWORD wakeMask, bool anyQueued) const {
  const DWORD held = Holds() & wakeMask;
  return (anyQueued ? held : held & changed) != 0;
}

bool RunSentMessages(MessageQueue& queue) {
  bool ran = false;
  for (;;) {
    std::shared_ptr<SentMessage> m;
    {
      std::lock_guard<std::mutex> lk(KernelLock());
      if (queue.sent.empty()) return ran;
      m = std::move(queue.sent.front());
      queue.sent.pop_front();
    }
    ran = true;
    // Answered on every way out, so that its sender never waits for good.
    struct Answer {
      SentMessage& m;
      LRESULT result = 0;
      bool failed = true;
      ~Answer() {
        std::lock_guard<std::mutex> lk(KernelLock());
        m.result = result;
        m.failed = failed;
        m.done = true;
        m.sender->Waiters().WakeAll();
      }
    } answer{*m};
    // A window destroyed since the send does not see it, as on Windows.
    if (m->window->Usable()) {
      WNDPROC proc = m->window->proc.load();
      answer.result = proc != nullptr ? proc(m->window->hwnd, m->msg, m->wParam, m->lParam) : 0;
      answer.failed = false;
    }
  }
}

void FailSentMessagesLocked(MessageQueue& queue) {
  for (auto& m : queue.sent) {
    m->failed = true;
    m->done = true;
    m->sender->Waiters().WakeAll();
  }
}

LRESULT SendToOtherThread(const std::shared_ptr<WindowObject>& window, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<MessageQueue> self = CurrentQueuePtr();
  auto m = std::make_shared<SentMessage>();
  m->window = window;
  m->msg = msg;
  m->wParam = wParam;
  m->lParam = lParam;
  m->sender = self;
  Waiter waiter;
  std::unique_lock<std::mutex> lk(KernelLock());
  // Registered before the message is queued: its answer cannot come unseen.
  QueueWaitRegistration registration(*self, &waiter, lk);
  MessageQueue& target = *window->queue;
  if (target.dead || !window->Usable()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  target.sent.push_back(m);
  target.changed |= QS_SENDMESSAGE;
  target.Waiters().WakeAll();
  while (!m->done) {
    // Meanwhile the calling thread answers what is sent to it, so two
    // threads that send to each other do not wait on each other for good.
    if (!self->sent.empty()) {
      lk.unlock();
      RunSentMessages(*self);
      lk.lock();
      continue;
    }
    waiter.Sleep(lk);
  }
  if (m->failed) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return m->result;
}

void PurgeMessagesLocked(MessageQueue& queue, const WindowObject* window) {
  for (auto it = queue.messages.begin(); it != queue.messages.end();) {
    if (it->window.get() == window)
      it = queue.messages.erase(it);
    else
      ++it;
  }
}

namespace {

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

bool InRange(UINT message, UINT low, UINT high) {
  return (low == 0 && high == 0) || (message >= low && message <= high);
}

// One look at the queue, with KernelLock() held. Messages for windows
// destroyed meanwhile are dropped on the way. WM_QUIT from PostQuitMessage
// comes only when no posted message matches, and then whatever the window
// and range filters say, as on Windows.
bool PeekLocked(MessageQueue& queue, HWND filter, UINT low, UINT high, bool remove, MSG* out) {
  // The thread has looked: nothing queued now counts as new input.
  queue.changed = 0;
  for (auto it = queue.messages.begin(); it != queue.messages.end();) {
    if (it->window && !it->window->Usable()) {
      it = queue.messages.erase(it);
      continue;
    }
    const bool windowMatches = filter == NULL || (filter == kThreadMessagesOnly ? !it->window
                                                                               : it->msg.hwnd == filter);
    if (windowMatches && InRange(it->msg.message, low, high)) {
      *out = it->msg;
      if (remove) queue.messages.erase(it);
      return true;
    }
    ++it;
  }
  if (queue.quitPending) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(queue.quitCode);
    out->time = GetTickCount();
    if (remove) queue.quitPending = false;
    return true;
  }
  return false;
}

// False with ERROR_INVALID_WINDOW_HANDLE when `filter` names no window of
// the calling thread.
bool FilterIsValid(HWND filter) {
  if (filter == NULL || filter == kThreadMessagesOnly) return true;
  auto window = LookupWindow(filter);
  if (!window || window->tid != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

// Queues the message unless the queue's thread has ended or the window has
// been destroyed; both are checked under the lock that destruction takes.
BOOL Post(const std::shared_ptr<MessageQueue>& queue, std::shared_ptr<WindowObject> window, HWND hWnd, UINT Msg,
          WPARAM wParam, LPARAM lParam, DWORD errorIfGone) {
  QueuedMessage m;
  m.msg.hwnd = hWnd;
  m.msg.message = Msg;
  m.msg.wParam = wParam;
  m.msg.lParam = lParam;
  m.msg.time = GetTickCount();
  m.window = std::move(window);
  {
    std::lock_guard<std::mutex> lk(KernelLock());
    if (!queue->dead && (!m.window || m.window->Usable())) {
      queue->messages.push_back(std::move(m));
      queue->changed |= kPosted;
      queue->Waiters().WakeAll();
      return TRUE;
    }
  }
  SetLastError(errorIfGone);
  return FALSE;
}

}  // namespace

}  // namespace winstandin

using namespace winstandin;

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (hWnd == NULL) return Post(CurrentQueuePtr(), nullptr, NULL, Msg, wParam, lParam, ERROR_INVALID_THREAD_ID);
    auto window = LookupWindow(hWnd);
    if (!window) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    auto queue = window->queue;
    return Post(queue, std::move(window), hWnd, Msg, wParam, lParam, ERROR_INVALID_WINDOW_HANDLE);
  });
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    auto queue = idThread == GetCurrentThreadId() ? CurrentQueuePtr() : QueueOfThread(idThread);
    if (!queue) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    return Post(queue, nullptr, NULL, Msg, wParam, lParam, ERROR_INVALID_THREAD_ID);
  });
}

// Cannot fail on Windows; here a queue that cannot be made (out of memory)
// means the quit is lost rather than an exception thrown.
void WINAPI PostQuitMessage(int nExitCode) {
  NoThrow<bool>(false, [&] {
    MessageQueue& queue = CurrentQueue();
    std::lock_guard<std::mutex> lk(KernelLock());
    queue.quitPending = true;
    queue.quitCode = nExitCode;
    queue.changed |= kPosted;
    queue.Waiters().WakeAll();
    return true;
  });
}

// PM_NOYIELD is accepted and means nothing here.
BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (lpMsg == NULL) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
    if (!FilterIsValid(hWnd)) return FALSE;
    MessageQueue& queue = CurrentQueue();
    // Sent messages are never returned; they run here, before the look.
    RunSentMessages(queue);
    std::lock_guard<std::mutex> lk(KernelLock());
    return PeekLocked(queue, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, lpMsg) ? TRUE
                                                                                                       : FALSE;
  });
}

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  return NoThrow<BOOL>(static_cast<BOOL>(-1), [&]() -> BOOL {
    if (lpMsg == NULL) {
      SetLastError(ERROR_NOACCESS);
      return -1;
    }
    if (!FilterIsValid(hWnd)) return -1;
    MessageQueue& queue = CurrentQueue();
    Waiter waiter;
    std::unique_lock<std::mutex> lk(KernelLock());
    QueueWaitRegistration registration(queue, &waiter, lk);
    // Every post and send wakes the queue's waiters under this lock, so none
    // is missed; sent messages run while the thread waits for a posted one.
    for (;;) {
      if (!queue.sent.empty()) {
        lk.unlock();
        RunSentMessages(queue);
        lk.lock();
        continue;
      }
      if (PeekLocked(queue, hWnd, wMsgFilterMin, wMsgFilterMax, true, lpMsg)) break;
      waiter.Sleep(lk);
    }
    return lpMsg->message == WM_QUIT ? 0 : TRUE;
  });
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
  if (lpMsg == NULL || lpMsg->hwnd == NULL) return 0;
  auto window = LookupOwnWindow(lpMsg->hwnd);
  if (!window) return 0;
  WNDPROC proc = window->proc.load();
  return proc != nullptr ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

DWORD WINAPI GetQueueStatus(UINT flags) {
  return NoThrow<DWORD>(0, [&]() -> DWORD {
    MessageQueue& queue = CurrentQueue();
    std::lock_guard<std::mutex> lk(KernelLock());
    const DWORD holds = queue.Holds() & flags;
    const DWORD fresh = holds & queue.changed;
    // Asked about, these kinds are no longer new.
    queue.changed &= ~static_cast<DWORD>(flags);
    return (holds << 16) | fresh;
  });
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                         DWORD dwWakeMask, DWORD dwFlags) {
  return NoThrow<DWORD>(WAIT_FAILED, [&]() -> DWORD {
    return WaitCore(nCount, pHandles, (dwFlags & MWMO_WAITALL) != 0, dwMilliseconds, &CurrentQueue(), dwWakeMask,
                    (dwFlags & MWMO_INPUTAVAILABLE) != 0);
  });
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                     fWaitAll != FALSE ? MWMO_WAITALL : 0);
}
