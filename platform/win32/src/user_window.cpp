// Window classes and windows: registration, creation, destruction, window
// longs, the default procedure, SendMessageA, the thread-end cleanup and the
// test control that makes creation fail.
#include <windows.h>
#include <winstandin/testing.h>

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "user_internal.h"

namespace winstandin {
namespace {

// Invariant: all fields are touched only with `lock` held; never held while a
// window procedure runs or together with KernelLock().
struct WindowTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<WindowObject>> windows;
  uintptr_t next = 0x10010;
  std::unordered_map<std::string, std::shared_ptr<WindowClass>> classes;  // by lower-case name
  ATOM nextAtom = 0xC000;
  std::unordered_map<DWORD, std::weak_ptr<MessageQueue>> queues;
};

// Leaked on purpose and held across fork(), like the handle table.
WindowTable& Table() {
  static WindowTable* table = [] {
    auto* t = new WindowTable;
    pthread_atfork([] { Table().lock.lock(); }, [] { Table().lock.unlock(); }, [] { Table().lock.unlock(); });
    return t;
  }();
  return *table;
}

// Built while the library loads, before a thread of the program can be in
// the middle of building it: a fork() at that moment would leave the child
// waiting for good on the half-done initialisation.
[[maybe_unused]] const bool g_windowTableAtLoad = (Table(), true);

std::string Lower(const char* s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsAtom(LPCSTR name) { return reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF; }

// With the table lock held.
std::shared_ptr<WindowClass> FindClassLocked(WindowTable& t, LPCSTR name) {
  if (name == NULL) return nullptr;
  if (IsAtom(name)) {
    const ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto& entry : t.classes)
      if (entry.second->atom == atom) return entry.second;
    return nullptr;
  }
  auto it = t.classes.find(Lower(name));
  return it == t.classes.end() ? nullptr : it->second;
}

void Unlist(const std::shared_ptr<WindowObject>& window) {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  t.windows.erase(reinterpret_cast<uintptr_t>(window->hwnd));
}

// The last step of every destruction: unusable under the kernel lock (so no
// post queues for it afterwards), queued messages dropped, out of the table.
void FinishDestruction(const std::shared_ptr<WindowObject>& window) {
  {
    std::lock_guard<std::mutex> lk(KernelLock());
    window->state.store(kDestroyed);
    PurgeMessagesLocked(*window->queue, window.get());
  }
  Unlist(window);
  window->cls->windows.fetch_sub(1);
  auto& owned = CurrentUserData().windows;
  owned.erase(std::remove(owned.begin(), owned.end(), window), owned.end());
}

// WinStandinFailWindowCreation's count: creations still to fail, -1 for all.
std::atomic<LONG> g_failCreations{0};

// Uses one of the failures asked for; true when this creation is to fail.
bool TakeCreationFailure() {
  LONG left = g_failCreations.load();
  while (left != 0) {
    if (left < 0) return true;
    if (g_failCreations.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

LRESULT CallProc(const std::shared_ptr<WindowObject>& window, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = window->proc.load();
  return proc != nullptr ? proc(window->hwnd, msg, wParam, lParam) : 0;
}

}  // namespace

UserThreadData& CurrentUserData() {
  ThreadState& state = CurrentThread();
  if (!state.user) state.user = std::make_shared<UserThreadData>();
  return *state.user;
}

std::shared_ptr<MessageQueue> CurrentQueuePtr() {
  UserThreadData& data = CurrentUserData();
  if (!data.queue) {
    data.queue = std::make_shared<MessageQueue>(GetCurrentThreadId());
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lk(t.lock);
    t.queues[data.queue->tid] = data.queue;
  }
  return data.queue;
}

MessageQueue& CurrentQueue() { return *CurrentQueuePtr(); }

std::shared_ptr<MessageQueue> QueueOfThread(DWORD tid) {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  auto it = t.queues.find(tid);
  return it == t.queues.end() ? nullptr : it->second.lock();
}

std::shared_ptr<WindowObject> LookupWindow(HWND hwnd) {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  auto it = t.windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == t.windows.end() || !it->second->Usable()) return nullptr;
  return it->second;
}

std::shared_ptr<WindowObject> LookupOwnWindow(HWND hwnd) {
  auto window = LookupWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (window->tid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return window;
}

// Destroys the ending thread's windows without sending anything, then kills
// its queue: posts to either fail from now on.
void UserThreadEnded(ThreadState& state) {
  if (!state.user) return;
  UserThreadData& data = *state.user;
  std::vector<std::shared_ptr<WindowObject>> windows;
  windows.swap(data.windows);
  for (auto& window : windows) {
    {
      std::lock_guard<std::mutex> lk(KernelLock());
      window->state.store(kDestroyed);
    }
    Unlist(window);
    window->cls->windows.fetch_sub(1);
  }
  if (data.queue) {
    std::deque<QueuedMessage> dropped;  // freed outside the lock
    std::deque<std::shared_ptr<SentMessage>> unsent;
    {
      std::lock_guard<std::mutex> lk(KernelLock());
      data.queue->dead = true;
      dropped.swap(data.queue->messages);
      // Their senders stop waiting: the send fails.
      FailSentMessagesLocked(*data.queue);
      unsent.swap(data.queue->sent);
    }
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lk(t.lock);
    t.queues.erase(data.queue->tid);
  }
}

}  // namespace winstandin

using namespace winstandin;

void WinStandinFailWindowCreation(LONG count) { g_failCreations.store(count < 0 ? -1 : count); }

ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass) {
  return NoThrow<ATOM>(static_cast<ATOM>(0), [&]() -> ATOM {
    if (lpWndClass == NULL || lpWndClass->lpszClassName == NULL || IsAtom(lpWndClass->lpszClassName) ||
        lpWndClass->lpszClassName[0] == '\0' || lpWndClass->cbWndExtra < 0 || lpWndClass->cbClsExtra < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    auto cls = std::make_shared<WindowClass>();
    cls->name = lpWndClass->lpszClassName;
    if (lpWndClass->lpszMenuName != NULL && !IsAtom(lpWndClass->lpszMenuName))
      cls->menuName = lpWndClass->lpszMenuName;
    cls->info = *lpWndClass;
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lk(t.lock);
    const std::string key = Lower(lpWndClass->lpszClassName);
    if (t.classes.count(key) != 0) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
    cls->atom = t.nextAtom++;
    t.classes.emplace(key, cls);
    return cls->atom;
  });
}

// FALSE with ERROR_CLASS_HAS_WINDOWS while windows of the class exist, as on
// Windows.
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lk(t.lock);
    auto cls = FindClassLocked(t, lpClassName);
    if (!cls) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return FALSE;
    }
    if (cls->windows.load() > 0) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
    t.classes.erase(Lower(cls->name.c_str()));
    return TRUE;
  });
}

