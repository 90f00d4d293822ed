// A thread's WH_CBT hook and window creation, as Windows defines them: the
// hook sees the window before its first message, may subclass it, and may
// refuse it. Tests use the hook to make window creation fail on both
// targets.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the hooks and procedures of one test saw. Plain globals: hook and
// window procedures get no context pointer, and every call runs on the test
// thread.
struct Journal {
  std::vector<std::string> events;
  HWND hookWindow = NULL;
  bool hookSawAWindow = false;
  std::string hookClass;
  LPVOID hookParams = nullptr;
  LRESULT hookAnswer = 0;
  WNDPROC original = nullptr;
  void Clear() { *this = Journal(); }
};
Journal g_journal;

const char* Name(UINT msg) {
  switch (msg) {
    case WM_NCCREATE: return "WM_NCCREATE";
    case WM_CREATE: return "WM_CREATE";
    case WM_DESTROY: return "WM_DESTROY";
    case WM_NCDESTROY: return "WM_NCDESTROY";
    default: return nullptr;
  }
}

LRESULT CALLBACK JournalProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (const char* name = Name(msg)) g_journal.events.push_back(std::string("proc ") + name);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Installed by a hook in the window's place: refuses WM_NCCREATE, hands the
// rest on to the class's own procedure.
LRESULT CALLBACK RefusingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    g_journal.events.push_back("subclass refuses WM_NCCREATE");
    return FALSE;
  }
  return CallWindowProcA(g_journal.original, hwnd, msg, wParam, lParam);
}

const char* JournalClass() {
  static const char* name = [] {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = JournalProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "ConformanceHookJournal";
    RegisterClassA(&wc);
    return "ConformanceHookJournal";
  }();
  return name;
}

HWND Create(LPVOID params = nullptr) {
  return CreateWindowExA(0, JournalClass(), "", 0, 1, 1, 1, 1, NULL, NULL, GetModuleHandleA(NULL), params);
}

// Windows of other classes come and go as well (Wine makes an IME window for
// each top-level one): the hooks act on the test's own class only.
bool IsJournalWindow(LPARAM lParam) {
  const LPCSTR cls = reinterpret_cast<const CBT_CREATEWNDA*>(lParam)->lpcs->lpszClass;
  return reinterpret_cast<ULONG_PTR>(cls) > 0xFFFF && std::string(cls) == JournalClass();
}

LRESULT CALLBACK RecordingHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND && IsJournalWindow(lParam)) {
    g_journal.events.push_back("hook HCBT_CREATEWND");
    g_journal.hookWindow = reinterpret_cast<HWND>(wParam);
    g_journal.hookSawAWindow = IsWindow(g_journal.hookWindow) != FALSE;
    const CBT_CREATEWNDA* cbt = reinterpret_cast<const CBT_CREATEWNDA*>(lParam);
    g_journal.hookClass = cbt->lpcs->lpszClass;
    g_journal.hookParams = cbt->lpcs->lpCreateParams;
    if (g_journal.hookAnswer != 0) return g_journal.hookAnswer;
  }
  return CallNextHookEx(NULL, code, wParam, lParam);
}

LRESULT CALLBACK SubclassingHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND && IsJournalWindow(lParam)) {
    HWND hwnd = reinterpret_cast<HWND>(wParam);
    g_journal.original =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RefusingProc)));
    g_journal.events.push_back("hook subclasses");
  }
  return CallNextHookEx(NULL, code, wParam, lParam);
}

// Installs a hook on the test thread for one scope.
class ThreadHook {
 public:
  explicit ThreadHook(HOOKPROC proc) : m_Hook(SetWindowsHookExA(WH_CBT, proc, NULL, GetCurrentThreadId())) {}
  ~ThreadHook() {
    if (m_Hook != NULL) UnhookWindowsHookEx(m_Hook);
  }
  ThreadHook(const ThreadHook&) = delete;
  ThreadHook& operator=(const ThreadHook&) = delete;
  HHOOK Get() const { return m_Hook; }

 private:
  HHOOK m_Hook;
};

class CbtHook : public ::testing::Test {
 protected:
  void SetUp() override { g_journal.Clear(); }
  void TearDown() override { g_journal.Clear(); }
};

