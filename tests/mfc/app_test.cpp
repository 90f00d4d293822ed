// The application object: InitInstance runs once for the module, on first
// entry natively (Linux has no DllMain), however many threads enter at once.
#include <gtest/gtest.h>

#include <atomic>

#include "mfc_test_util.h"

namespace {

std::atomic<int> g_nInitInstance{0};

class CTestApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    ++g_nInitInstance;
    // Entering the module from inside its own initialisation must not wait
    // for itself.
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    Sleep(20);  // widen the window in which other threads enter too
    return TRUE;
  }
};

CTestApp theApp;

UINT Enter(LPVOID pGo) {
  WaitForSingleObject(static_cast<HANDLE>(pGo), 10000);
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return 0;
}

TEST(CWinAppTest, InitInstanceRunsOnceForTheModule) {
  EXPECT_EQ(&theApp, AfxGetApp());
  HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE threads[4];
  for (HANDLE& h : threads) {
    CWinThread* t = AfxBeginThread(Enter, hGo, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    ASSERT_NE(nullptr, t);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t->m_hThread, GetCurrentProcess(), &h, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    t->ResumeThread();
  }
  SetEvent(hGo);
  { AFX_MANAGE_STATE(AfxGetStaticModuleState()); }
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 10000));
  for (HANDLE h : threads) CloseHandle(h);
  CloseHandle(hGo);
#ifdef _WIN32
  // A program's own start-up runs InitInstance on Windows; DllMain does so
  // only for a DLL.
  EXPECT_EQ(0, g_nInitInstance.load());
#else
  EXPECT_EQ(1, g_nInitInstance.load());
#endif
}

}  // namespace

namespace {

// Several threads asking for the instance handle at once, before anything
// else in the process has: each gets the same handle, the module that holds
// the class library (this program), and they do not race on the module state.
UINT AskInstance(LPVOID pSlot) {
  *static_cast<HINSTANCE*>(pSlot) = AfxGetInstanceHandle();
  return 0;
}

TEST(CWinAppTest, InstanceHandleIsTheSameModuleForConcurrentFirstCallers) {
  HINSTANCE got[4] = {};
  HANDLE threads[4];
  CWinThread* started[4];
  for (int i = 0; i < 4; ++i) {
    started[i] = AfxBeginThread(AskInstance, &got[i], THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    ASSERT_NE(nullptr, started[i]);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), started[i]->m_hThread, GetCurrentProcess(), &threads[i], 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
  }
  for (CWinThread* t : started) t->ResumeThread();
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 10000));
  for (HANDLE h : threads) CloseHandle(h);
  HMODULE expected = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&AskInstance), &expected));
  for (HINSTANCE h : got) EXPECT_EQ(static_cast<HINSTANCE>(expected), h);
}

}  // namespace
