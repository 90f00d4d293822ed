// File and device I/O of the Win32 stand-in: CreateFileA on files and on the
// device namespace (`\\.\NAME`), ReadFile/WriteFile, GetFileType, DeleteFileA
// and DeviceIoControl.
//
// File paths. A Windows path names a host file this way:
// - `X:\rest` (any drive letter, either case) is the per-user drive folder
//   `$XDG_STATE_HOME/winstandin/drive_x/rest` (lower-case letter; without
//   XDG_STATE_HOME, `~/.local/state/winstandin/drive_x/rest`), like Wine's
//   dosdevices. The folder is made (mode 0700) on the first use of its drive;
//   folders inside it are not: a missing one fails as on Windows;
// - every backslash is a path separator (Windows file names cannot hold one);
// - `NUL` (in any case) is the null device, the host's /dev/null: a character
//   device (FILE_TYPE_CHAR) that takes every write and reads as empty. Unlike
//   Windows only the bare name is the device (Windows also takes
//   `C:\folder\NUL` and the like), and DeleteFileA treats it as a file name;
// - any other path (`/var/log/x.log`, `logs\x.log`) is a host path, relative
//   ones to the process's current directory.
// File handles are kernel handles: CloseHandle closes them.
//
// Devices are served by providers inside the stand-in; the one built in is
// the generic port I/O driver "GpdDev" (see winstandin/testing_devices.h for
// its test controls). Devices take requests only, no reads or writes.
//
// Where it knowingly differs from Windows:
// - share modes and security attributes are accepted and ignored (no
//   ERROR_SHARING_VIOLATION); file attributes (read-only, hidden, ...) are
//   not kept: a new file gets mode 0666 less the umask;
// - `X:name` (no separator after the colon) is `X:\name`: there is no current
//   folder per drive; `\\server\share` (UNC) and `\\?\` paths are not
//   served (ERROR_BAD_NETPATH, ERROR_NOT_SUPPORTED);
// - a FIFO in the file system opens as a pipe (FILE_TYPE_PIPE) while some
//   process reads it; with no reader the open fails at once with
//   ERROR_PIPE_NOT_CONNECTED instead of waiting, as does a socket;
// - I/O is always synchronous: FILE_FLAG_OVERLAPPED is ignored and an
//   OVERLAPPED passed in is neither read nor written;
// - device names compare without case.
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
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

// Access rights of files (GENERIC_READ and GENERIC_WRITE include them).
#define FILE_READ_DATA 0x00000001u
#define FILE_WRITE_DATA 0x00000002u
#define FILE_APPEND_DATA 0x00000004u
#define FILE_READ_ATTRIBUTES 0x00000080u
#define FILE_WRITE_ATTRIBUTES 0x00000100u

// GetFileType.
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
#define FILE_TYPE_REMOTE 0x8000u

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

// Opens a file (paths as above) or a device `\\.\NAME`. A handle on
// success. For a file, OPEN_ALWAYS and CREATE_ALWAYS leave the last error
// ERROR_ALREADY_EXISTS when the file was there, ERROR_SUCCESS when it was
// made. The open never waits: a FIFO is opened without blocking (see above).
// Access: GENERIC_READ or FILE_READ_DATA reads; GENERIC_WRITE or
// FILE_WRITE_DATA writes at the file position; FILE_APPEND_DATA without
// FILE_WRITE_DATA writes always at the end of the file, in one piece, also
// with other handles and processes appending (O_APPEND); no data right at all
// opens for reading. Failures (INVALID_HANDLE_VALUE):
// - ERROR_INVALID_PARAMETER: a NULL name, an unknown disposition,
//   TRUNCATE_EXISTING without write access;
// - ERROR_FILE_NOT_FOUND: no such file (OPEN_EXISTING, TRUNCATE_EXISTING), no
//   provider for the device name (or the device is switched absent);
// - a device's own error when it cannot be opened (the port driver:
//   ERROR_PATH_NOT_FOUND or ERROR_ACCESS_DENIED when its keylock file cannot
//   be used);
// - ERROR_PATH_NOT_FOUND: an empty name, or a folder of the path is missing;
// - ERROR_FILE_EXISTS: CREATE_NEW on an existing file;
// - ERROR_ACCESS_DENIED: no rights, or a directory without
//   FILE_FLAG_BACKUP_SEMANTICS;
// - ERROR_PIPE_NOT_CONNECTED: a FIFO that no process reads, a socket;
// - ERROR_BAD_NETPATH, ERROR_NOT_SUPPORTED: UNC and `\\?\` paths;
// - others as the host reports them (ERROR_TOO_MANY_OPEN_FILES,
//   ERROR_WRITE_PROTECT, ERROR_FILENAME_EXCED_RANGE, ...).
// For a device the access asked for is kept with the handle: a driver refuses
// requests whose access bits the handle lacks.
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
// `\Device\...` name, and drive letters (which CreateFileA serves as drive
// folders) are not listed.
WINSTANDIN_API DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax);

// Synchronous reads and writes of a file handle. TRUE on success with
// *lpNumberOf... (if given) = the bytes moved: a write moves all of them, a
// read may return fewer at the end of the file (0 there, still TRUE). FALSE
// otherwise: ERROR_ACCESS_DENIED when the handle was not opened for it,
// ERROR_NO_DATA when writing to a pipe whose reader has gone (no SIGPIPE
// reaches the process), ERROR_DISK_FULL, ERROR_INVALID_HANDLE for a handle
// that is not a file or a device, ERROR_INVALID_FUNCTION for a device
// (devices take requests only). Unlike Windows, a NULL count pointer is
// allowed, the OVERLAPPED is ignored, and a read of a pipe whose writers have
// all gone returns TRUE with 0 bytes (Windows: ERROR_BROKEN_PIPE).
WINSTANDIN_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                    LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
WINSTANDIN_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                     LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

// What a handle names: FILE_TYPE_DISK for a file or directory (also a block
// device), FILE_TYPE_CHAR for a character device (/dev/null, a terminal),
// FILE_TYPE_PIPE for a FIFO; these leave the last error as it was.
// FILE_TYPE_UNKNOWN with the last error ERROR_INVALID_HANDLE for anything
// that is not a file or device handle (also a handle given to
// _open_osfhandle); FILE_TYPE_UNKNOWN with ERROR_SUCCESS for a device of the
// `\\.\` namespace (its driver declares no type that maps to another answer).
WINSTANDIN_API DWORD WINAPI GetFileType(HANDLE hFile);

// Removes a file's name (paths as above). TRUE on success; FALSE with
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (also for a
// directory). Unlike Windows, a file that is still open loses its name at
// once (Windows waits for the last handle, or refuses when it was opened
// without FILE_SHARE_DELETE).
WINSTANDIN_API BOOL WINAPI DeleteFileA(LPCSTR lpFileName);

#ifdef __cplusplus
}
#endif

// Generic names, as in the Windows headers: the ANSI forms, or the wide
// forms when UNICODE is defined. The layer offers none of these wide
// forms, so a UNICODE program fails to compile at its first use of one.
#ifdef UNICODE
#define CreateFile CreateFileW
#define DeleteFile DeleteFileW
#else
#define CreateFile CreateFileA
#define DeleteFile DeleteFileA
#endif
