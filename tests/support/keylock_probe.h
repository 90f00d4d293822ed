// The product tests' one way into the service object and its event window
// beyond their public methods: KeylockProbe and EventWindowProbe name each
// piece of implementation state a test sets up or looks at by what it is for
// (the gates OpenService creates, the position the poller stores, the window
// a record is handed to), so that a change of representation is made here
// and not in every test. Test bodies use these, or the OPOS methods and
// properties, and never a field.
//
// Also here: a service object released the way COM releases it, and a record
// that counts its own deletion.
//
// Thread rules are the product's: a probe does from the test's thread what
// OpenService, the poller or Close would do, and a test uses it only where
// that code would run (window calls on the window's thread).
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <vector>

#include "events/EventInterface.h"
#include "events/EventRecord.h"
#include "hardware/PortIo.h"
#include "service/Keylock.h"

namespace keylock_test {

// A service object released as its last client would release it.
struct KeylockRelease {
  void operator()(CKeylock* keylock) const {
    if (keylock != nullptr) keylock->InternalRelease();
  }
};
using KeylockPtr = std::unique_ptr<CKeylock, KeylockRelease>;

// A record that counts its own deletion, to show that nothing leaks and
// nothing is deleted twice.
struct CountedRecord : public CEventRecord {
  explicit CountedRecord(std::atomic<int>& deleted, LONG type = STATUS_UPDATE_EVENT, LONG number = 0)
      : m_pDeleted(&deleted) {
    m_Type = type;
    m_Number = number;
  }
  ~CountedRecord() override { ++*m_pDeleted; }
  std::atomic<int>* m_pDeleted;
};

// The three events the event thread waits on, all at once.
enum class Gate { EventsPending, Freeze, COFreeze };

inline bool Signaled(HANDLE h) { return h != NULL && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

class KeylockProbe {
 public:
  explicit KeylockProbe(CKeylock& keylock) : k(keylock) {}
  explicit KeylockProbe(CKeylock* keylock) : k(*keylock) {}

  // --- What OpenService sets up, piece by piece ---

  // The gates as OpenService creates them (its own phase): events pending
  // not signaled, both freeze gates open. The service object's teardown
  // closes them.
  bool CreateGates() { return k.CreateGates() != FALSE; }
  // Closes the gates that exist and forgets them (the teardown's phase).
  void CloseGates() { k.CloseGates(); }
  // A gate whose creation failed: closed if it existed, and NULL.
  void DropGate(Gate g) {
    HANDLE old = Field(g).exchange(NULL);
    if (old != NULL) CloseHandle(old);
  }
  bool GateExists(Gate g) const { return Field(g).load() != NULL; }
  bool GateSignaled(Gate g) const { return Signaled(Field(g).load()); }
  void SetGate(Gate g, bool signaled) const {
    if (signaled)
      SetEvent(Field(g).load());
    else
      ResetEvent(Field(g).load());
  }

  // An event window as OpenService makes it, on the calling thread (its own
  // phase): built, created, handed to the service object, then accepting
  // records as OpenService lets it once the poller runs. NULL when the
  // window could not be created (then nothing is attached).
  CEventInterface* CreateWindowHere() {
    CEventInterface* wnd = k.OpenEventWindow();
    if (wnd != nullptr) wnd->m_bAccepting = 1;
    return wnd;
  }
  // Hands the service object a window object built by the test, as it is.
  void AttachWindow(CEventInterface* wnd) { k.m_pEventWnd = wnd; }
  // Takes the window away from the service object without destroying it.
  void DetachWindow() { k.m_pEventWnd = NULL; }
  CEventInterface* Window() const { return k.m_pEventWnd.load(); }

  // Open as far as the methods can tell (State idle), with none of the
  // machinery: for tests of a method on its own (WaitForKeylockChange).
  void MarkOpen() { k.State = OPOS_S_IDLE; }

  // The state an open period leaves, with hEventThread standing in for the
  // event thread that Close waits for (Close closes it); no window, no
  // poller.
  bool PretendOpen(HANDLE hEventThread) {
    k.State = OPOS_S_IDLE;
    k.m_hEventThreadDone = hEventThread;
    return CreateGates();
  }

  // Whether an OpenService or Close is under way on a thread other than the
  // calling one.
  bool TransitionElsewhere() const {
    CKeylock::CLifeGuard guard(k);
    return k.m_bInTransition != 0 && k.m_TransitionThread != GetCurrentThreadId();
  }

  // --- The event thread ---

  // What Close does first: every pass of the event thread and every
  // message-pumping wait of the service object sees it.
  void RequestStop() { k.m_Terminating = 1; }
  // The event thread of the open service (the handle Close waits on and
  // closes); NULL when none runs.
  HANDLE EventThread() const { return k.m_hEventThreadDone; }

  // --- Time ---

  // The poll period: the one OpenService falls back on when the device
  // entry sets none, and the one the poller started by StartPoller below
  // runs at. Set before the service opens or the poller starts.
  void SetPollPeriod(DWORD ms) {
    k.m_PollDefault = ms;
    k.m_PollInterval = ms;
  }
  // The period the open service (or the started poller) runs at.
  DWORD PollPeriod() const { return k.m_PollInterval.load(); }
  // How long Close waits for the event thread before it goes on without it.
  void SetCloseBound(DWORD ms) { k.m_CloseBound = ms; }
  DWORD CloseBound() const { return k.m_CloseBound; }

  // --- The poller ---

  // Starts the poller as OpenService does: the baseline reading on the
  // calling thread, a manual-reset stop event, then the thread.
  bool StartPoller() { return k.StartPoller() != FALSE && k.m_hPollStop != NULL; }
  bool PollerRunning() const { return k.m_hPollThread != NULL; }
  // Signals the poller's stop event; false when there is none.
  bool SignalPollerStop() { return k.m_hPollStop != NULL && SetEvent(k.m_hPollStop) != FALSE; }
  // Waits, bounded, for the poller's thread to end; its exit code in *code.
  bool WaitPollerEnded(DWORD boundMs, DWORD* code = nullptr) {
    if (k.m_hPollThread == NULL) return true;
    const bool ended = WaitForSingleObject(k.m_hPollThread, boundMs) == WAIT_OBJECT_0;
    if (ended && code != nullptr) GetExitCodeThread(k.m_hPollThread, code);
    return ended;
  }
  // Stops the poller and forgets its handles (the teardown's phase); false
  // when it did not end within the bound (its handles are kept then, for the
  // teardown to wait on).
  bool StopPoller(DWORD boundMs = 10000) { return k.StopPoller(boundMs) != FALSE; }
  // The position as the poller stores it, whether the device is enabled or
  // not (KeyPosition shows it only while enabled).
  void StoreKeyPosition(LONG position) { k.m_KeyPosition = position; }
  LONG StoredKeyPosition() const { return k.m_KeyPosition.load(); }
  LONG Platform() const { return k.m_Platform; }

  // --- The control object and the trace stream ---

  // The control object's dispatch interface as the service object holds it.
  LPDISPATCH BoundDispatch() const { return k.m_CODispatch.m_lpDispatch; }
  // Forgets the bound control object (as Close does).
  void UnbindControlObject() { k.m_CODispatch.ReleaseDispatch(); }
  const void* TraceStream() const { return k.m_TraceFile; }
  bool DetailTracing() const { return k.m_bTraceAll == 1; }

 private:
  std::atomic<HANDLE>& Field(Gate g) const {
    switch (g) {
      case Gate::Freeze: return k.m_hFreezeGate;
      case Gate::COFreeze: return k.m_hCOFreezeGate;
      case Gate::EventsPending: break;
    }
    return k.m_hEventsPending;
  }
  CKeylock& k;
};

// The event window's queue and signals, for tests of the window itself and of
// the event thread that drives it. Queue calls only on the window's thread.
class EventWindowProbe {
 public:
  struct Queued {
    LONG type, number, data;
    bool operator==(const Queued& o) const { return type == o.type && number == o.number && data == o.data; }
  };

  explicit EventWindowProbe(CEventInterface* window) : w(*window) {}

  HWND Handle() const { return w.m_hWnd; }
  // Whether the window takes records (1 once OpenService let it; any other
  // value refuses them).
  void SetAccepting(LONG accepting) { w.m_bAccepting = accepting; }
  // The service object the window delivers for; NULL as after Detach.
  void SetOwner(CKeylock* owner) { w.m_pKeylock = owner; }

  bool QueueEmpty() const { return w.m_bQueueEmpty.load() == 1; }
  // What the event thread reads to decide whether to fire: set by hand where
  // nobody dispatches the window's messages.
  void SetQueueEmptyFlag(bool empty) { w.m_bQueueEmpty = empty ? 1 : 0; }
  std::vector<Queued> Queue() const {
    std::vector<Queued> records;
    POSITION pos = w.m_EventList.GetHeadPosition();
    while (pos != NULL) {
      const auto* r = static_cast<const CEventRecord*>(w.m_EventList.GetNext(pos));
      records.push_back({r->m_Type, r->m_Number, r->m_Data});
    }
    return records;
  }
  std::vector<LONG> QueuedTypes() const {
    std::vector<LONG> types;
    for (const Queued& q : Queue()) types.push_back(q.type);
    return types;
  }

  // The queue's lock, which only the window's own thread takes: held on
  // another thread, it stops a delivery at the queue.
  HANDLE QueueLock() const { return w.m_hQueueMutex; }
  // Whether a delivery (FIRE_EVENT_TO_CO) is under way; on the window's thread.
  bool Delivering() const { return w.m_nDelivering > 0; }

  bool FireCompleteSignaled() const { return Signaled(w.m_hFireComplete); }
  void SetFireComplete(bool signaled) {
    if (signaled)
      SetEvent(w.m_hFireComplete);
    else
      ResetEvent(w.m_hFireComplete);
  }
  // Fire complete whose creation failed: closed and NULL.
  void DropFireComplete() {
    if (w.m_hFireComplete != NULL) CloseHandle(w.m_hFireComplete);
    w.m_hFireComplete = NULL;
  }

 private:
  CEventInterface& w;
};

inline std::ostream& operator<<(std::ostream& os, const EventWindowProbe::Queued& q) {
  return os << "{type " << q.type << ", number " << q.number << ", data " << q.data << "}";
}

}  // namespace keylock_test
