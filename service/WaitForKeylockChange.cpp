// WaitForKeylockChange: waits on the caller's thread, in steps of the poll
// period (500 ms unless the device entry sets another), for a given key
// position or for any change of m_KeyPosition.
//
// A wait in progress when the service closes is not cut short: it keeps
// counting its steps (m_KeyPosition no longer changes once the poller has
// stopped) and ends with OPOS_E_TIMEOUT, or with OPOS_SUCCESS if the last
// position read already meets the condition.
#include "service/Keylock.h"

LONG CKeylock::WaitForKeylockChange(LONG KeyPosition, LONG Timeout) {
  const LONG start = m_KeyPosition.load();
  if (DeviceEnabled.load() == 0) return SetResult(OPOS_E_DISABLED);
  if (KeyPosition < LOCK_KP_ANY || KeyPosition > LOCK_KP_SUPR) return SetResult(OPOS_E_ILLEGAL);
  if (Timeout < -1) return SetResult(OPOS_E_ILLEGAL);

  auto met = [&]() {
    const LONG now = m_KeyPosition.load();
    return KeyPosition == LOCK_KP_ANY ? now != start : now == KeyPosition;
  };
  if (met()) return SetResult(OPOS_SUCCESS);

  // Every step counts as exactly one period; 64 bits, so a Timeout near the
  // 32-bit limit never wraps the count.
  const DWORD step = m_PollInterval.load();
  long long elapsed = 0;
  while (Timeout == -1 || elapsed < static_cast<long long>(Timeout)) {
    Sleep(step);
    elapsed += step;
    if (met()) break;
  }
  return SetResult(met() ? OPOS_SUCCESS : OPOS_E_TIMEOUT);
}
