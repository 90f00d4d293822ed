// Device I/O of the Win32 stand-in: CreateFileA on the device namespace
// (`\\.\NAME`), DeviceIoControl, ReadFile/WriteFile.
//
// Devices are served by providers inside the stand-in; the one built in is
// the generic port I/O driver "GpdDev" (see winstandin/testing_devices.h for
// its test controls). Device handles are kernel handles: CloseHandle closes
// them.
//
// Where it knowingly differs from Windows:
// - only device names are served; any other path fails with
//   ERROR_NOT_SUPPORTED (regular files are not needed by the product);
// - device names compare without case; `\\?\NAME` is not accepted;
// - I/O is always synchronous: FILE_FLAG_OVERLAPPED is ignored and an
//   OVERLAPPED passed in is neither read nor written;
// - share modes and security attributes are accepted and ignored.
#pragma once
#include "types.h"

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u

struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};

#ifdef __cplusplus
extern "C" {
#endif

// Opens a device `\\.\NAME`. A handle on success. INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND for a device that no provider serves (or that is
// switched absent), the device's own error when it cannot be opened (the
// port driver: ERROR_PATH_NOT_FOUND or ERROR_ACCESS_DENIED when its keylock
// file cannot be used), ERROR_INVALID_PARAMETER for a NULL name or an unknown
// disposition (any known one opens a device), ERROR_NOT_SUPPORTED for a path
// that is not a device name. The access asked for is kept with the handle: a
// driver refuses requests whose access bits the handle lacks.
WINSTANDIN_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                         LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                         DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Sends one request to the device's driver, synchronously. TRUE on success
// with *lpBytesReturned (if given) = bytes written to lpOutBuffer. FALSE with
// the driver's error otherwise (*lpBytesReturned = 0); ERROR_INVALID_HANDLE
// when hDevice is not a device handle. Unlike Windows, a NULL lpBytesReturned
// is allowed.
WINSTANDIN_API BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                           DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                           LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

// The target of a device name (without the `\\.\` prefix; compared without
// case) as a list of NUL-terminated strings ended by one more NUL; with a NULL
// name, the list of every device name. Returns the characters stored, both
// final NULs counted; 0 with ERROR_FILE_NOT_FOUND for a name that is not a
// device now, ERROR_INSUFFICIENT_BUFFER when the list does not fit ucchMax.
// Unlike Windows, the target of a device that stands on a host file is that
// file's path (for "GpdDev", the virtual keylock's file), not a
// `\Device\...` name, and there are no drive letters.
WINSTANDIN_API DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax);

// Devices of the stand-in take no reads or writes: FALSE with
// ERROR_INVALID_FUNCTION (ERROR_INVALID_HANDLE for a handle that is not a
// device). *lpNumberOfBytes (if given) is set to 0.
WINSTANDIN_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                    LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
WINSTANDIN_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                     LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

#ifdef __cplusplus
}
#endif

// Generic names, as in the Windows headers: the ANSI forms, or the wide
// forms when UNICODE is defined. The layer offers none of these wide
// forms, so a UNICODE program fails to compile at its first use of one.
#ifdef UNICODE
#define CreateFile CreateFileW
#else
#define CreateFile CreateFileA
#endif
