// Debugger output of the stand-in: OutputDebugStringA to standard error.
#include <windows.h>

#include <errno.h>
#include <unistd.h>

#include <cstring>

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  if (lpOutputString == NULL) return;
  // One write, so texts of several threads do not mix.
  const size_t length = std::strlen(lpOutputString);
  ssize_t n;
  do {
    n = write(STDERR_FILENO, lpOutputString, length);
  } while (n < 0 && errno == EINTR);
}
