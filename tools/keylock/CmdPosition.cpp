// keylock position: reads the key switch register back through the port
// driver and prints the raw byte with the position it shows.
#include <windows.h>
#include <winioctl.h>

#include <cstdio>

#include "Commands.h"
#include "PortDriver.h"
#include "hardware/PortIo.h"
#include "opos/Opos.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitNoDriver = 3;
constexpr int kExitRefused = 4;

const char* PositionName(LONG position) {
  switch (position) {
    case LOCK_KP_LOCK: return "lock";
    case LOCK_KP_NORM: return "normal";
    case LOCK_KP_SUPR: return "supervisor";
    default: return "none";
  }
}

int Position(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: keylock position\n");
    return kExitUsage;
  }
  HANDLE device = CreateFileA(GPD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, 0, NULL);
  if (device == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "keylock position: cannot open the port driver %s%s (error %lu)\n", GPD_DEVICE_NAME,
                 DriverTargetNote().c_str(), static_cast<unsigned long>(error));
    return kExitNoDriver;
  }
  BYTE offset[4] = {1, 0, 0, 0};
  BYTE raw = 0;
  DWORD returned = 0;
  bool ok = WritePortByte(device, 0, KEYLOCK_REGISTER) != FALSE;
  if (ok) {
    ok = DeviceIoControl(device, IOCTL_READ_PORT_BYTE, offset, sizeof(offset), &raw, sizeof(raw), &returned, NULL) &&
         returned == 1;
  }
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(device);
  if (!ok) {
    std::fprintf(stderr, "keylock position: the port driver did not answer the read (error %lu)\n",
                 static_cast<unsigned long>(error));
    return kExitRefused;
  }
  const LONG position = DecodeKeySwitch(raw);
  std::printf("raw 0x%02X position %s (%d)\n", raw, PositionName(position), static_cast<int>(position));
  return 0;
}

const CommandRegistration kPosition({"position", "", "read the key switch back through the driver", Position});

}  // namespace
