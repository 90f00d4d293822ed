// The port driver requests the keylock command makes on a device handle that
// it holds itself (turn, position, demo, doctor), so that it can tell a
// missing driver from a refused request, and the one way it shows a key
// position.
#pragma once

#include <windows.h>

#include <string>

// IOCTL_WRITE_PORT_BYTE: Data to the driver's port Offset, in the request's
// 5-byte buffer (the offset as 4 little-endian bytes, then the byte). TRUE
// when the driver accepted it; GetLastError tells why not.
BOOL WritePortByte(HANDLE Device, ULONG Offset, BYTE Data);

// Selects the key switch register and reads it (IOCTL_READ_PORT_BYTE at the
// data port). TRUE with *Raw; FALSE with GetLastError set (ERROR_INVALID_DATA
// when the driver answered with no byte).
BOOL ReadKeyRegister(HANDLE Device, BYTE* Raw);

// Selects the key switch register and stores Raw in it.
BOOL WriteKeyRegister(HANDLE Device, BYTE Raw);

// What the driver's device name stands for (QueryDosDeviceA): " on TARGET"
// for a message about a failed open, "" when the system does not say.
std::string DriverTargetNote();

// Opens the port driver's device with Access. On failure prints, for the
// command Verb, that the driver cannot be opened, with the error's text, and
// to run `keylock doctor`; returns INVALID_HANDLE_VALUE.
HANDLE OpenPortDriver(const char* Verb, DWORD Access);

// "lock", "normal", "supervisor", or "none" for a byte that shows no position.
const char* PositionName(LONG Position);

// Prints "position: NAME" for a register byte, and "raw: 0xNN" after it with
// ShowRaw.
void PrintPosition(BYTE Raw, bool ShowRaw);
