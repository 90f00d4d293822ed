// The event thread: releases one queued record at a time while all three
// gates are open; what it shares with its service (CEventThreadLink); and
// the service object's message-pumping wait.
#include <new>

#include "events/EventInterface.h"
#include "events/PumpingWait.h"
#include "service/EventThreadLink.h"
#include "service/Keylock.h"
#include "trace/Trace.h"

namespace {
// Pause before a FIRE_EVENT_TO_CO that could not be posted is tried again.
constexpr LONG kFireRetryMs = 100;

// A duplicate of h in this process, or NULL (h NULL, or the copy failed).
HANDLE Duplicate(HANDLE h) {
  HANDLE copy = NULL;
  if (h == NULL || !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS))
    return NULL;
  return copy;
}

// The pass loop, on the link alone. A gate wait that fails (a gate whose
// creation failed, so it can never open) ends the thread: every later wait
// would fail at once as well, and the passes would spin without end. So does
// a wait for fire complete that fails, and a Close that let go of the thread.
void RunEventThread(CEventThreadLink& link) {
  FILE* const trace = link.TraceFile();
  const LONG all = link.TraceAll();
  const HANDLE pending = link.Gate(0);
  TraceDetail(trace, all, "%s: DoEventThread entered\n");
  bool waitable = WaitForMultipleObjects(3, link.Gates(), TRUE, INFINITE) != WAIT_FAILED;
  while (waitable && !link.Stopping()) {
    TraceDetail(trace, all, "%s: EventThread -- Signaled processing request\n");
    CEventThreadLink::WindowView view = link.LookAtWindow();
    if (!view.attached) break;
    if (view.window) {
      if (!view.queueEmpty) {
        ResetEvent(view.hFireComplete);
        // Close raises the stop flag before it sets fire complete: seen here
        // if the reset above undid Close's signal.
        if (link.Stopping()) break;
        // A command that could not be posted (the window's queue is full, or
        // its thread has gone) is never answered: wait only a while, then
        // look again in the next pass. Close's signal ends either wait.
        const BOOL posted = PostMessageA(view.hWnd, WM_COMMAND, FIRE_EVENT_TO_CO, 1);
        const DWORD fired = PumpingWait(view.hFireComplete, posted ? static_cast<LONG>(INFINITE) : kFireRetryMs,
                                        link.StopFlag());
        // Woken by Close: the window may be on its way out.
        if (link.Stopping()) break;
        // Fire complete cannot be waited on: no delivery can be known to have
        // ended, and each pass would post another command at once.
        if (fired == WAIT_FAILED) break;
      }
      view = link.LookAtWindow();
      if (!view.attached) break;
      if (!view.window || view.queueEmpty) {
        ResetEvent(pending);
        // A record appended between the look and the reset has already set
        // the event, which the reset undid: set it again.
        view = link.LookAtWindow();
        if (view.window && !view.queueEmpty) SetEvent(pending);
      }
    } else {
      ResetEvent(pending);
    }
    // Close raises the stop flag before it signals the gates: a reset above
    // that undid its signal is seen here, and the wait below would never end.
    if (link.Stopping()) break;
    waitable = WaitForMultipleObjects(3, link.Gates(), TRUE, INFINITE) != WAIT_FAILED;
  }
  TraceDetail(trace, all, "%s: EventThread -- Signaled m_Terminating=%d\n", link.Stopping() ? 1 : 0);
  TraceBasic(trace, "%s: DoEventThread() returning\n");
}
}  // namespace

// ---- CEventThreadLink ---------------------------------------------------------

CEventThreadLink* CEventThreadLink::Create(CKeylock& Owner) { return new (std::nothrow) CEventThreadLink(Owner); }

CEventThreadLink::CEventThreadLink(CKeylock& Owner)
    : m_cRef(1),
      m_Terminating(Owner.m_Terminating.load()),
      m_hGates{Duplicate(Owner.m_hEventsPending.load()), Duplicate(Owner.m_hFreezeGate.load()),
               Duplicate(Owner.m_hCOFreezeGate.load())},
      m_pOwner(&Owner),
      m_pSeenWindow(NULL),
      m_hSeenWnd(NULL),
      m_hFireComplete(NULL) {
  // The owner's log, through a stream of the link's own, so the lines go on
  // when the owner has closed its stream; and the owner's detail switch.
  OpenTraceBeside(Owner);
  AfxOleLockApp();
}

CEventThreadLink::~CEventThreadLink() {
  for (HANDLE h : m_hGates)
    if (h != NULL) CloseHandle(h);
  if (m_hFireComplete != NULL) CloseHandle(m_hFireComplete);
  CloseTrace(m_TraceFile);
  AfxOleUnlockApp();
}

void CEventThreadLink::AddRef() { ++m_cRef; }

void CEventThreadLink::Release() {
  if (--m_cRef == 0) delete this;
}

void CEventThreadLink::Lock() { AcquireSRWLockExclusive(&m_Lock); }

void CEventThreadLink::Unlock() { ReleaseSRWLockExclusive(&m_Lock); }

void CEventThreadLink::LockShared() { AcquireSRWLockShared(&m_Lock); }

void CEventThreadLink::UnlockShared() { ReleaseSRWLockShared(&m_Lock); }

CEventThreadLink::WindowView CEventThreadLink::LookAtWindow() {
  WindowView view;
  Lock();
  if (m_pOwner != NULL) {
    view.attached = true;
    const CEventInterface* pWnd = m_pOwner->m_pEventWnd.load();
    if (pWnd != NULL) {
      // Another window than last time (its handle tells a new window at the
      // same address): the wait is on a duplicate of its event.
      if (pWnd != m_pSeenWindow || pWnd->m_hWnd != m_hSeenWnd) {
        if (m_hFireComplete != NULL) CloseHandle(m_hFireComplete);
        m_hFireComplete = Duplicate(pWnd->m_hFireComplete);
        m_pSeenWindow = pWnd;
        m_hSeenWnd = pWnd->m_hWnd;
      }
      view.window = true;
      view.queueEmpty = pWnd->m_bQueueEmpty.load() == 1;
      view.hWnd = pWnd->m_hWnd;
      view.hFireComplete = m_hFireComplete;
    }
  }
  Unlock();
  return view;
}

bool CEventThreadLink::Stopping() {
  if (m_Terminating.load() != 0) return true;
  LockShared();
  const bool stopping = m_pOwner != NULL && m_pOwner->m_Terminating.load() != 0;
  UnlockShared();
  return stopping;
}

void CEventThreadLink::Detach() {
  Lock();
  m_pOwner = NULL;
  Unlock();
}

// ---- The thread -------------------------------------------------------------------

UINT EventThreadProc(LPVOID pParam) {
  CEventThreadLink* link = static_cast<CEventThreadLink*>(pParam);
  RunEventThread(*link);
  // The last reference when Close stopped waiting for this thread.
  link->Release();
  AfxEndThread(0, TRUE);
  return 0;
}

void CKeylock::DoEventThread() {
  CEventThreadLink* link = CEventThreadLink::Create(*this);
  if (link == NULL) return;
  RunEventThread(*link);
  link->Detach();
  link->Release();
}

DWORD CKeylock::WaitWithMessages(HANDLE hObject, LONG Timeout) {
  return PumpingWait(hObject, Timeout, m_Terminating);
}
