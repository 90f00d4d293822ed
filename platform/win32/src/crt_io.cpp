// The C runtime's low-level I/O names of the stand-in: _open_osfhandle,
// _close and _fdopen on top of host descriptors.
#include <io.h>
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "devio_device.h"

extern "C" {

int _open_osfhandle(intptr_t osfhandle, int flags) {
  const int fd = winstandin::DetachFileDescriptor(reinterpret_cast<HANDLE>(osfhandle));
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if ((flags & _O_APPEND) != 0) {
    const int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status | O_APPEND);
  }
  return fd;
}

int _close(int fd) { return close(fd); }

FILE* _fdopen(int fd, const char* mode) {
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // The host's fdopen knows no "t"; text and binary are the same here.
  char hostMode[16];
  size_t n = 0;
  for (const char* c = mode; *c != '\0' && n + 1 < sizeof(hostMode); ++c)
    if (*c != 't') hostMode[n++] = *c;
  hostMode[n] = '\0';
  return fdopen(fd, hostMode);
}

}  // extern "C"
