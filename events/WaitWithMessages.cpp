// The message-pumping wait, and the event window's use of it.
#include "events/PumpingWait.h"

#include "events/EventInterface.h"

DWORD PumpingWait(HANDLE hObject, LONG Timeout, const std::atomic<LONG>& StopFlag) {
  // Elapsed wall-clock time, not processor time.
  const ULONGLONG start = GetTickCount64();
  DWORD remaining = static_cast<DWORD>(Timeout);
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(1, &hObject, FALSE, remaining, QS_ALLINPUT);
    if (r != WAIT_OBJECT_0 + 1) return r;
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&msg);
      if (StopFlag.load() == 1 || msg.message == WM_QUIT) break;
    }
    if (Timeout == static_cast<LONG>(INFINITE)) continue;
    // 64-bit arithmetic: neither the tick count nor the difference wraps.
    const LONGLONG elapsed = static_cast<LONGLONG>(GetTickCount64() - start);
    if (elapsed > static_cast<LONGLONG>(Timeout)) return WAIT_OBJECT_0 + 1;
    // Always reckoned from the time-out given at entry; equal goes on with 0.
    remaining = static_cast<DWORD>(static_cast<LONGLONG>(Timeout) - elapsed);
  }
}

DWORD CEventInterface::WaitWithMessages(HANDLE hObject, LONG Timeout) {
  return PumpingWait(hObject, Timeout, g_bWindowDestroying);
}
