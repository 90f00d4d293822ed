// keylock turn: sets the key switch through the port driver, as any Windows
// program would: select register 0x26 at offset 0, store the byte at offset 1.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Commands.h"
#include "ErrorText.h"
#include "HostFiles.h"
#include "PortDriver.h"
#include "hardware/KeylockHardware.h"

namespace {

constexpr int kExitNoDriver = 3;
constexpr int kExitRefused = 4;

struct NamedPosition {
  const char* name;
  BYTE value;
};
constexpr NamedPosition kPositions[] = {
    {"lock", KEYLOCK_KEY_LOCK}, {"normal", KEYLOCK_KEY_NORMAL}, {"supervisor", KEYLOCK_KEY_SUPERVISOR}};

// A byte as 0xN or 0xNN (either case), or in decimal 0 to 255 without a
// leading zero: "010" could be meant as octal, so it is refused rather than
// guessed at. No sign, no blanks.
bool ParseByte(const char* text, BYTE* value) {
  unsigned parsed = 0;
  if ((text[0] == '0') && (text[1] == 'x' || text[1] == 'X')) {
    const char* digits = text + 2;
    const size_t n = std::strlen(digits);
    if (n < 1 || n > 2) return false;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(digits[i]);
      if (!std::isxdigit(c)) return false;
      parsed = parsed * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
  } else {
    const size_t n = std::strlen(text);
    if (n < 1 || n > 3 || (n > 1 && text[0] == '0')) return false;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (!std::isdigit(c)) return false;
      parsed = parsed * 10 + (c - '0');
    }
    if (parsed > 0xFF) return false;
  }
  *value = static_cast<BYTE>(parsed);
  return true;
}

int Turn(int argc, char** argv) {
  Arguments args;
  if (!args.Parse(*FindCommand("turn"), argc, argv)) return kExitUsage;
  const bool showRaw = args.Has("--raw");
  const std::vector<const char*>& words = args.Words();
  const size_t count = words.size();
  if (count > 2) return UsageError("turn", "unexpected argument '%s'", words[2]);
  BYTE value = 0;
  if (count == 1) {
    bool known = false;
    for (const NamedPosition& p : kPositions)
      if (std::strcmp(words[0], p.name) == 0) {
        value = p.value;
        known = true;
      }
    if (!known) return UsageError("turn", "'%s' is not a position", words[0]);
  } else if (count == 2 && std::strcmp(words[0], "raw") == 0) {
    if (!ParseByte(words[1], &value))
      return UsageError("turn", "'%s' is not a byte: give 0x00 to 0xFF, or 0 to 255 in decimal", words[1]);
  } else {
    return UsageError("turn", count == 0 ? "give a position" : "give a position, or raw and a byte");
  }

  HANDLE device = OpenPortDriver("turn", GENERIC_READ | GENERIC_WRITE);
  if (device == INVALID_HANDLE_VALUE) return kExitNoDriver;
  // Read back what the driver now holds, so the output is the register's
  // word, not ours.
  BYTE now = 0;
  const bool ok = WriteKeyRegister(device, value) && ReadKeyRegister(device, &now);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(device);
  if (!ok) {
    std::fprintf(stderr, "keylock turn: the port driver refused the request: %s\n", ErrorText(error).c_str());
    return kExitRefused;
  }
  PrintPosition(now, showRaw);
  // The service of another shell sees this turn only through the same file.
  PrintHostFiles(stdout, "");
  return kExitOk;
}

const CommandRegistration kTurn({"turn", "lock|normal|supervisor | raw BYTE [--raw]",
                                 "set the key switch through the port driver",
                                 "Stores a position's register byte (lock 0x0F, normal 0x0E, supervisor\n"
                                 "0x0D) or any BYTE in the key switch register, reads it back and prints it\n"
                                 "as 'keylock position' does. BYTE is 0xN or 0xNN, or 0 to 255 in decimal\n"
                                 "(no leading zero). --raw adds the register byte. Then names the key\n"
                                 "switch file and the registry file in use where they are files (Linux), as\n"
                                 "'key switch file: PATH (WINSTANDIN_KEYLOCK)': a service in another shell\n"
                                 "sees the turn only when it uses the same file.\n\n"
                                 "Exit status: 0 set; 2 usage error; 3 the port driver cannot be opened;\n"
                                 "4 the driver refused the request.\n",
                                 Turn, "--raw lock normal supervisor raw"});

}  // namespace
