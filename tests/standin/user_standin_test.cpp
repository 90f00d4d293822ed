// The stand-in's user services beyond what Win32 pins down: the test control
// that makes window creation fail as on a desktop that takes no more
// windows, and the hooks it does not offer.
#include <windows.h>
#include <winstandin/testing.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::vector<UINT> g_seen;
LRESULT g_createAnswer = 0;

LRESULT CALLBACK Recorder(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  g_seen.push_back(msg);
  if (msg == WM_CREATE) return g_createAnswer;
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

const char* RecorderClass() {
  static const char* name = [] {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = Recorder;
    wc.lpszClassName = "StandinCreationRecorder";
    RegisterClassA(&wc);
    return "StandinCreationRecorder";
  }();
  return name;
}

HWND Create() { return CreateWindowExA(0, RecorderClass(), "", 0, 1, 1, 1, 1, NULL, NULL, NULL, NULL); }

class FailWindowCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_createAnswer = 0;
  }
  void TearDown() override { WinStandinFailWindowCreation(0); }
};

TEST_F(FailWindowCreation, TheWindowGetsItsCreationMessagesThenNcDestroyAndNullComesBack) {
  WinStandinFailWindowCreation(1);
  SetLastError(0);
  EXPECT_EQ(Create(), static_cast<HWND>(NULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_EQ(g_seen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_NCDESTROY}));
  // The count is used up: the next window is made.
  g_seen.clear();
  HWND hwnd = Create();
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(FailWindowCreation, MinusOneFailsEveryCreationOnEveryThreadUntilReset) {
  WinStandinFailWindowCreation(-1);
  EXPECT_EQ(Create(), static_cast<HWND>(NULL));
  HWND other = reinterpret_cast<HWND>(1);
  std::thread([&] { other = Create(); }).join();
  EXPECT_EQ(other, static_cast<HWND>(NULL));
  EXPECT_EQ(Create(), static_cast<HWND>(NULL));
  WinStandinFailWindowCreation(0);
  HWND hwnd = Create();
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  EXPECT_TRUE(DestroyWindow(hwnd));
}

// A creation that fails for its own reasons uses no count.
TEST_F(FailWindowCreation, ARefusedCreationLeavesTheCount) {
  WinStandinFailWindowCreation(1);
  g_createAnswer = -1;
  EXPECT_EQ(Create(), static_cast<HWND>(NULL));
  EXPECT_EQ(CreateWindowExA(0, "NoSuchStandinClass", "", 0, 0, 0, 1, 1, NULL, NULL, NULL, NULL),
            static_cast<HWND>(NULL));
  g_createAnswer = 0;
  g_seen.clear();
  EXPECT_EQ(Create(), static_cast<HWND>(NULL));
  EXPECT_EQ(g_seen.back(), static_cast<UINT>(WM_NCDESTROY));
}

LRESULT CALLBACK NoHook(int code, WPARAM wParam, LPARAM lParam) { return CallNextHookEx(NULL, code, wParam, lParam); }

// Known gap: only the calling thread's WH_CBT hooks.
TEST(StandinHooks, OtherTypesAndOtherThreadsAreNotOffered) {
  SetLastError(0);
  EXPECT_EQ(SetWindowsHookExA(3 /* WH_GETMESSAGE */, NoHook, NULL, GetCurrentThreadId()), static_cast<HHOOK>(NULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  SetLastError(0);
  EXPECT_EQ(SetWindowsHookExA(WH_CBT, NoHook, NULL, 0), static_cast<HHOOK>(NULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

}  // namespace
