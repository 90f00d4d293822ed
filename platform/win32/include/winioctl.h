// Device I/O control codes of the Win32 stand-in: the CTL_CODE layout and the
// constants it is built from. A code holds the device type in bits 16-31, the
// access that the handle needs in bits 14-15, the function in bits 2-13 and
// the buffering method in bits 0-1.
#pragma once
#include "winstandin/types.h"

#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((DWORD)(ctrlCode) & 0xffff0000u) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((DWORD)((ctrlCode) & 3u))

#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u

#define FILE_ANY_ACCESS 0u
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001u
#define FILE_WRITE_ACCESS 0x0002u

#define FILE_DEVICE_BEEP 0x00000001u
#define FILE_DEVICE_CONTROLLER 0x00000004u
#define FILE_DEVICE_DISK 0x00000007u
#define FILE_DEVICE_KEYBOARD 0x0000000bu
#define FILE_DEVICE_NULL 0x00000015u
#define FILE_DEVICE_PARALLEL_PORT 0x00000016u
#define FILE_DEVICE_SERIAL_PORT 0x0000001bu
#define FILE_DEVICE_UNKNOWN 0x00000022u
