// The event window: queue, delivery into the control object, POSM messages.
#include "events/EventInterface.h"

#include <cassert>
#include <new>

#include "trace/Trace.h"

std::atomic<LONG> g_bWindowDestroying{0};

namespace {
// The low 32 bits of a message parameter, as the trace lines print them.
unsigned Low32(UINT_PTR v) { return static_cast<unsigned>(v & 0xFFFFFFFFu); }

// Holds a window's owner mutex for a scope. The mutex is recursive for its
// owner, so a delivery that re-enters the window on the same thread never
// blocks on it.
class OwnerLock {
 public:
  explicit OwnerLock(HANDLE hMutex) : m_h(hMutex) { WaitForSingleObject(m_h, INFINITE); }
  ~OwnerLock() { ReleaseMutex(m_h); }
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

 private:
  HANDLE m_h;
};
// The owner of the delivery this thread is making, for DeliveringFor.
thread_local const CEventOwner* t_pDeliveringFor = NULL;

// Marks the calling thread as delivering for one owner for its scope.
class DeliveringScope {
 public:
  explicit DeliveringScope(const CEventOwner* pOwner) : m_pOuter(t_pDeliveringFor) { t_pDeliveringFor = pOwner; }
  ~DeliveringScope() { t_pDeliveringFor = m_pOuter; }
  DeliveringScope(const DeliveringScope&) = delete;
  DeliveringScope& operator=(const DeliveringScope&) = delete;

 private:
  const CEventOwner* m_pOuter;
};

// Holds the owner's freeze lock until Release or the end of the scope.
class FreezeLook {
 public:
  explicit FreezeLook(CEventOwner* pOwner) : m_pOwner(pOwner) {
    if (m_pOwner != NULL) m_pOwner->LockFreezes();
  }
  ~FreezeLook() { Release(); }
  void Release() {
    if (m_pOwner != NULL) m_pOwner->UnlockFreezes();
    m_pOwner = NULL;
  }
  FreezeLook(const FreezeLook&) = delete;
  FreezeLook& operator=(const FreezeLook&) = delete;

 private:
  CEventOwner* m_pOwner;
};

// Takes the next message of hWnd in [Low, High]. Windows hands out a pending
// WM_QUIT whatever the filter; that one belongs to the application's loop,
// so it is left queued (or, if it was taken after all, posted again with its
// exit code) and ends the look.
bool TakeWindowMessage(HWND hWnd, UINT Low, UINT High, MSG* pMsg) {
  if (!PeekMessageA(pMsg, hWnd, Low, High, PM_NOREMOVE) || pMsg->message == WM_QUIT) return false;
  if (!PeekMessageA(pMsg, hWnd, Low, High, PM_REMOVE)) return false;
  if (pMsg->message != WM_QUIT) return true;
  PostQuitMessage(static_cast<int>(pMsg->wParam));
  return false;
}
}  // namespace

const CEventOwner* CEventInterface::DeliveringFor() { return t_pDeliveringFor; }

BEGIN_MESSAGE_MAP(CEventInterface, CWnd)
  ON_MESSAGE(POSM_SYS_DEVICE_OFFLINE, OnSysDeviceOffline)
  ON_MESSAGE(POSM_SYS_DEVICE_ONLINE, OnSysDeviceOnline)
  ON_MESSAGE(POSM_SYS_DEVICE_RELEASED, OnSysDeviceReleased)
  ON_MESSAGE(POSM_KBD_STATUS_CHANGE, OnKbdStatusChange)
  ON_MESSAGE(WM_EVENTWND_DESTROY_SELF, OnDestroySelf)
END_MESSAGE_MAP()

CEventInterface::CEventInterface(CEventOwner* pOwner)
    : m_hFireComplete(NULL),
      m_hQueueMutex(NULL),
      m_bQueueEmpty(1),
      m_pKeylock(pOwner),
      m_bAccepting(0),
      m_hOwnerMutex(NULL),
      m_dwThreadId(GetCurrentThreadId()),
      m_nDelivering(0),
      m_bDestroyPending(0),
      m_bCreating(0) {
  g_bWindowDestroying = 0;
  OpenTrace();
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: CEventInterface(0x%x) created\n",
              TracePtr(dynamic_cast<const void*>(pOwner)));  // the owning object, not its interface
  m_bQueueEmpty = 1;
  m_hFireComplete = CreateEventA(NULL, TRUE, FALSE, NULL);
  m_hQueueMutex = CreateMutexA(NULL, FALSE, NULL);
  m_hOwnerMutex = CreateMutexA(NULL, FALSE, NULL);
}

