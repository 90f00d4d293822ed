// The message-pumping wait, and the event window's use of it.
#include "events/PumpingWait.h"

#include "events/EventInterface.h"

DWORD PumpingWait(HANDLE hObject, LONG Timeout, const std::atomic<LONG>& StopFlag) {
  // Elapsed wall-clock time, not processor time.
  const ULONGLONG start = GetTickCount64();
  // 64-bit arithmetic: neither the tick count nor the difference wraps.
  auto elapsed = [&]() { return static_cast<LONGLONG>(GetTickCount64() - start); };
  DWORD remaining = static_cast<DWORD>(Timeout);
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(1, &hObject, FALSE, remaining, QS_ALLINPUT);
    if (r != WAIT_OBJECT_0 + 1) return r;
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The application's loop asked to end: as a modal loop does, this
        // wait hands the quit back to it, with its exit code, and dispatches
        // nothing more. The wait itself keeps its bound.
        PostQuitMessage(static_cast<int>(msg.wParam));
        if (Timeout == static_cast<LONG>(INFINITE)) return WaitForSingleObject(hObject, INFINITE);
        const LONGLONG left = static_cast<LONGLONG>(Timeout) - elapsed();
        return WaitForSingleObject(hObject, left > 0 ? static_cast<DWORD>(left) : 0);
      }
      DispatchMessageA(&msg);
      if (StopFlag.load() == 1) break;
    }
    if (Timeout == static_cast<LONG>(INFINITE)) continue;
    const LONGLONG spent = elapsed();
    if (spent > static_cast<LONGLONG>(Timeout)) return WAIT_OBJECT_0 + 1;
    // Always reckoned from the time-out given at entry; equal goes on with 0.
    remaining = static_cast<DWORD>(static_cast<LONGLONG>(Timeout) - spent);
  }
}

DWORD CEventInterface::WaitWithMessages(HANDLE hObject, LONG Timeout) {
  return PumpingWait(hObject, Timeout, g_bWindowDestroying);
}
