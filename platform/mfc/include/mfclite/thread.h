// CWinThread and AfxBeginThread: worker threads on CreateThread whose thread
// object deletes itself (closing m_hThread) when the thread ends, if
// m_bAutoDelete. A caller that waits for the end of such a thread duplicates
// m_hThread first (DuplicateHandle), since the object may be gone by the time
// it looks.
//
// Invariant: m_hThread and m_nThreadID are written by the creating thread
// before the new thread runs its procedure; after that the thread object
// belongs to the new thread, which deletes it.
#pragma once

#include <windows.h>

#include "mfclite/cmdtarget.h"

typedef UINT (*AFX_THREADPROC)(LPVOID);

class CWinThread : public CCmdTarget {
  DECLARE_DYNAMIC(CWinThread)

 public:
  CWinThread();
  CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam);
  virtual ~CWinThread();  // closes m_hThread

  // Starts the thread (suspended with CREATE_SUSPENDED). FALSE on failure.
  BOOL CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = NULL);
  int GetThreadPriority();
  BOOL SetThreadPriority(int nPriority);
  DWORD ResumeThread();
  operator HANDLE() const { return m_hThread; }

  // Deletes the object when m_bAutoDelete.
  virtual void Delete();

  HANDLE m_hThread;
  DWORD m_nThreadID;
  BOOL m_bAutoDelete;
  AFX_THREADPROC m_pfnThreadProc;
  LPVOID m_pThreadParams;
};

// A new running thread (or suspended with CREATE_SUSPENDED) that calls
// pfnThreadProc(pParam); NULL when it could not be started.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = THREAD_PRIORITY_NORMAL,
                           UINT nStackSize = 0, DWORD dwCreateFlags = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = NULL);
// Ends the calling thread with ExitThread(nExitCode); first deletes its thread
// object (when bDelete and auto-delete). Called on a thread that
// AfxBeginThread did not start, it only ends the thread.
[[noreturn]] void AfxEndThread(UINT nExitCode, BOOL bDelete = TRUE);
// The calling thread's CWinThread, or NULL for a thread that AfxBeginThread
// did not start.
CWinThread* AfxGetThread();
