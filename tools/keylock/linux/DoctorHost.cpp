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

// The registry file itself is read by the checks above; this line names it,
// since an application's process finds its device entry only in the same one.
void CheckRegistryFile(DoctorContext&, DoctorReport& report) {
  report.Ok("registry file " + RegistryFile() + " (" + RegistryFileSource() +
            "), the one an application reads when its environment names the same");
}

const DoctorCheckRegistration kRegistryFile({kCheckDriverHost, CheckRegistryFile});
const DoctorCheckRegistration kKeyFile({kCheckDriverHost, CheckKeyFile});

}  // namespace
