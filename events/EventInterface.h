// CEventInterface: the hidden event window of an open service.
//
// Invariant: the window object and its queue are touched only on the thread
// that created it (the thread that called OpenService); producers and the
// event thread reach it only through posted WM_COMMAND messages. The event
// thread reads m_bQueueEmpty, m_hWnd and m_hFireComplete (which it waits on
// through a duplicate of its own) only under its service's link lock and only
// while the service holds on to the thread: Close lets go of the thread
// before it destroys the window, also when the thread has not ended within
// Close's wait. m_EventList and m_bQueueEmpty change only under
// m_hQueueMutex. m_pKeylock is read on the window thread only while it holds
// m_hOwnerMutex, which is also what a Close on another thread takes to detach
// the window, so a delivery in flight finishes before the service object
// lets go of it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "mfclite/mfclite.h"
#include "events/EventOwner.h"
#include "events/EventRecord.h"
#include "trace/Trace.h"

// Window commands (WM_COMMAND wParam).
constexpr WPARAM FIRE_EVENT_TO_CO = 0xFF35;
constexpr WPARAM ADD_EVENT_TO_QUEUE = 0xFF36;
constexpr WPARAM CLEAR_EVENT_QUEUE = 0xFF37;
constexpr WPARAM ADD_KEY_TO_QUEUE = 0xFF38;  // traced as ADD_EVENT_TO_QUEUE

// POSM messages the window answers.
constexpr UINT POSM_KBD_STATUS_CHANGE = 0x4201;
constexpr UINT POSM_SYS_DEVICE_OFFLINE = 0x420C;
constexpr UINT POSM_SYS_DEVICE_ONLINE = 0x420D;
constexpr UINT POSM_SYS_DEVICE_RELEASED = 0x4213;

// Private request: destroy yourself on your own thread. Posted by a Close
// that runs on another thread, where DestroyWindow would fail.
constexpr UINT WM_EVENTWND_DESTROY_SELF = WM_APP + 0x35;

// 1 from the start of a window's destruction until the next window is
// constructed; stops the window's message-pumping wait from dispatching more
// than one message per wake-up.
extern std::atomic<LONG> g_bWindowDestroying;

class CEventInterface : public CWnd, public CTraceState {
 public:
  explicit CEventInterface(CEventOwner* pOwner);
  ~CEventInterface() override;

  // Creates the hidden window on the calling thread; its handle, or NULL when
  // it could not be created. A window torn down during its own creation
  // (Windows and Wine send it WM_NCDESTROY before CreateWindowEx returns
  // NULL) leaves this object alive: after NULL the caller still owns it and
  // deletes it.
  HWND CreateEventWindow();

  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void FireEventToCO(LONG DataEventEnabled);
  // The owner whose window is inside a call into the control object on the
  // calling thread (the innermost one when deliveries nest), or NULL when
  // this thread is in no delivery. A closer on another thread waits for that
  // call to end, so code running inside it must not wait for that closer.
  static const CEventOwner* DeliveringFor();
  void AddEventToQueue(CEventRecord* pEvent);
  void AddKeyToQueue(LONG Value);
  void ClearEventQueue();
  void FireDirectIOEvent(CEventRecord* pEvent);
  void FireStatusUpdateEvent(CEventRecord* pEvent);
  DWORD WaitWithMessages(HANDLE hObject, LONG Timeout);

  LRESULT OnSysDeviceOffline(WPARAM wParam, LPARAM lParam);
  LRESULT OnSysDeviceOnline(WPARAM wParam, LPARAM lParam);
  LRESULT OnSysDeviceReleased(WPARAM wParam, LPARAM lParam);
  LRESULT OnKbdStatusChange(WPARAM wParam, LPARAM lParam);
  LRESULT OnDestroySelf(WPARAM wParam, LPARAM lParam);
  // The window's thread is ending: serves a destruction request that a Close
  // on another thread posted and this thread never read.
  void OnThreadEnding() override;

  // Closing, on the window's thread: removes this window's WM_COMMAND
  // messages still waiting in the thread's queue and deletes the records that
  // ADD_EVENT_TO_QUEUE messages among them carry.
  void DiscardPostedRecords();
  // Detaches the window from its service object (under m_hOwnerMutex, so a
  // delivery in flight ends first) and stops it accepting records. Any thread.
  void Detach();
  // Destroys the window now, or, while a delivery into the control object is
  // in progress on this thread, as soon as that delivery has unwound. Only on
  // the window's thread.
  void DestroyWhenIdle();

  void PostNcDestroy() override;

  // Fields.
  HANDLE m_hFireComplete;
  HANDLE m_hQueueMutex;
  std::atomic<LONG> m_bQueueEmpty;
  std::atomic<CEventOwner*> m_pKeylock;
  std::atomic<LONG> m_bAccepting;
  // m_TraceFile, m_bTraceAll and m_LogPath: the window's own trace state
  // (the CTraceState base), a second stream on the service object's log.
  CObList m_EventList;

  // Implementation state (window thread only, except m_hOwnerMutex and the
  // thread id, which are fixed at construction).
  HANDLE m_hOwnerMutex;
  DWORD m_dwThreadId;
  LONG m_nDelivering;
  LONG m_bDestroyPending;
  LONG m_bCreating;  // 1 inside CreateEventWindow: PostNcDestroy does not delete

 protected:
  DECLARE_MESSAGE_MAP()

 private:
  void LockQueue();
  void UnlockQueue();
};