CEventInterface::~CEventInterface() {
  g_bWindowDestroying = 1;
  ClearEventQueue();
  CloseHandle(m_hFireComplete);
  CloseHandle(m_hQueueMutex);
  CloseHandle(m_hOwnerMutex);
  CloseTrace(m_TraceFile);
}

HWND CEventInterface::CreateEventWindow() {
  LPCTSTR className = AfxRegisterWndClass(0, NULL, NULL, NULL);
  m_bCreating = 1;
  CreateEx(0, className, NULL, 0, 1, 1, 1, 1, NULL, NULL, NULL);
  m_bCreating = 0;
  return m_hWnd;
}

void CEventInterface::LockQueue() { WaitWithMessages(m_hQueueMutex, static_cast<LONG>(INFINITE)); }

void CEventInterface::UnlockQueue() { ReleaseMutex(m_hQueueMutex); }

BOOL CEventInterface::OnCommand(WPARAM wParam, LPARAM lParam) {
  // The whole parameter is compared: a non-zero high half is never a command.
  switch (wParam) {
    case FIRE_EVENT_TO_CO:
      TraceDetail(m_TraceFile, m_bTraceAll, "%s: FIRE_EVENT_TO_CO: DataEventEnabled=%d\n",
                  static_cast<int>(static_cast<LONG>(lParam)));
      FireEventToCO(static_cast<LONG>(lParam));
      if (m_bDestroyPending == 1 && m_nDelivering == 0) {
        // A Close inside the control object's callback deferred the window's
        // end until the delivery unwound; `this` is gone after this call.
        DiscardPostedRecords();
        DestroyWindow();
      }
      return TRUE;
    case ADD_EVENT_TO_QUEUE:
      TraceDetail(m_TraceFile, m_bTraceAll, "%s: ADD_EVENT_TO_QUEUE: Event=0x%x\n", Low32(static_cast<UINT_PTR>(lParam)));
      AddEventToQueue(reinterpret_cast<CEventRecord*>(lParam));
      return TRUE;
    case CLEAR_EVENT_QUEUE:
      TraceDetail(m_TraceFile, m_bTraceAll, "%s: CLEAR_EVENT_QUEUE:\n");
      ClearEventQueue();
      return TRUE;
    case ADD_KEY_TO_QUEUE:
      TraceDetail(m_TraceFile, m_bTraceAll, "%s: ADD_EVENT_TO_QUEUE: lParam=0x%x\n", Low32(static_cast<UINT_PTR>(lParam)));
      AddKeyToQueue(static_cast<LONG>(lParam));
      return TRUE;
    default:
      return CWnd::OnCommand(wParam, lParam);
  }
}

void CEventInterface::AddEventToQueue(CEventRecord* pEvent) {
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: AddEventToQueue(0x%x) entered\n", TracePtr(pEvent));
  bool queued = false;
  {
    OwnerLock owner(m_hOwnerMutex);
    CEventOwner* pOwner = m_pKeylock.load();
    if (pEvent != NULL && pOwner != NULL && m_bAccepting.load() == 1) {
      LockQueue();
      m_EventList.AddTail(pEvent);
      m_bQueueEmpty = m_EventList.IsEmpty() ? 1 : 0;
      UnlockQueue();
      SetEvent(pOwner->EventsPendingEvent());
      queued = true;
    }
  }
  // A refused record has no other owner left: delete it rather than leak it.
  if (!queued) delete pEvent;
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: AddEventToQueue(0x%x) returning\n", TracePtr(pEvent));
}

void CEventInterface::AddKeyToQueue(LONG Value) {
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: AddKeyToQueue(0x%x) entered\n", static_cast<unsigned>(Value));
  CEventRecord* pEvent = new (std::nothrow) CEventRecord;
  if (pEvent != NULL) {
    pEvent->m_Type = STATUS_UPDATE_EVENT;
    pEvent->m_Number = 0;
    pEvent->m_Data = 0;
    AddEventToQueue(pEvent);
  }
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: AddKeyToQueue(0x%x) returning\n", static_cast<unsigned>(Value));
}

void CEventInterface::ClearEventQueue() {
  LockQueue();
  while (!m_EventList.IsEmpty()) delete static_cast<CEventRecord*>(m_EventList.RemoveHead());
  m_bQueueEmpty = 1;
  UnlockQueue();
}

