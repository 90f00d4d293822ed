/*
 * Selects and reads or writes the key switch register over a device handle that the caller opens
 * and closes. A register access takes two requests: the register number goes to offset 0, then the
 * data byte moves at offset 1. Failures come back as FALSE with the reason in GetLastError, so a
 * caller must fetch it before its next API call, CloseHandle included.
 */
#include "PortDriver.h"

#include <winioctl.h>

#include <cstdio>

#include "ErrorText.h"
#include "hardware/PortIo.h"
#include "opos/Opos.h"

BOOL WritePortByte(HANDLE Device, ULONG Offset, BYTE Data) {
  // Built byte by byte because a struct of ULONG and BYTE would be padded to 8 bytes. Offset 1
  // with Data 0x0E becomes 01 00 00 00 0E.
  BYTE input[5] = {static_cast<BYTE>(Offset & 0xFF), static_cast<BYTE>((Offset >> 8) & 0xFF),
                   static_cast<BYTE>((Offset >> 16) & 0xFF), static_cast<BYTE>((Offset >> 24) & 0xFF), Data};
  DWORD returned = 0;
  return DeviceIoControl(Device, IOCTL_WRITE_PORT_BYTE, input, sizeof(input), NULL, 0, &returned, NULL) ? TRUE
                                                                                                          : FALSE;
}

BOOL ReadKeyRegister(HANDLE Device, BYTE* Raw) {
  if (!WritePortByte(Device, 0, KEYLOCK_REGISTER)) return FALSE;
  BYTE offset[4] = {1, 0, 0, 0};
  BYTE value = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(Device, IOCTL_READ_PORT_BYTE, offset, sizeof(offset), &value, sizeof(value), &returned, NULL))
    return FALSE;
  // The request itself succeeded here, so no error code is set for the empty answer; one is set by
  // hand. *Raw stays untouched on every failure.
  if (returned != 1) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  *Raw = value;
  return TRUE;
}

BOOL WriteKeyRegister(HANDLE Device, BYTE Raw) {
  return WritePortByte(Device, 0, KEYLOCK_REGISTER) && WritePortByte(Device, 1, Raw) ? TRUE : FALSE;
}

std::string DriverTargetNote() {
  char target[4096] = {};  // a host path on the Linux stand-in may be long
  // The name without its "\\.\" prefix.
  if (QueryDosDeviceA(GPD_DEVICE_NAME + 4, target, sizeof target) == 0) return std::string();
  return std::string(" on ") + target;
}

HANDLE OpenPortDriver(const char* Verb, DWORD Access) {
  HANDLE device = CreateFileA(GPD_DEVICE_NAME, Access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0,
                              NULL);
  if (device != INVALID_HANDLE_VALUE) return device;
  // Saved first, since DriverTargetNote makes an API call that can overwrite the last error.
  const DWORD error = GetLastError();
  std::fprintf(stderr,
               "keylock %s: cannot open the port driver %s%s: %s\n"
               "keylock %s: run 'keylock doctor' to see what is missing\n",
               Verb, GPD_DEVICE_NAME, DriverTargetNote().c_str(), ErrorText(error).c_str(), Verb);
  return INVALID_HANDLE_VALUE;
}

const char* PositionName(LONG Position) {
  switch (Position) {
    case LOCK_KP_LOCK: return "lock";
    case LOCK_KP_NORM: return "normal";
    case LOCK_KP_SUPR: return "supervisor";
    default: return "none";
  }
}

void PrintPosition(BYTE Raw, bool ShowRaw) {
  std::printf("position: %s\n", PositionName(DecodeKeySwitch(Raw)));
  if (ShowRaw) std::printf("raw: 0x%02X\n", Raw);
}
