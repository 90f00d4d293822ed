// Uses a kernel object, a thread and a window message through the installed
// headers and library, and names the service object and one of its result
// codes from the installed OPOS header.
#include <windows.h>
#include <gpd_control.h>
#include <opos/Opos.h>

#include <cstdio>

static DWORD WINAPI Worker(LPVOID event) {
  SetEvent(static_cast<HANDLE>(event));
  return 5;
}

int main() {
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE thread = CreateThread(NULL, 0, Worker, event, 0, NULL);
  DWORD code = 0;
  const bool ok = WaitForSingleObject(event, 5000) == WAIT_OBJECT_0 &&
                  WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0 && GetExitCodeThread(thread, &code) &&
                  code == 5 && PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0);
  MSG msg;
  const bool got = PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE) && msg.message == WM_APP;
  CloseHandle(thread);
  CloseHandle(event);
  if (!ok || !got) return 1;
  std::printf("hello from the stand-in, %s result %d\n", KEYLOCK_PROGID, static_cast<int>(OPOS_E_ILLEGAL));
  return 0;
}