void CEventInterface::FireEventToCO(LONG DataEventEnabled) {
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: FireEventToCO() entered\n");
  ++m_nDelivering;
  {
    // Held across the call into the control object, so that a Close on
    // another thread waits for this delivery before it detaches the window.
    OwnerLock owner(m_hOwnerMutex);
    CEventOwner* pOwner = m_pKeylock.load();
    // Once the service is closing nothing more goes out; the records left
    // are deleted with the window.
    const bool open = pOwner != NULL && pOwner->IsTerminating() == 0;
    CEventRecord* pTaken = NULL;
    LockQueue();
    // Frozen means frozen: a freeze that came after the event thread asked
    // for this delivery holds it back too, whatever thread set it. The look
    // and the start of the call are one step against the setters, which
    // take the same lock: once a setter has returned, no record that has
    // not begun its call goes out. The record keeps its place and goes out
    // once both gates are open again.
    FreezeLook look(open ? pOwner : NULL);
    const bool frozen = open && pOwner->EventsFrozen() != FALSE;
    if (open && !frozen && !m_EventList.IsEmpty()) {
      POSITION pos = m_EventList.GetHeadPosition();
      POSITION found = NULL;
      while (pos != NULL) {
        POSITION here = pos;
        CEventRecord* pEvent = static_cast<CEventRecord*>(m_EventList.GetNext(pos));
        if (pEvent->m_Type != DATA_EVENT || DataEventEnabled == 1) {
          found = here;
          pTaken = pEvent;
          break;
        }
      }
      if (found != NULL) m_EventList.RemoveAt(found);
      TraceDetail(m_TraceFile, m_bTraceAll, "%s: FireEventToCO() Position=0x%x\n", TracePtr(found));
    }
    const int empty = m_EventList.IsEmpty() ? 1 : 0;
    TraceDetail(m_TraceFile, m_bTraceAll, "%s: FireEventToCO() Event=0x%x, Empty=%d\n", TracePtr(pTaken), empty);
    m_bQueueEmpty = empty;
    UnlockQueue();

    if (pTaken != NULL) {
      DeliveringScope delivering(pOwner);
      // Never held across the call: a setter inside it must not wait.
      look.Release();
      if (pTaken->m_Type == DIRECTIO_EVENT)
        FireDirectIOEvent(pTaken);
      else if (pTaken->m_Type == STATUS_UPDATE_EVENT)
        FireStatusUpdateEvent(pTaken);
      delete pTaken;
    } else if (open && !frozen) {
      // pOwner is still attached: no call into the control object was made.
      ResetEvent(pOwner->EventsPendingEvent());
    }
  }
  --m_nDelivering;
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: FireEventToCO setting event processing complete\n");
  SetEvent(m_hFireComplete);
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: FireEventToCO() returning\n");
}

// Both callers hold m_hOwnerMutex. A failed call (the control object's
// Invoke returned an error, or anything else threw) is absorbed here so the
// record is still deleted and fire complete still signaled.
void CEventInterface::FireDirectIOEvent(CEventRecord* pEvent) {
  CEventOwner* pOwner = m_pKeylock.load();
  if (pOwner == NULL || pEvent == NULL) return;
  try {
    pOwner->CODispatch().SODirectIO(pEvent->m_Number, &pEvent->m_Data, &pEvent->m_String);
  } catch (CException* e) {
    TraceDetail(m_TraceFile, m_bTraceAll, "%s: FireDirectIOEvent() call failed\n");
    e->Delete();
  } catch (...) {
    TraceDetail(m_TraceFile, m_bTraceAll, "%s: FireDirectIOEvent() call failed\n");
  }
}

void CEventInterface::FireStatusUpdateEvent(CEventRecord* pEvent) {
  CEventOwner* pOwner = m_pKeylock.load();
  if (pOwner == NULL || pEvent == NULL) return;
  const LONG position = pEvent->m_Number;
  const char* outcome = "delivered to";
  try {
    pOwner->CODispatch().SOStatusUpdate(position);
  } catch (CException* e) {
    TraceDetail(m_TraceFile, m_bTraceAll, "%s: FireStatusUpdateEvent() call failed\n");
    e->Delete();
    outcome = "refused by";
  } catch (...) {
    TraceDetail(m_TraceFile, m_bTraceAll, "%s: FireStatusUpdateEvent() call failed\n");
    outcome = "refused by";
  }
  // The one line that tells a delivered turn from one that never left the queue.
  TraceBasic(m_TraceFile, "%s: SOStatusUpdate(%d) %s the control object: key at %s\n", static_cast<int>(position),
             outcome, TracePositionName(position));
}

namespace {
// The three trace lines of a device online or offline message: entry, the
// wParam's four bytes (slot, port, device, subtype), exit.
struct DeviceStateLines {
  const char* entered;
  const char* decoded;
  const char* exiting;
};

void TraceDeviceState(FILE* TraceFile, LONG bTraceAll, const DeviceStateLines& lines, WPARAM wParam,
                      LPARAM lParam) {
  const unsigned w = Low32(wParam);
  const unsigned l = Low32(static_cast<UINT_PTR>(lParam));
  TraceDetail(TraceFile, bTraceAll, lines.entered, w, l);
  TraceBasic(TraceFile, lines.decoded, (w >> 24) & 0xFFu, (w >> 16) & 0xFFu, (w >> 8) & 0xFFu, w & 0xFFu);
  TraceDetail(TraceFile, bTraceAll, lines.exiting, w, l);
}
}  // namespace

