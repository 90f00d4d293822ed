// CWinThread and AfxBeginThread / AfxEndThread / AfxGetThread.
#include "mfclite/thread.h"

#include <new>

namespace {

// The CWinThread of the calling thread (NULL for threads that
// AfxBeginThread did not start).
thread_local CWinThread* t_pThread = nullptr;

// Handed from the creator to the new thread. The new thread waits for
// hReady, set once the creator has stored m_hThread and m_nThreadID, and
// then frees the block.
struct Startup {
  CWinThread* pThread;
  HANDLE hReady;
};

DWORD WINAPI ThreadEntry(LPVOID p) {
  Startup* s = static_cast<Startup*>(p);
  WaitForSingleObject(s->hReady, INFINITE);
  CloseHandle(s->hReady);
  CWinThread* pThread = s->pThread;
  delete s;
  t_pThread = pThread;
  UINT rc = pThread->m_pfnThreadProc(pThread->m_pThreadParams);
  // The procedure returned: end as AfxEndThread would, without ExitThread.
  t_pThread = nullptr;
  pThread->Delete();
  return rc;
}

}  // namespace

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)

CWinThread::CWinThread()
    : m_hThread(nullptr), m_nThreadID(0), m_bAutoDelete(TRUE), m_pfnThreadProc(nullptr), m_pThreadParams(nullptr) {}

CWinThread::CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam)
    : m_hThread(nullptr), m_nThreadID(0), m_bAutoDelete(TRUE), m_pfnThreadProc(pfnThreadProc),
      m_pThreadParams(pParam) {}

CWinThread::~CWinThread() {
  if (m_hThread != nullptr) CloseHandle(m_hThread);
  if (t_pThread == this) t_pThread = nullptr;
}

void CWinThread::Delete() {
  if (m_bAutoDelete) delete this;
}

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
  if (m_hThread != nullptr || m_pfnThreadProc == nullptr) return FALSE;
  Startup* s = new (std::nothrow) Startup{this, nullptr};
  if (s == nullptr) return FALSE;
  s->hReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (s->hReady == nullptr) {
    delete s;
    return FALSE;
  }
  DWORD id = 0;
  HANDLE h = ::CreateThread(lpSecurityAttrs, nStackSize, ThreadEntry, s, dwCreateFlags, &id);
  if (h == nullptr) {
    CloseHandle(s->hReady);
    delete s;
    return FALSE;
  }
  m_hThread = h;
  m_nThreadID = id;
  // From here on the thread may run to its end and delete this object.
  SetEvent(s->hReady);
  return TRUE;
}

int CWinThread::GetThreadPriority() { return ::GetThreadPriority(m_hThread); }
BOOL CWinThread::SetThreadPriority(int nPriority) { return ::SetThreadPriority(m_hThread, nPriority); }
DWORD CWinThread::ResumeThread() { return ::ResumeThread(m_hThread); }

CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority, UINT nStackSize,
                           DWORD dwCreateFlags, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
  if (pfnThreadProc == nullptr) return nullptr;
  CWinThread* pThread = new (std::nothrow) CWinThread(pfnThreadProc, pParam);
  if (pThread == nullptr) return nullptr;
  // Start suspended so the priority is in place before the procedure runs;
  // the startup handshake keeps the object alive until then.
  if (!pThread->CreateThread(dwCreateFlags | CREATE_SUSPENDED, nStackSize, lpSecurityAttrs)) {
    delete pThread;
    return nullptr;
  }
  HANDLE h = pThread->m_hThread;
  if (nPriority != THREAD_PRIORITY_NORMAL) ::SetThreadPriority(h, nPriority);
  if (!(dwCreateFlags & CREATE_SUSPENDED)) ::ResumeThread(h);
  return pThread;
}

void AfxEndThread(UINT nExitCode, BOOL bDelete) {
  CWinThread* pThread = t_pThread;
  t_pThread = nullptr;
  if (pThread != nullptr && bDelete) pThread->Delete();
  ExitThread(nExitCode);
}

CWinThread* AfxGetThread() { return t_pThread; }
