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

class MessageQueue;

// One message sent by another thread, waiting for the window's thread to run
// it. Invariant: made by the sender, queued on the receiver's queue; `done`,
// `failed` and `result` are written once, by the thread that runs it (or by
// the receiver's end), with KernelLock() held, and read by the sender under
// that lock; everything else is fixed before it is queued.
struct SentMessage {
  std::shared_ptr<WindowObject> window;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::shared_ptr<MessageQueue> sender;  // woken when the message is done
  LRESULT result = 0;
  bool done = false;
  bool failed = false;  // not run: the window or its thread was gone
};

// A thread's message queue. Invariant: every field but `tid` is touched only
// with KernelLock() held; any thread may post or send, only the owner takes
// and runs.
class MessageQueue : public InputSource {
 public:
  explicit MessageQueue(DWORD tid) : tid(tid) {}
  bool HasInput(DWORD wakeMask, bool anyQueued) const override;
  void InputSeen(DWORD wakeMask) override { changed &= ~wakeMask; }
  // The kinds of input (QS_ bits) the queue holds now.
  DWORD Holds() const;

  const DWORD tid;
  std::deque<QueuedMessage> messages;
  std::deque<std::shared_ptr<SentMessage>> sent;  // from other threads, oldest first
  // QS_ bits of input that arrived since the thread last looked at its queue
  // (PeekMessageA, GetMessageA, GetQueueStatus, a wait that woke for input).
  DWORD changed = 0;
  bool quitPending = false;  // PostQuitMessage: WM_QUIT comes once the posted messages are gone
  int quitCode = 0;
  bool dead = false;  // the thread ended; posts and sends fail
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

// One installed hook. `removed` is set by UnhookWindowsHookEx, so a chain
// already running passes it over.
struct Hook {
  HHOOK handle = NULL;
  HOOKPROC proc = nullptr;
  bool removed = false;
};

// What the user part keeps per thread. Invariant: used by its own thread
// only; the queue itself follows MessageQueue's rule.
struct UserThreadData {
  std::shared_ptr<MessageQueue> queue;
  std::vector<std::shared_ptr<WindowObject>> windows;
  // The thread's WH_CBT hooks, most recent first; and the chains running now
  // (innermost last), each as it stood when it began, with the position of
  // the hook being called, where CallNextHookEx goes on.
  std::vector<std::shared_ptr<Hook>> cbtHooks;
  struct RunningChain {
    std::vector<std::shared_ptr<Hook>> hooks;
    size_t position;
  };
  std::vector<RunningChain> runningChains;
};


// Runs the calling thread's WH_CBT chain for one code; the first hook's
// answer (0 when there is none).
LRESULT CallCbtHooks(int code, WPARAM wParam, LPARAM lParam);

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
// Runs, on the calling thread, the messages other threads have sent to its
// windows, oldest first, each answered to its sender. Returns whether it ran
// any. Takes KernelLock() itself; call without it.
bool RunSentMessages(MessageQueue& queue);
// SendMessageA to a window of another thread: queues the message there and
// waits until that thread has run it, running meanwhile whatever is sent to
// the calling thread. 0 with ERROR_INVALID_WINDOW_HANDLE when the window or
// its thread is gone before the message runs.
LRESULT SendToOtherThread(const std::shared_ptr<WindowObject>& window, UINT msg, WPARAM wParam, LPARAM lParam);
// Fails every message still sent to an ending thread's queue; with
// KernelLock() held, after the queue is marked dead.
void FailSentMessagesLocked(MessageQueue& queue);

}  // namespace winstandin