LRESULT CEventInterface::OnSysDeviceOffline(WPARAM wParam, LPARAM lParam) {
  static const DeviceStateLines lines = {
      "%s: OnSysDeviceOffline(0x%x, 0x%x) Entered\n",
      "%s: POSM_SYS_DEVICE_OFFLINE:  slot=%x, port=%x, device=%x, subtype=%x\n",
      "%s: OnSysDeviceOffline(0x%x, 0x%x) Exiting\n",
  };
  TraceDeviceState(m_TraceFile, m_bTraceAll, lines, wParam, lParam);
  return 1;
}

LRESULT CEventInterface::OnSysDeviceOnline(WPARAM wParam, LPARAM lParam) {
  static const DeviceStateLines lines = {
      "%s: OnSysDeviceOnline(0x%x, 0x%x) Entered\n",
      "%s: POSM_SYS_DEVICE_ONLINE:  slot=%x, port=%x, device=%x, subtype=%x\n",
      "%s: OnSysDeviceOnline(0x%x, 0x%x) Exiting\n",
  };
  TraceDeviceState(m_TraceFile, m_bTraceAll, lines, wParam, lParam);
  return 1;
}

LRESULT CEventInterface::OnSysDeviceReleased(WPARAM wParam, LPARAM lParam) {
  const unsigned w = Low32(wParam);
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: OnSysDeviceReleased(0x%x, 0x%x) Entered\n", w, Low32(static_cast<UINT_PTR>(lParam)));
  TraceBasic(m_TraceFile, "%s: POSM_SYS_DEVICE_RELEASED: devHandle=%d\n", static_cast<int>(w & 0xFFu));
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: OnSysDeviceReleased(0x%x, 0x%x) Exiting\n", w, Low32(static_cast<UINT_PTR>(lParam)));
  return 1;
}

LRESULT CEventInterface::OnKbdStatusChange(WPARAM wParam, LPARAM lParam) {
  const unsigned w = Low32(wParam);
  const unsigned l = Low32(static_cast<UINT_PTR>(lParam));
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: OnKbdStatusChange(0x%x, 0x%x) Entered\n", w, l);
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: POSM_KBD_STATUS_CHANGE\n");
  {
    OwnerLock owner(m_hOwnerMutex);
    CEventOwner* pOwner = m_pKeylock.load();
    if (pOwner != NULL) pOwner->PosEventMessage(static_cast<LONG>(POSM_KBD_STATUS_CHANGE), static_cast<LONG>(w), static_cast<LONG>(l));
  }
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: OnKbdStatusChange(0x%x, 0x%x) Exiting\n", w, l);
  return 1;
}

LRESULT CEventInterface::OnDestroySelf(WPARAM, LPARAM) {
  DiscardPostedRecords();
  DestroyWhenIdle();
  return 0;
}

void CEventInterface::OnThreadEnding() {
  // The request is the Close's hand-over of this object to its own thread; a
  // window still attached to an open service is its service's to delete.
  MSG msg;
  if (m_hWnd != NULL && TakeWindowMessage(m_hWnd, WM_EVENTWND_DESTROY_SELF, WM_EVENTWND_DESTROY_SELF, &msg))
    OnDestroySelf(0, 0);
}

void CEventInterface::DiscardPostedRecords() {
  assert(GetCurrentThreadId() == m_dwThreadId);
  // Without a handle the filter would match every window of the thread.
  if (m_hWnd == NULL) return;
  MSG msg;
  while (TakeWindowMessage(m_hWnd, WM_COMMAND, WM_COMMAND, &msg)) {
    if (msg.wParam == ADD_EVENT_TO_QUEUE) delete reinterpret_cast<CEventRecord*>(msg.lParam);
  }
}

void CEventInterface::Detach() {
  OwnerLock owner(m_hOwnerMutex);
  m_bAccepting = 0;
  m_pKeylock = NULL;
}

void CEventInterface::DestroyWhenIdle() {
  assert(GetCurrentThreadId() == m_dwThreadId);
  if (m_nDelivering > 0) {
    m_bDestroyPending = 1;
    return;
  }
  if (m_hWnd == NULL) {
    // Never created: there is no window to destroy and no PostNcDestroy.
    delete this;
    return;
  }
  DestroyWindow();
}

void CEventInterface::PostNcDestroy() {
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: PostNcDestroy called!!!!!!!\n");
  // Torn down while being created: CreateEventWindow's caller deletes it.
  if (m_bCreating == 1) return;
  delete this;
}
