// CEventThreadLink: what an open service shares with its event thread, made
// so that the thread may outlive the Close that stopped waiting for it.
//
// Invariant: reference-counted. The service holds one reference from
// OpenService until Close has let go of the thread, the thread one for its
// whole life; the last Release deletes the link. Everything the thread uses
// without the lock is the link's own and lives as long as the link: its
// duplicates of the three gates and of the window's fire-complete event, its
// stop flag and its trace stream (and a lock on the module, so the DLL stays
// loaded while the thread runs). The service object and its window the
// thread reaches only under m_Lock and only while m_pOwner is set; Close
// clears it, under the lock, before it destroys the window and before the
// object can go. The lock (a slim reader/writer lock) is held for a few loads
// and at most one DuplicateHandle, never across a wait or a call out of the
// system.
#pragma once

#include <windows.h>

#include "trace/Trace.h"

#include <atomic>
#include <cstdio>

class CKeylock;
class CEventInterface;

class CEventThreadLink : private CTraceState {
 public:
  // A link for the owner's current gates and trace state, with one
  // reference (the owner's); NULL when it cannot be allocated.
  static CEventThreadLink* Create(CKeylock& Owner);
  CEventThreadLink(const CEventThreadLink&) = delete;
  CEventThreadLink& operator=(const CEventThreadLink&) = delete;

  void AddRef();
  void Release();

  // What one pass of the thread needs of the window, read at one moment.
  struct WindowView {
    bool attached = false;    // the service still holds on to its thread
    bool window = false;      // the service has a window
    bool queueEmpty = true;   // the window's hint
    HWND hWnd = NULL;
    HANDLE hFireComplete = NULL;  // the link's duplicate: valid while the link lives
  };
  // On the event thread only.
  WindowView LookAtWindow();
  // True once the service is closing: the link's flag, or (while attached)
  // the owner's m_Terminating.
  bool Stopping();
  // The flag Close raises before it wakes the thread.
  void RequestStop() { m_Terminating = 1; }
  // Close, once it has waited: from now on the thread reaches neither the
  // service object nor its window.
  void Detach();

  // The gates, as the owner had them when the link was made (NULL where the
  // owner had none or the duplicate failed).
  HANDLE Gate(int Index) const { return m_hGates[Index]; }
  const HANDLE* Gates() const { return m_hGates; }
  const std::atomic<LONG>& StopFlag() const { return m_Terminating; }
  FILE* TraceFile() const { return m_TraceFile; }
  LONG TraceAll() const { return m_bTraceAll; }

 private:
  explicit CEventThreadLink(CKeylock& Owner);
  ~CEventThreadLink();
  // m_Lock exclusive (the window look, the detach) or shared (a look at the
  // owner's stop flag).
  void Lock();
  void Unlock();
  void LockShared();
  void UnlockShared();

  std::atomic<LONG> m_cRef;
  std::atomic<LONG> m_Terminating;
  HANDLE m_hGates[3];
  // The trace state is the base's: a stream of the link's own on the owner's log.

  SRWLOCK m_Lock = SRWLOCK_INIT;
  CKeylock* m_pOwner;  // under m_Lock
  // The window last seen and the duplicate of its fire-complete event
  // (event thread only, under m_Lock).
  const CEventInterface* m_pSeenWindow;
  HWND m_hSeenWnd;
  HANDLE m_hFireComplete;
};
