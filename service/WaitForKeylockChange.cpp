// WaitForKeylockChange: waits on the caller's thread, in steps of the poll
// period (500 ms unless the device entry sets another), for a given key
// position or for any change of m_KeyPosition.
//
// A wait ends with the service: Close signals m_hWaitsEnd, which each step
// waits on, and counts itself in m_Closes; a wait that sees the count move
// returns OPOS_E_CLOSED. A wait begun on a closed service returns
// OPOS_E_CLOSED at once (after the check for a disabled device, which comes
// first).
#include "service/Keylock.h"

LONG CKeylock::WaitForKeylockChange(LONG KeyPosition, LONG Timeout) {
  const LONG start = m_KeyPosition.load();
  if (DeviceEnabled.load() == 0) return SetResult(OPOS_E_DISABLED);
  LONG closes;
  {
    // State and the count at one moment: a Close that has begun has moved both.
    CLifeGuard guard(*this);
    if (State.load() == OPOS_S_CLOSED) closes = -1;
    else closes = m_Closes.load();
  }
  if (closes == -1) return SetResult(OPOS_E_CLOSED);
  if (KeyPosition < LOCK_KP_ANY || KeyPosition > LOCK_KP_SUPR) return SetResult(OPOS_E_ILLEGAL);
  if (Timeout < -1) return SetResult(OPOS_E_ILLEGAL);

  auto met = [&]() {
    const LONG now = m_KeyPosition.load();
    return KeyPosition == LOCK_KP_ANY ? now != start : now == KeyPosition;
  };
  auto closed = [&]() { return m_Closes.load() != closes; };
  if (met()) return SetResult(OPOS_SUCCESS);

  // Every step counts as exactly one period; 64 bits, so a Timeout near the
  // 32-bit limit never wraps the count.
  const DWORD step = m_PollInterval.load();
  long long elapsed = 0;
  while (Timeout == -1 || elapsed < static_cast<long long>(Timeout)) {
    // A step ends early only for a Close. Should the event be signaled for
    // another reason (or not be waitable), the step is slept out instead.
    if (WaitForSingleObject(m_hWaitsEnd, step) != WAIT_TIMEOUT) {
      if (closed()) return SetResult(OPOS_E_CLOSED);
      Sleep(step);
    }
    elapsed += step;
    if (closed()) return SetResult(OPOS_E_CLOSED);
    if (met()) break;
  }
  return SetResult(met() ? OPOS_SUCCESS : OPOS_E_TIMEOUT);
}
