// keylock position: reads the key switch register back through the port
// driver and prints the position it shows.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "ErrorText.h"
#include "PortDriver.h"

namespace {

// Opens the port driver, reads the key register once, closes the driver and only then reports.
// Arguments are checked before the device is touched, and a failed open and a refused read have
// separate exit codes so that scripts can tell them apart. Any byte that was read exits 0, even
// one that shows no position, which doctor would report as FAIL.
constexpr int kExitNoDriver = 3;
constexpr int kExitRefused = 4;

int Position(int argc, char** argv) {
  bool raw = false;
  for (int i = 1; i < argc; ++i) {
    // A second --raw fails the !raw test and so ends in the usage error.
    if (std::strcmp(argv[i], "--raw") == 0 && !raw) {
      raw = true;
    } else {
      return UsageError("position", "unexpected argument '%s'", argv[i]);
    }
  }
  HANDLE device = OpenPortDriver("position", GENERIC_READ | GENERIC_WRITE);
  if (device == INVALID_HANDLE_VALUE) return kExitNoDriver;
  BYTE value = 0;
  const bool ok = ReadKeyRegister(device, &value) != FALSE;
  // Saved before CloseHandle, which may replace the thread's last error.
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(device);
  if (!ok) {
    std::fprintf(stderr, "keylock position: the port driver did not answer the read: %s\n",
                 ErrorText(error).c_str());
    return kExitRefused;
  }
  PrintPosition(value, raw);
  return kExitOk;
}

const CommandRegistration kPosition({"position", "[--raw]", "read the key switch back through the port driver",
                                     "Prints the position the key switch register shows, as 'position: lock',\n"
                                     "'position: normal', 'position: supervisor' or 'position: none' (a byte\n"
                                     "that shows no position). --raw adds the register byte: 'raw: 0x0F'.\n\n"
                                     "Exit status: 0 read; 2 usage error; 3 the port driver cannot be opened;\n"
                                     "4 the driver refused the read.\n",
                                     Position});

}  // namespace
