// AfxBeginThread / AfxEndThread: the thread object deletes itself when the
// thread ends, and a duplicated handle can still be waited on.
#include <gtest/gtest.h>

#include <atomic>

#include "mfc_test_util.h"
#include "test_timing.h"

namespace {

using keylock_test::kBound;

struct Shared {
  HANDLE hGo = nullptr;
  std::atomic<CWinThread*> pSeen{nullptr};
  std::atomic<DWORD> idSeen{0};
  std::atomic<bool> afterEnd{false};
  UINT code = 0;
};

void EndDeep(Shared* s) {
  AfxEndThread(s->code);
}

UINT Proc(LPVOID p) {
  Shared* s = static_cast<Shared*>(p);
  if (s->hGo != nullptr && WaitForSingleObject(s->hGo, kBound) != WAIT_OBJECT_0) return 999;
  s->pSeen = AfxGetThread();
  s->idSeen = GetCurrentThreadId();
  if (s->code >= 100) {
    EndDeep(s);
    s->afterEnd = true;  // never reached
  }
  return s->code;
}

HANDLE Duplicate(HANDLE h) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return dup;
}

TEST(AfxBeginThreadTest, ReturnAndEndThreadBothEndTheThread) {
  // Returning from the procedure, and AfxEndThread from a callee.
  const UINT codes[] = {7, 123};
  for (UINT code : codes) {
    Shared s;
    s.code = code;
    s.hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CWinThread* t = AfxBeginThread(Proc, &s);
    ASSERT_NE(nullptr, t);
    EXPECT_TRUE(t->m_bAutoDelete);
    // The thread waits for the go, so the object is still there to copy from.
    HANDLE h = Duplicate(t->m_hThread);
    ASSERT_NE(nullptr, h);
    DWORD id = t->m_nThreadID;
    SetEvent(s.hGo);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, kBound)) << code;
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &exitCode));
    EXPECT_EQ(code, exitCode);
    EXPECT_EQ(t, s.pSeen.load());  // AfxGetThread on the thread itself
    EXPECT_EQ(id, s.idSeen.load());
    EXPECT_FALSE(s.afterEnd.load());
    CloseHandle(h);
    CloseHandle(s.hGo);
  }
  EXPECT_EQ(nullptr, AfxGetThread());  // not a thread of AfxBeginThread
}

// Observes its own deletion.
class CWatchedThread : public CWinThread {
 public:
  CWatchedThread(AFX_THREADPROC pfn, LPVOID p, std::atomic<int>* pDeleted) : CWinThread(pfn, p), m_pDeleted(pDeleted) {}
  ~CWatchedThread() override { ++*m_pDeleted; }
  std::atomic<int>* m_pDeleted;
};

TEST(AfxBeginThreadTest, ThreadObjectDeletesItselfOnlyWhenAutoDelete) {
  for (int autoDelete = 0; autoDelete < 2; ++autoDelete) {
    for (UINT code : {5u, 150u}) {
      std::atomic<int> deleted{0};
      Shared s;
      s.code = code;
      CWatchedThread* t = new CWatchedThread(Proc, &s, &deleted);
      t->m_bAutoDelete = autoDelete;
      ASSERT_TRUE(t->CreateThread(CREATE_SUSPENDED));
      HANDLE h = Duplicate(t->m_hThread);
      ASSERT_NE(nullptr, h);
      t->ResumeThread();
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, kBound));
      CloseHandle(h);
      // The thread's last act is its own deletion, done by the time it ends.
      EXPECT_EQ(autoDelete, deleted.load()) << code;
      if (!autoDelete) delete t;
      EXPECT_EQ(1, deleted.load());
    }
  }
}

struct PriorityProbe {
  std::atomic<int> seen{THREAD_PRIORITY_ERROR_RETURN};
  HANDLE hGo = nullptr;
};

// Reads its priority first thing, then holds the thread (and so its object)
// until the test has copied the handle.
UINT ReportPriority(LPVOID p) {
  auto* probe = static_cast<PriorityProbe*>(p);
  probe->seen = GetThreadPriority(GetCurrentThread());
  WaitForSingleObject(probe->hGo, kBound);
  return 0;
}

TEST(AfxBeginThreadTest, PriorityIsInPlaceBeforeTheProcedureRuns) {
  for (int level : {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL}) {
    PriorityProbe probe;
    probe.hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Started running: only a priority set before the start is seen.
    CWinThread* t = AfxBeginThread(ReportPriority, &probe, level);
    ASSERT_NE(nullptr, t);
    HANDLE h = Duplicate(t->m_hThread);
    SetEvent(probe.hGo);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, kBound));
    CloseHandle(h);
    CloseHandle(probe.hGo);
    EXPECT_EQ(level, probe.seen.load());
  }
}

TEST(AfxBeginThreadTest, SuspendedStartRunsOnlyAfterResume) {
  Shared s;
  s.code = 3;
  CWinThread* t = AfxBeginThread(Proc, &s, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
  ASSERT_NE(nullptr, t);
  HANDLE h = Duplicate(t->m_hThread);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h, 50));
  EXPECT_EQ(nullptr, s.pSeen.load());
  t->ResumeThread();
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, kBound));
  EXPECT_NE(nullptr, s.pSeen.load());
  CloseHandle(h);
  EXPECT_EQ(nullptr, AfxBeginThread(nullptr, nullptr));
}

}  // namespace
