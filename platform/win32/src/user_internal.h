// Internal pieces of the user part of the stand-in: window classes, windows,
// thread message queues (not installed).
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_internal.h"

namespace winstandin {

class WindowObject;

// One posted message and the window it is for (NULL for a thread message).
struct QueuedMessage {
  MSG msg;
  std::shared_ptr<WindowObject> window;
};

// A thread's message queue. Invariant: every field but `tid` is touched only
// with KernelLock() held; any thread may post, only the owner takes.
class MessageQueue : public InputSource {
 public:
  explicit MessageQueue(DWORD tid) : tid(tid) {}
  bool HasInput(DWORD wakeMask) const override;

  const DWORD tid;
  std::deque<QueuedMessage> messages;
  bool quitPending = false;  // PostQuitMessage: WM_QUIT comes once the posted messages are gone
  int quitCode = 0;
  bool dead = false;  // the thread ended; posts fail
};

struct WindowClass {
  std::string name;
  std::string menuName;
  WNDCLASSA info{};
  ATOM atom = 0;
  std::atomic<LONG> windows{0};  // live windows of the class
};

enum WindowState : int { kAlive = 0, kDestroying = 1, kDestroyed = 2 };

// One window. Invariant: `hwnd`, `tid`, `queue` and `cls` are fixed at
// creation; the long values are atomics any thread may read and write; the
// extra bytes are guarded by `extraLock`; `state` moves forward only
// (alive → destroying → destroyed), on the owner thread, and reaches
// kDestroyed with KernelLock() held, so a post that checks it under that lock
// never queues for a destroyed window.
class WindowObject {
 public:
  HWND hwnd = NULL;
  DWORD tid = 0;
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<WindowClass> cls;
  std::atomic<WNDPROC> proc{nullptr};
  std::atomic<LONG_PTR> userData{0};
  std::atomic<LONG_PTR> id{0};
  std::atomic<LONG_PTR> style{0};
  std::atomic<LONG_PTR> exStyle{0};
  std::atomic<LONG_PTR> instance{0};
  std::mutex extraLock;
  std::vector<unsigned char> extra;
  std::atomic<int> state{kAlive};

  bool Usable() const { return state.load() != kDestroyed; }
};

// What the user part keeps per thread. Invariant: used by its own thread
// only; the queue itself follows MessageQueue's rule.
struct UserThreadData {
  std::shared_ptr<MessageQueue> queue;
  std::vector<std::shared_ptr<WindowObject>> windows;
};

// The calling thread's data and queue, made on first use.
UserThreadData& CurrentUserData();
MessageQueue& CurrentQueue();
std::shared_ptr<MessageQueue> CurrentQueuePtr();
// A live queue by thread id, or nullptr.
std::shared_ptr<MessageQueue> QueueOfThread(DWORD tid);
// The window a handle names while it is usable (not yet destroyed), else
// nullptr.
std::shared_ptr<WindowObject> LookupWindow(HWND hwnd);
// The same, for a window the calling thread owns; else nullptr with the last
// error set (ERROR_INVALID_WINDOW_HANDLE, or ERROR_ACCESS_DENIED for another
// thread's window).
std::shared_ptr<WindowObject> LookupOwnWindow(HWND hwnd);
// Drops the window's queued messages; with KernelLock() held.
void PurgeMessagesLocked(MessageQueue& queue, const WindowObject* window);

}  // namespace winstandin
