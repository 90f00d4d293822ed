// keylock position: reads the key switch register back through the port
// driver and prints the position it shows.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "ErrorText.h"
#include "Json.h"
#include "PortDriver.h"
#include "hardware/PortIo.h"

namespace {

// Takes a single byte from the port driver, closes the handle, and only then decodes and prints
// it, so every path after a successful open has already released the device. The exit code keeps
// the outcomes apart: a driver that does not open, a read that is refused, and a byte that was
// read but stands for no position.
constexpr int kExitNoPosition = kExitFault;
constexpr int kExitNoDriver = 3;
constexpr int kExitRefused = 4;

// Declared ahead because the registration below stores its address before the body appears.
int Position(int argc, char** argv);

const CommandRegistration kPosition({"position", "[--raw] [--json]", "read the key switch back through the port driver",
                                     "Prints the position the key switch register shows, as 'position: lock',\n"
                                     "'position: normal' or 'position: supervisor'. --raw adds the register\n"
                                     "byte: 'raw: 0x0F'. A byte that shows no position prints 'position: none'\n"
                                     "and, on standard error, why that is a fault. --json prints one object\n"
                                     "instead: {\"position\": \"lock\", \"raw\": 15}.\n\n"
                                     "Exit status: 0 a position; 1 none; 2 usage error; 3 the port driver\n"
                                     "cannot be opened; 4 the driver refused the read.\n",
                                     Position, "--raw --json"});

int Position(int argc, char** argv) {
  Arguments args;
  if (!args.Parse(*FindCommand("position"), argc, argv)) return kExitUsage;
  if (!args.Words().empty()) return UsageError("position", "unexpected argument '%s'", args.Words()[0]);
  HANDLE device = OpenPortDriver("position", GENERIC_READ | GENERIC_WRITE);
  if (device == INVALID_HANDLE_VALUE) return kExitNoDriver;
  BYTE value = 0;
  const bool ok = ReadKeyRegister(device, &value) != FALSE;
  // The error code is taken before CloseHandle, which could replace it.
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(device);
  if (!ok) {
    std::fprintf(stderr, "keylock position: the port driver did not answer the read: %s\n",
                 ErrorText(error).c_str());
    return kExitRefused;
  }
  // Zero means the byte matches no position; it is still printed below, and only the exit code and
  // the extra message differ.
  const LONG position = DecodeKeySwitch(value);
  if (args.Has("--json"))
    std::printf("%s\n", JsonObject().Add("position", PositionName(position)).Add("raw", static_cast<int>(value)).Text().c_str());
  else
    PrintPosition(value, args.Has("--raw"));
  // The explanation goes to stderr, so stdout holds just the result, and with --json it stays one
  // parseable object.
  if (position != 0) return kExitOk;
  std::fprintf(stderr,
               "keylock position: the register (0x%02X) shows no position: the key is between two positions, "
               "or its cable is loose\n",
               static_cast<unsigned>(value));
  return kExitNoPosition;
}

}  // namespace