TEST_F(CbtHook, SeesTheWindowBeforeItsFirstMessage) {
  ThreadHook hook(RecordingHook);
  ASSERT_NE(hook.Get(), static_cast<HHOOK>(NULL));
  int params = 0;
  HWND hwnd = Create(&params);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  ASSERT_FALSE(g_journal.events.empty());
  EXPECT_EQ(g_journal.events[0], "hook HCBT_CREATEWND");
  ASSERT_GE(g_journal.events.size(), 3u);
  EXPECT_EQ(g_journal.events[1], "proc WM_NCCREATE");
  EXPECT_EQ(g_journal.events[2], "proc WM_CREATE");
  EXPECT_EQ(g_journal.hookWindow, hwnd);
  EXPECT_TRUE(g_journal.hookSawAWindow) << "the handle is valid inside the hook";
  EXPECT_EQ(g_journal.hookClass, JournalClass());
  EXPECT_EQ(g_journal.hookParams, &params);
  EXPECT_TRUE(DestroyWindow(hwnd));
}

// A non-zero answer: no message reaches the window and creation fails.
TEST_F(CbtHook, ANonZeroAnswerRefusesTheWindowWithoutAMessage) {
  ThreadHook hook(RecordingHook);
  g_journal.hookAnswer = 1;
  EXPECT_EQ(Create(), static_cast<HWND>(NULL));
  EXPECT_EQ(g_journal.events, (std::vector<std::string>{"hook HCBT_CREATEWND"}));
  EXPECT_FALSE(IsWindow(g_journal.hookWindow));
}

// A hook that subclasses the window and refuses its WM_NCCREATE: the class's
// procedure gets WM_NCDESTROY alone, as the first and last message of a
// window whose creation failed.
TEST_F(CbtHook, ASubclassThatRefusesNcCreateLeavesTheClassProcedureOnlyNcDestroy) {
  ThreadHook hook(SubclassingHook);
  EXPECT_EQ(Create(), static_cast<HWND>(NULL));
  EXPECT_EQ(g_journal.events, (std::vector<std::string>{"hook subclasses", "subclass refuses WM_NCCREATE",
                                                        "proc WM_NCDESTROY"}));
}

// Most recent first; CallNextHookEx goes on along the chain and hands the
// next hook's answer back; an unhooked hook is called no more.
TEST_F(CbtHook, TheChainRunsMostRecentFirst) {
  ThreadHook first(SubclassingHook);
  {
    ThreadHook second(RecordingHook);
    EXPECT_EQ(Create(), static_cast<HWND>(NULL));
    EXPECT_EQ(g_journal.events, (std::vector<std::string>{"hook HCBT_CREATEWND", "hook subclasses",
                                                          "subclass refuses WM_NCCREATE", "proc WM_NCDESTROY"}));
    EXPECT_TRUE(UnhookWindowsHookEx(second.Get()));
    EXPECT_FALSE(UnhookWindowsHookEx(second.Get())) << "a hook is removed once";
    g_journal.Clear();
    EXPECT_EQ(Create(), static_cast<HWND>(NULL));
    EXPECT_EQ(g_journal.events.front(), "hook subclasses");
  }
  ASSERT_TRUE(UnhookWindowsHookEx(first.Get()));
  g_journal.Clear();
  HWND hwnd = Create();
  ASSERT_NE(hwnd, static_cast<HWND>(NULL)) << "without hooks creation works again";
  EXPECT_EQ(g_journal.events.front(), "proc WM_NCCREATE");
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST(CbtHookArguments, AnUnknownTypeOrNoProcedureInstallsNothing) {
  SetLastError(0);
  EXPECT_EQ(SetWindowsHookExA(99, RecordingHook, NULL, GetCurrentThreadId()), static_cast<HHOOK>(NULL));
  // Windows answers ERROR_INVALID_HOOK_FILTER; Wine ERROR_INVALID_PARAMETER.
  const DWORD error = GetLastError();
  EXPECT_TRUE(error == static_cast<DWORD>(ERROR_INVALID_HOOK_FILTER) ||
              error == static_cast<DWORD>(ERROR_INVALID_PARAMETER))
      << error;
  SetLastError(0);
  EXPECT_EQ(SetWindowsHookExA(WH_CBT, NULL, NULL, GetCurrentThreadId()), static_cast<HHOOK>(NULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FILTER_PROC));
}

}  // namespace
