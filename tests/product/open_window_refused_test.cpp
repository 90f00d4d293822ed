// OpenService when the event window cannot be created (no desktop for the
// process, the user-object quota reached): the open fails with 104 and
// leaves nothing running, and nothing touches a window object that the
// failed creation may already have torn down.
//
// The refusal is made portably with a WH_CBT hook on the opening thread: it
// either refuses the window outright (no message reaches it), or subclasses
// it and refuses WM_NCCREATE or WM_CREATE, so that the class library's
// window procedure gets WM_NCDESTROY, as it does when Windows or Wine give
// up on a window (Wine without a display driver). Natively the stand-in's
// test control adds the desktop that takes no more windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"

#ifndef _WIN32
#include "winstandin/testing.h"
#endif

namespace {

using namespace keylock_test;

enum class Refusal { Hook, NcCreate, Create, DesktopFull };

// The hook's orders and what it replaced; one test at a time on the test
// thread (hook and window procedures get no context).
Refusal g_refusal = Refusal::Hook;
WNDPROC g_original = nullptr;

bool IsEventWindowClass(LPARAM lParam) {
  const LPCSTR cls = reinterpret_cast<const CBT_CREATEWNDA*>(lParam)->lpcs->lpszClass;
  return reinterpret_cast<ULONG_PTR>(cls) > 0xFFFF && std::strncmp(cls, "Afx:", 4) == 0;
}

LRESULT CALLBACK RefusingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE && g_refusal == Refusal::NcCreate) return FALSE;
  if (msg == WM_CREATE && g_refusal == Refusal::Create) return -1;
  return CallWindowProcA(g_original, hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK RefusingHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND && IsEventWindowClass(lParam)) {
    if (g_refusal == Refusal::Hook) return 1;
    g_original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(reinterpret_cast<HWND>(wParam), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RefusingProc)));
  }
  return CallNextHookEx(NULL, code, wParam, lParam);
}

struct RefusalCase {
  const char* name;
  Refusal refusal;
  bool tornDownInCreation;  // the window procedure got WM_NCDESTROY
};
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class OpenWithoutWindow : public ::testing::TestWithParam<RefusalCase> {
 protected:
  void Refuse(Refusal refusal) {
    g_refusal = refusal;
    if (refusal == Refusal::DesktopFull) {
#ifdef _WIN32
      GTEST_SKIP() << "a desktop that takes no more windows is a test control of the stand-in";
#else
      WinStandinFailWindowCreation(1);
#endif
      return;
    }
    m_Hook = SetWindowsHookExA(WH_CBT, RefusingHook, NULL, GetCurrentThreadId());
    ASSERT_NE(static_cast<HHOOK>(NULL), m_Hook);
  }
  void Allow() {
    if (m_Hook != NULL) UnhookWindowsHookEx(m_Hook);
    m_Hook = NULL;
#ifndef _WIN32
    WinStandinFailWindowCreation(0);
#endif
  }
  void TearDown() override { Allow(); }

  HHOOK m_Hook = NULL;
};

size_t Index(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST_P(OpenWithoutWindow, FailsWith104LeavesNothingRunningAndOpensLater) {
  const RefusalCase& c = GetParam();
  TraceCapture trace(true);
  TestCO co;
  auto k = std::make_unique<CKeylock>();
  Refuse(c.refusal);
  if (IsSkipped()) return;

  EXPECT_EQ(OPOS_E_NOSERVICE, k->OpenService("Keylock", "Keylock", &co));
  EXPECT_EQ(OPOS_E_NOSERVICE, k->GetPropertyNumber(PIDX_ResultCode));
  EXPECT_EQ(OPOS_S_CLOSED, k->GetPropertyNumber(PIDX_State));
  KeylockProbe probe(*k);
  EXPECT_EQ(nullptr, probe.Window());
  EXPECT_FALSE(probe.PollerRunning());
  for (Gate g : {Gate::EventsPending, Gate::Freeze, Gate::COFreeze}) EXPECT_FALSE(probe.GateExists(g));
  EXPECT_TRUE(co.Lookups().empty()) << "the callbacks are bound only once the window exists";

  const std::vector<std::string> lines = trace.Lines();
  const size_t entered = Index(lines, ": OpenService(Keylock, Keylock) entered");
  const size_t ended = Index(lines, ": DoEventThread() returning");
  const size_t returned = Index(lines, ": OpenService() returning, rc=104");
  ASSERT_LT(returned, lines.size());
  EXPECT_LT(entered, ended);
  EXPECT_LT(ended, returned) << "the event thread ended before OpenService returned";
  EXPECT_EQ(c.tornDownInCreation, Index(lines, ": PostNcDestroy called!!!!!!!") < lines.size());

  // Once windows can be made again the same object opens and delivers.
  Allow();
  ASSERT_EQ(OPOS_SUCCESS, k->OpenService("Keylock", "Keylock", &co));
  std::atomic<int> deleted{0};
  k->DoQueueEvents(new CountedRecord(deleted, STATUS_UPDATE_EVENT, LOCK_KP_SUPR));
  EXPECT_TRUE(PumpUntil([&] { return co.StatusCount() == 1; }, 5000));
  EXPECT_EQ(std::vector<LONG>{LOCK_KP_SUPR}, co.StatusUpdates());
  EXPECT_EQ(OPOS_SUCCESS, k->Close());
  k.reset();
  EXPECT_EQ(1, deleted.load());
  EXPECT_EQ(0, co.AddRefs());
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenWithoutWindow,
                         ::testing::Values(RefusalCase{"HookRefuses", Refusal::Hook, false},
                                           RefusalCase{"NcCreateRefused", Refusal::NcCreate, true},
                                           RefusalCase{"CreateRefused", Refusal::Create, true},
                                           RefusalCase{"DesktopFull", Refusal::DesktopFull, true}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
