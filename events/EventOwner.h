// CEventOwner: what the event window asks of the service object that owns it.
#pragma once

#include <windows.h>

#include "events/CODispatchDriver.h"

// The service object (one layer up) implements it, so this layer never sees the
// service object's class. Called on the window's thread only, under the
// window's m_hOwnerMutex.
class CEventOwner {
 public:
  // Nonzero once the service has begun to close.
  virtual LONG IsTerminating() const = 0;
  // The manual-reset event that tells the event thread records are queued.
  virtual HANDLE EventsPendingEvent() const = 0;
  // The driver for the control object's callbacks.
  virtual CCODispatchDriver& CODispatch() = 0;
  // Hands a POSM message on to the service object.
  virtual void PosEventMessage(LONG Message, LONG wParam, LONG lParam) = 0;
  // TRUE while either freeze holds events back (FreezeEvents or the control
  // object's COFreezeEvents): nothing may go out to the control object.
  virtual BOOL EventsFrozen() const = 0;
  // The lock the freeze setters move their gates under, on any thread. The
  // window holds it from its look at the freezes until its call into the
  // control object begins (never across the call), so a freeze whose setter
  // has returned is always seen. Short: no wait and no call into the control
  // object while it is held; not re-entrant.
  virtual void LockFreezes() = 0;
  virtual void UnlockFreezes() = 0;

 protected:
  ~CEventOwner() = default;
};
