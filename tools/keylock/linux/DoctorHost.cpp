// keylock doctor on Linux: the port driver is the stand-in's, built into the
// Win32 layer, and stands on the virtual key file (or /dev/port) that
// QueryDosDeviceA names. The line says which file is used and, when the
// driver does not open, what to change.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../Doctor.h"
#include "../ErrorText.h"
#include "../HostFiles.h"
#include "hardware/PortIo.h"

namespace {

void CheckKeyFile(DoctorContext& context, DoctorReport& report) {
  char target[4096] = {};
  if (QueryDosDeviceA(GPD_DEVICE_NAME + 4, target, sizeof target) == 0) {
    const char* gpd = std::getenv("WINSTANDIN_GPD");
    const bool off = gpd != nullptr && std::strcmp(gpd, "absent") == 0;
    report.Fail("virtual key file: none, the port driver's device is absent",
                off ? "unset WINSTANDIN_GPD (it is 'absent')" : "check the stand-in's build");
    context.driverRemedy = off ? "unset WINSTANDIN_GPD" : "";
    return;
  }
  const std::string file = target;
  const char* named = std::getenv("WINSTANDIN_KEYLOCK");
  const std::string source = named != nullptr && *named ? "WINSTANDIN_KEYLOCK" : "the default";
  if (context.driver == INVALID_HANDLE_VALUE) {
    report.Fail("virtual key file " + file + " (" + source + ") cannot be used: " + ErrorText(context.driverError),
                "point WINSTANDIN_KEYLOCK at a file of yours in a directory that exists");
    context.driverRemedy = "make the virtual key file usable (above)";
    return;
  }
  report.Ok("virtual key file " + file + " (" + source + "), shared by every process that uses it");
}

// The registry file itself, first: every line after this one reads it, and
// an application's process finds its device entry only in the same one. A
// file there that is no registry makes them all fail, and the file itself is
// the fault.
void CheckRegistryFile(DoctorContext&, DoctorReport& report) {
  const std::string file = RegistryFile();
  HKEY hKey = NULL;
  const LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &hKey);
  if (hKey != NULL) RegCloseKey(hKey);
  if (rc == ERROR_BADDB) {
    report.Fail("registry " + file + " is not a registry file (" + ErrorText(static_cast<DWORD>(rc)) +
                    "), so the lines below that read the registry fail too",
                "move " + file + " aside (it is left as it is), then run 'keylock register --device Keylock'");
    return;
  }
  report.Ok("registry file " + file + " (" + RegistryFileSource() +
            "), the one an application reads when its environment names the same");
}

const DoctorCheckRegistration kRegistryFile({kCheckRegistry, CheckRegistryFile});
const DoctorCheckRegistration kKeyFile({kCheckDriverHost, CheckKeyFile});

}  // namespace
