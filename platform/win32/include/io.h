// Low-level I/O of the C runtime (msvcrt's <io.h>, with the _O_ flags of its
// <fcntl.h>) that the stand-in offers on top of the host's C library: a C
// runtime descriptor made from a file HANDLE, and a stream on a descriptor.
// The descriptor is the host's, so the stream is an ordinary FILE*.
//
// Where it knowingly differs from Windows:
// - _open_osfhandle moves the host descriptor out of the handle and closes
//   the HANDLE at once; on Windows the HANDLE stays valid, owned by the
//   descriptor, until _close or fclose. _get_osfhandle is not offered;
// - there is no text mode: _O_TEXT and _O_BINARY are accepted and change
//   nothing (a "\n" is written as itself, as on every Linux stream).
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "winstandin/types.h"

#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

#ifdef __cplusplus
extern "C" {
#endif

// A descriptor that owns the file behind `osfhandle`, a file handle from
// CreateFileA. With _O_APPEND every write through it goes to the end of the
// file; the other flags change nothing (the access is the handle's). -1 with
// errno EBADF when the handle is not a file handle (a device, an event, a
// closed handle); the handle is then left as it was.
WINSTANDIN_API int _open_osfhandle(intptr_t osfhandle, int flags);

// Closes a descriptor: 0, or -1 with errno (EBADF for one that is not open).
WINSTANDIN_API int _close(int fd);

// A stream on the descriptor, which the stream then owns (fclose closes it).
// `mode` as for fopen ("r", "w", "a", with "+", "b", "t"). NULL with errno.
WINSTANDIN_API FILE* _fdopen(int fd, const char* mode);

#ifdef __cplusplus
}
#endif
