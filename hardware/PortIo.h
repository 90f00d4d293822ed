// Port access: platform detection, the port driver requests and the key
// switch read. CPortIo holds no state; every driver request opens, uses and
// closes the device afresh, so several pollers may use it at once.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include "hardware/KeylockHardware.h"

// Platform codes.
constexpr LONG PLATFORM_NT = 3100;
constexpr LONG PLATFORM_WIN9X = 3200;
constexpr LONG PLATFORM_WIN32S = 3300;
constexpr LONG PLATFORM_OTHER = -1;

// Requests of the generic port I/O driver (device type 40000).
#define GPD_TYPE 40000
#define IOCTL_READ_PORT_BYTE CTL_CODE(GPD_TYPE, 0x900, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_READ_PORT_WORD CTL_CODE(GPD_TYPE, 0x901, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_READ_PORT_DWORD CTL_CODE(GPD_TYPE, 0x902, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_WRITE_PORT_BYTE CTL_CODE(GPD_TYPE, 0x910, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_WRITE_PORT_WORD CTL_CODE(GPD_TYPE, 0x911, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_WRITE_PORT_DWORD CTL_CODE(GPD_TYPE, 0x912, METHOD_BUFFERED, FILE_WRITE_ACCESS)

#define GPD_DEVICE_NAME "\\\\.\\GpdDev"

class CPortIo {
 public:
  BOOL WritePort(ULONG Offset, ULONG Size, ULONG Data);
  BOOL ReadPort(ULONG Offset, ULONG Size, ULONG* pValue);
  void ReadIndexedPort(ULONG Index, ULONG Size, ULONG* pValue);
  void ReadIndexedByte(ULONG Index, BYTE* pValue);
};

// Process-wide platform classification, cached after the first call.
LONG DetectPlatform();

// Raw content of KEYLOCK_REGISTER, through the driver on PLATFORM_NT and by
// direct port access otherwise.
BYTE ReadKeySwitch(LONG Platform, CPortIo& PortIo);

// The key position that a register byte shows (its low three bits): 3
// supervisor, 2 normal, 1 lock, or 0 when the byte shows no position.
LONG DecodeKeySwitch(BYTE Raw);
