// On Linux the stand-in's port driver stands on a virtual key file (or
// /dev/port), which QueryDosDeviceA names, and the registry is one file,
// named by WINSTANDIN_REGISTRY or the per-user default under the state folder.
#include "../HostFiles.h"

#include <windows.h>

#include <cstdlib>

#include "hardware/PortIo.h"

namespace {

bool Named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// The stand-in's state folder: $XDG_STATE_HOME/winstandin, else
// ~/.local/state/winstandin.
std::string StateFolder() {
  if (Named("XDG_STATE_HOME")) return std::string(std::getenv("XDG_STATE_HOME")) + "/winstandin";
  return std::string(Named("HOME") ? std::getenv("HOME") : "/tmp") + "/.local/state/winstandin";
}

}  // namespace

std::string KeySwitchFile() {
  char target[4096] = {};
  // The name without its "\\.\" prefix.
  if (QueryDosDeviceA(GPD_DEVICE_NAME + 4, target, sizeof target) == 0) return std::string();
  return target;
}

std::string RegistryFile() {
  if (Named("WINSTANDIN_REGISTRY")) return std::getenv("WINSTANDIN_REGISTRY");
  return StateFolder() + "/registry";
}

std::string HostPathOf(const std::string& path) {
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  std::string host = drive ? StateFolder() + "/drive_" + static_cast<char>(path[0] | 0x20) +
                                 (path.size() > 2 && path[2] != '\\' && path[2] != '/' ? "/" : "") + path.substr(2)
                           : path;
  // Backslashes separate the parts of every path.
  for (char& c : host)
    if (c == '\\') c = '/';
  return host;
}

std::string KeySwitchFileSource() {
  if (Named("WINSTANDIN_PORTS") && std::string(std::getenv("WINSTANDIN_PORTS")) != "virtual") return "WINSTANDIN_PORTS";
  return Named("WINSTANDIN_KEYLOCK") ? "WINSTANDIN_KEYLOCK" : "the default";
}

std::string RegistryFileSource() { return Named("WINSTANDIN_REGISTRY") ? "WINSTANDIN_REGISTRY" : "the default"; }
