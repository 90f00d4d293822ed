// Thread message queues: posting, peeking, getting, dispatching, and the
// wait that includes the queue.
#include <windows.h>

#include "user_internal.h"

namespace winstandin {

bool MessageQueue::HasInput(DWORD wakeMask) const {
  if ((wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) == 0) return false;
  if (quitPending) return true;
  for (const QueuedMessage& m : messages)
    if (!m.window || m.window->Usable()) return true;
  return false;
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
    queue.Waiters().Add(&waiter);
    // Every post wakes the queue's waiters under this lock, so no post is missed.
    while (!PeekLocked(queue, hWnd, wMsgFilterMin, wMsgFilterMax, true, lpMsg)) waiter.cv.wait(lk);
    queue.Waiters().Remove(&waiter);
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
    DWORD status = queue.HasInput(QS_POSTMESSAGE) ? (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE) : 0;
    status &= flags;
    return (status << 16) | status;
  });
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
  return NoThrow<DWORD>(WAIT_FAILED, [&]() -> DWORD {
    return WaitCore(nCount, pHandles, fWaitAll != FALSE, dwMilliseconds, &CurrentQueue(), dwWakeMask);
  });
}