// The class as registered; lpszClassName is the caller's own pointer and
// lpszMenuName points into the class record, as on Windows.
BOOL WINAPI GetClassInfoA(HINSTANCE hInstance, LPCSTR lpClassName, LPWNDCLASSA lpWndClass) {
  if (lpWndClass == NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lk(t.lock);
    auto cls = FindClassLocked(t, lpClassName);
    if (!cls) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return FALSE;
    }
    *lpWndClass = cls->info;
    lpWndClass->lpszClassName = lpClassName;
    lpWndClass->lpszMenuName = cls->menuName.empty() ? NULL : cls->menuName.c_str();
    return TRUE;
  });
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
  return NoThrow<HWND>(static_cast<HWND>(NULL), [&]() -> HWND {
    auto window = std::make_shared<WindowObject>();
    {
      WindowTable& t = Table();
      std::lock_guard<std::mutex> lk(t.lock);
      window->cls = FindClassLocked(t, lpClassName);
      if (!window->cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return NULL;
      }
    }
    window->tid = GetCurrentThreadId();
    window->queue = CurrentQueuePtr();
    window->proc.store(window->cls->info.lpfnWndProc);
    window->style.store(static_cast<LONG_PTR>(dwStyle));
    window->exStyle.store(static_cast<LONG_PTR>(dwExStyle));
    window->id.store(reinterpret_cast<LONG_PTR>(hMenu));
    window->instance.store(reinterpret_cast<LONG_PTR>(hInstance));
    window->extra.assign(static_cast<size_t>(window->cls->info.cbWndExtra), 0);
    // Room first, so that once the window is listed nothing can fail before
    // the thread owns it (an unowned window would never be cleaned up).
    auto& owned = CurrentUserData().windows;
    owned.reserve(owned.size() + 1);
    {
      WindowTable& t = Table();
      std::lock_guard<std::mutex> lk(t.lock);
      // Counted under the lock UnregisterClassA checks the count with; a
      // class unregistered since the look-up above gets no window.
      if (FindClassLocked(t, lpClassName) != window->cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return NULL;
      }
      window->hwnd = reinterpret_cast<HWND>(t.next);
      t.windows.emplace(reinterpret_cast<uintptr_t>(window->hwnd), window);
      t.next += 4;
      window->cls->windows.fetch_add(1);
    }
    owned.push_back(window);


    CREATESTRUCTA cs{};
    cs.lpCreateParams = lpParam;
    cs.hInstance = hInstance;
    cs.hMenu = hMenu;
    cs.hwndParent = hWndParent == HWND_MESSAGE ? NULL : hWndParent;
    cs.cy = nHeight;
    cs.cx = nWidth;
    cs.y = Y;
    cs.x = X;
    cs.style = static_cast<LONG>(dwStyle);
    cs.lpszName = lpWindowName;
    cs.lpszClass = lpClassName;
    cs.dwExStyle = dwExStyle;
    const LPARAM csParam = reinterpret_cast<LPARAM>(&cs);
    CBT_CREATEWNDA cbt{&cs, NULL};
    if (CallCbtHooks(HCBT_CREATEWND, reinterpret_cast<WPARAM>(window->hwnd), reinterpret_cast<LPARAM>(&cbt)) != 0) {
      // Refused by a hook: the window goes without a message of any kind.
      window->state.store(kDestroying);
      FinishDestruction(window);
      return NULL;
    }
    if (CallProc(window, WM_NCCREATE, 0, csParam) == FALSE) {
      // Refused before it existed: only WM_NCDESTROY follows.
      window->state.store(kDestroying);
      CallProc(window, WM_NCDESTROY, 0, 0);
      FinishDestruction(window);
      return NULL;
    }
    if (CallProc(window, WM_CREATE, 0, csParam) == -1) {
      DestroyWindow(window->hwnd);
      return NULL;
    }
    if (TakeCreationFailure()) {
      // The desktop took no more windows: abandoned after the creation
      // messages, with WM_NCDESTROY alone.
      window->state.store(kDestroying);
      CallProc(window, WM_NCDESTROY, 0, 0);
      FinishDestruction(window);
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return NULL;
    }
    return window->hwnd;
  });
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  auto window = LookupOwnWindow(hWnd);
  if (!window) return FALSE;
  int expected = kAlive;
  // A DestroyWindow from inside the window's own WM_DESTROY handler finds it
  // on its way already: nothing more to do.
  if (!window->state.compare_exchange_strong(expected, kDestroying)) return TRUE;
  CallProc(window, WM_DESTROY, 0, 0);
  CallProc(window, WM_NCDESTROY, 0, 0);
  FinishDestruction(window);
  return TRUE;
}

