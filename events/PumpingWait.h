// The wait for one handle that keeps the calling thread's window messages
// flowing; shared by the service object's and the window's WaitWithMessages,
// which differ only in the flag that stops a burst of dispatching.
#pragma once

#include <windows.h>

#include <atomic>

// Waits for hObject for at most Timeout ms (-1: INFINITE), dispatching the
// calling thread's messages whenever input arrives. Returns the wait result
// (0, 0x80, 258, 0xFFFFFFFF), or 1 when input kept arriving past the
// time-out. A burst of dispatching ends when no message is left, or after
// each message while StopFlag is 1. A WM_QUIT it meets is posted again with
// the same exit code, for the application's own loop, and from then on the
// wait dispatches nothing and waits for hObject alone until its time-out.
DWORD PumpingWait(HANDLE hObject, LONG Timeout, const std::atomic<LONG>& StopFlag);
