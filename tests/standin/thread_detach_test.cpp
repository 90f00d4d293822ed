// The stand-in's thread-end callbacks (its form of DLL_THREAD_DETACH): run on
// every ending thread, on that thread, while its windows still take messages;
// gone once removed.
#include <windows.h>
#include <winstandin/threadhooks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// What the callback saw, for the thread the test watches.
std::atomic<DWORD> g_watched{0};
std::atomic<int> g_calls{0};
std::atomic<HWND> g_window{nullptr};
std::atomic<BOOL> g_windowAnswered{FALSE};

LRESULT CALLBACK EchoProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_APP) return 0x5A;
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

void WINAPI OnDetach() {
  if (GetCurrentThreadId() != g_watched.load()) return;
  ++g_calls;
  HWND w = g_window.load();
  g_windowAnswered = w != nullptr && IsWindow(w) && SendMessageA(w, WM_APP, 0, 0) == 0x5A;
}

struct Watch {
  Watch() { EXPECT_TRUE(WinStandinAddThreadDetach(OnDetach)); }
  ~Watch() { WinStandinRemoveThreadDetach(OnDetach); }
};

// One thread with a window of its own, whichever way it was made.
template <class Start>
void RunWindowThread(Start start) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = EchoProc;
  wc.lpszClassName = "StandinThreadDetach";
  RegisterClassA(&wc);
  start([] {
    g_watched = GetCurrentThreadId();
    g_window = CreateWindowExA(0, "StandinThreadDetach", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  });
  UnregisterClassA("StandinThreadDetach", nullptr);
}

TEST(StandinThreadDetach, RunsOnTheEndingThreadWhileItsWindowsAnswer) {
  Watch watch;
  g_calls = 0;
  g_windowAnswered = FALSE;
  RunWindowThread([](void (*body)()) {
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          reinterpret_cast<void (*)()>(p)();
          return 0;
        },
        reinterpret_cast<LPVOID>(body), 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
  });
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_TRUE(g_windowAnswered.load());
  EXPECT_FALSE(IsWindow(g_window.load())) << "the thread's window outlived it";
}

TEST(StandinThreadDetach, RunsAlsoForThreadsNotMadeByCreateThread) {
  Watch watch;
  g_calls = 0;
  g_windowAnswered = FALSE;
  RunWindowThread([](void (*body)()) { std::thread(body).join(); });
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_TRUE(g_windowAnswered.load());
}

// A thread that has used the layer's per-thread state (here its queue).
void TouchQueue() {
  g_watched = GetCurrentThreadId();
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

TEST(StandinThreadDetach, ARemovedCallbackIsNotCalledAndAddingTwiceAddsOnce) {
  ASSERT_TRUE(WinStandinAddThreadDetach(OnDetach));
  ASSERT_TRUE(WinStandinAddThreadDetach(OnDetach));
  g_calls = 0;
  std::thread(TouchQueue).join();
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_TRUE(WinStandinRemoveThreadDetach(OnDetach));
  EXPECT_FALSE(WinStandinRemoveThreadDetach(OnDetach));
  g_calls = 0;
  std::thread(TouchQueue).join();
  EXPECT_EQ(g_calls.load(), 0);
  EXPECT_FALSE(WinStandinAddThreadDetach(nullptr));
}

}  // namespace
