#include "PortDriver.h"

#include <winioctl.h>

#include "hardware/PortIo.h"

BOOL WritePortByte(HANDLE Device, ULONG Offset, BYTE Data) {
  BYTE input[5] = {static_cast<BYTE>(Offset & 0xFF), static_cast<BYTE>((Offset >> 8) & 0xFF),
                   static_cast<BYTE>((Offset >> 16) & 0xFF), static_cast<BYTE>((Offset >> 24) & 0xFF), Data};
  DWORD returned = 0;
  return DeviceIoControl(Device, IOCTL_WRITE_PORT_BYTE, input, sizeof(input), NULL, 0, &returned, NULL) ? TRUE
                                                                                                          : FALSE;
}

std::string DriverTargetNote() {
  char target[4096] = {};  // a host path on the Linux stand-in may be long
  // The name without its "\\.\" prefix.
  if (QueryDosDeviceA(GPD_DEVICE_NAME + 4, target, sizeof target) == 0) return std::string();
  return std::string(" on ") + target;
}
