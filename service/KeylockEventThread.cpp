// The event thread: releases one queued record at a time while all three
// gates are open; and the service object's message-pumping wait.
#include "events/EventInterface.h"
#include "events/PumpingWait.h"
#include "service/Keylock.h"
#include "trace/Trace.h"

namespace {
// Pause before a FIRE_EVENT_TO_CO that could not be posted is tried again.
constexpr LONG kFireRetryMs = 100;
}  // namespace

UINT EventThreadProc(LPVOID pParam) {
  static_cast<CKeylock*>(pParam)->DoEventThread();
  AfxEndThread(0, TRUE);
  return 0;
}

// Runs on the event thread. It touches the window only while m_Terminating
// is 0: Close sets the flag before it wakes this thread and destroys the
// window only after this thread has ended.
//
// A gate wait that fails (a gate whose creation failed, so it can never
// open) ends the thread: the handles are read once, every later wait would
// fail at once as well, and the passes would spin without end. So does a
// wait for fire complete that fails.
void CKeylock::DoEventThread() {
  HANDLE gates[3] = {m_hEventsPending.load(), m_hFreezeGate.load(), m_hCOFreezeGate.load()};
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: DoEventThread entered\n");
  bool waitable = WaitForMultipleObjects(3, gates, TRUE, INFINITE) != WAIT_FAILED;
  while (waitable && m_Terminating.load() == 0) {
    TraceDetail(m_TraceFile, m_bTraceAll, "%s: EventThread -- Signaled processing request\n");
    CEventInterface* pWnd = m_pEventWnd.load();
    if (pWnd != NULL) {
      if (pWnd->m_bQueueEmpty.load() != 1) {
        ResetEvent(pWnd->m_hFireComplete);
        // Close sets m_Terminating before fire complete: seen here if the
        // reset above undid Close's signal.
        if (m_Terminating.load() != 0) break;
        // A command that could not be posted (the window's queue is full, or
        // its thread has gone) is never answered: wait only a while, then
        // look again in the next pass. Close's signal ends either wait.
        const BOOL posted = PostMessageA(pWnd->m_hWnd, WM_COMMAND, FIRE_EVENT_TO_CO, 1);
        const DWORD fired =
            WaitWithMessages(pWnd->m_hFireComplete, posted ? static_cast<LONG>(INFINITE) : kFireRetryMs);
        // Woken by Close: the window may be on its way out.
        if (m_Terminating.load() != 0) break;
        // Fire complete cannot be waited on: no delivery can be known to have
        // ended, and each pass would post another command at once.
        if (fired == WAIT_FAILED) break;
      }
      pWnd = m_pEventWnd.load();
      if (pWnd == NULL || pWnd->m_bQueueEmpty.load() == 1) {
        ResetEvent(m_hEventsPending.load());
        // A record appended between the look and the reset has already set
        // the event, which the reset undid: set it again.
        pWnd = m_pEventWnd.load();
        if (pWnd != NULL && pWnd->m_bQueueEmpty.load() != 1) SetEvent(m_hEventsPending.load());
      }
    } else {
      ResetEvent(m_hEventsPending.load());
    }
    // Close sets m_Terminating before it signals the gates: a reset above
    // that undid its signal is seen here, and the wait below would never end.
    if (m_Terminating.load() != 0) break;
    waitable = WaitForMultipleObjects(3, gates, TRUE, INFINITE) != WAIT_FAILED;
  }
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: EventThread -- Signaled m_Terminating=%d\n",
              static_cast<int>(m_Terminating.load()));
  TraceBasic(m_TraceFile, "%s: DoEventThread() returning\n");
}

DWORD CKeylock::WaitWithMessages(HANDLE hObject, LONG Timeout) {
  return PumpingWait(hObject, Timeout, m_Terminating);
}