// Being destroyed still counts as a window, as on Windows.
BOOL WINAPI IsWindow(HWND hWnd) { return LookupWindow(hWnd) ? TRUE : FALSE; }

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  auto window = LookupWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (lpdwProcessId != NULL) *lpdwProcessId = static_cast<DWORD>(getpid());
  return window->tid;
}

namespace {

std::atomic<LONG_PTR>* LongField(WindowObject& w, int index) {
  switch (index) {
    case GWLP_USERDATA: return &w.userData;
    case GWLP_ID: return &w.id;
    case GWLP_HINSTANCE: return &w.instance;
    case GWL_STYLE: return &w.style;
    case GWL_EXSTYLE: return &w.exStyle;
    default: return nullptr;
  }
}

}  // namespace

// Returns the previous value; 0 with ERROR_INVALID_WINDOW_HANDLE or
// ERROR_INVALID_INDEX on failure.
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  auto window = LookupWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (nIndex == GWLP_WNDPROC)
    return reinterpret_cast<LONG_PTR>(window->proc.exchange(reinterpret_cast<WNDPROC>(dwNewLong)));
  if (auto* field = LongField(*window, nIndex)) return field->exchange(dwNewLong);
  if (nIndex >= 0) {
    std::lock_guard<std::mutex> lk(window->extraLock);
    if (static_cast<size_t>(nIndex) + sizeof(LONG_PTR) <= window->extra.size()) {
      LONG_PTR old;
      std::memcpy(&old, window->extra.data() + nIndex, sizeof old);
      std::memcpy(window->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
      return old;
    }
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
  auto window = LookupWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (nIndex == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(window->proc.load());
  if (auto* field = LongField(*window, nIndex)) return field->load();
  if (nIndex >= 0) {
    std::lock_guard<std::mutex> lk(window->extraLock);
    if (static_cast<size_t>(nIndex) + sizeof(LONG_PTR) <= window->extra.size()) {
      LONG_PTR value;
      std::memcpy(&value, window->extra.data() + nIndex, sizeof value);
      return value;
    }
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    default: return 0;
  }
}

LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return lpPrevWndFunc != NULL ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

// 0 with ERROR_INVALID_WINDOW_HANDLE for an invalid window; another thread's
// window gets the message through that thread's queue (user_queue.cpp).
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return NoThrow<LRESULT>(0, [&]() -> LRESULT {
    auto window = LookupWindow(hWnd);
    if (!window) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (window->tid == GetCurrentThreadId()) return CallProc(window, Msg, wParam, lParam);
    return SendToOtherThread(window, Msg, wParam, lParam);
  });
}
