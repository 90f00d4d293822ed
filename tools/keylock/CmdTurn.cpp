// keylock turn: sets the key switch through the port driver, as any Windows
// program would: select register 0x26 at offset 0, store the byte at offset 1.
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Commands.h"
#include "PortDriver.h"
#include "hardware/PortIo.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitNoDriver = 3;
constexpr int kExitRefused = 4;

struct NamedPosition {
  const char* name;
  BYTE value;
};
constexpr NamedPosition kPositions[] = {{"lock", 0x0F}, {"normal", 0x0E}, {"supervisor", 0x0D}};

bool ParseByte(const char* text, BYTE* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || parsed > 0xFF || text[0] == '-') return false;
  *value = static_cast<BYTE>(parsed);
  return true;
}

int Turn(int argc, char** argv) {
  BYTE value = 0;
  bool known = false;
  if (argc == 2) {
    for (const NamedPosition& p : kPositions)
      if (std::strcmp(argv[1], p.name) == 0) {
        value = p.value;
        known = true;
      }
  } else if (argc == 3 && std::strcmp(argv[1], "raw") == 0) {
    known = ParseByte(argv[2], &value);
    if (!known) {
      std::fprintf(stderr, "keylock turn: '%s' is not a byte (0x00 to 0xFF)\n", argv[2]);
      return kExitUsage;
    }
  }
  if (!known) {
    std::fprintf(stderr, "usage: keylock turn lock|normal|supervisor\n       keylock turn raw 0xNN\n");
    return kExitUsage;
  }

  HANDLE device = CreateFileA(GPD_DEVICE_NAME, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
  if (device == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "keylock turn: cannot open the port driver %s%s (error %lu)\n", GPD_DEVICE_NAME,
                 DriverTargetNote().c_str(), static_cast<unsigned long>(error));
    return kExitNoDriver;
  }
  const bool ok = WritePortByte(device, 0, KEYLOCK_REGISTER) && WritePortByte(device, 1, value);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(device);
  if (!ok) {
    std::fprintf(stderr, "keylock turn: the port driver refused the request (error %lu)\n",
                 static_cast<unsigned long>(error));
    return kExitRefused;
  }
  std::printf("key switch register 0x%02X = 0x%02X\n", KEYLOCK_REGISTER, value);
  return 0;
}

const CommandRegistration kTurn({"turn", "lock|normal|supervisor|raw 0xNN", "set the key switch through the driver",
                                 Turn});

}  // namespace
