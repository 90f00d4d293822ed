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

}  // namespace

std::string KeySwitchFile() {
  char target[4096] = {};
  // The name without its "\\.\" prefix.
  if (QueryDosDeviceA(GPD_DEVICE_NAME + 4, target, sizeof target) == 0) return std::string();
  return target;
}

std::string RegistryFile() {
  if (Named("WINSTANDIN_REGISTRY")) return std::getenv("WINSTANDIN_REGISTRY");
  // The stand-in's state folder: $XDG_STATE_HOME/winstandin, else
  // ~/.local/state/winstandin.
  if (Named("XDG_STATE_HOME")) return std::string(std::getenv("XDG_STATE_HOME")) + "/winstandin/registry";
  return std::string(Named("HOME") ? std::getenv("HOME") : "/tmp") + "/.local/state/winstandin/registry";
}

std::string KeySwitchFileSource() {
  if (Named("WINSTANDIN_PORTS") && std::string(std::getenv("WINSTANDIN_PORTS")) != "virtual") return "WINSTANDIN_PORTS";
  return Named("WINSTANDIN_KEYLOCK") ? "WINSTANDIN_KEYLOCK" : "the default";
}

std::string RegistryFileSource() { return Named("WINSTANDIN_REGISTRY") ? "WINSTANDIN_REGISTRY" : "the default"; }
