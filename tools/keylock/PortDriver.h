// The one port driver request the keylock command makes on a device handle
// that it holds itself (turn, position, demo), so that it can tell a missing
// driver from a refused request.
#pragma once

#include <windows.h>

#include <string>

// IOCTL_WRITE_PORT_BYTE: Data to the driver's port Offset, in the request's
// 5-byte buffer (the offset as 4 little-endian bytes, then the byte). TRUE
// when the driver accepted it; GetLastError tells why not.
BOOL WritePortByte(HANDLE Device, ULONG Offset, BYTE Data);

// What the driver's device name stands for (QueryDosDeviceA): " on TARGET"
// for a message about a failed open, "" when the system does not say.
std::string DriverTargetNote();
