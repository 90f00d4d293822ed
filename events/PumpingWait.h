// The wait for one handle that keeps the calling thread's window messages
// flowing; shared by the service object's and the window's WaitWithMessages,
// which differ only in the flag that stops a burst of dispatching.
#pragma once

#include <windows.h>

#include <atomic>

// Waits for hObject for at most Timeout ms (-1: INFINITE), dispatching the
// calling thread's messages whenever input arrives. Returns the wait result
// of MsgWaitForMultipleObjects (0, 0x80, 258, 0xFFFFFFFF), or 1 when input
// kept arriving past the time-out. A burst of dispatching ends after a
// WM_QUIT, when no message is left, or after each message while StopFlag is 1.
DWORD PumpingWait(HANDLE hObject, LONG Timeout, const std::atomic<LONG>& StopFlag);
