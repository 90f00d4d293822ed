// keylock doctor on Windows: the port driver stand-in runs as the kernel
// service KeylockGpd. Its state, from the service manager, tells what to do
// when the driver's device does not open.
#include <windows.h>

#include <cstring>
#include <string>

#include "../Doctor.h"
#include "../ErrorText.h"
#include "hardware/PortIo.h"

namespace {

const char kService[] = "KeylockGpd";

// How to install the driver: the terminal's own one where the keylock is
// real; the stand-in only on a test machine, by the way the product came
// (the MSI records the package it was installed from).
std::string InstallRemedy() {
  std::string package;
  HKEY hKey = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok\\Keylock", 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
    char text[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH, type = 0;
    if (RegQueryValueExA(hKey, "Package", NULL, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
      package.assign(text, strnlen(text, MAX_PATH));
    RegCloseKey(hKey);
  }
  const std::string standIn =
      package.empty()
          ? std::string("copy the gpd.sys of the system's width to %SystemRoot%\\System32\\drivers, then run: sc create "
                        "KeylockGpd type= kernel start= demand binPath= %SystemRoot%\\System32\\drivers\\gpd.sys && "
                        "sc start KeylockGpd")
          : "msiexec /i \"" + package + "\" ADDLOCAL=Driver";
  return "install the terminal's port driver for " GPD_DEVICE_NAME "; on a test machine without the keylock "
         "hardware, the stand-in: " + standIn;
}

// RAII for a service manager handle.
struct ServiceHandle {
  SC_HANDLE h;
  explicit ServiceHandle(SC_HANDLE handle) : h(handle) {}
  ~ServiceHandle() {
    if (h != NULL) CloseServiceHandle(h);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
};

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continuing";
    case SERVICE_PAUSE_PENDING: return "pausing";
    case SERVICE_PAUSED: return "paused";
    default: return "in an unknown state";
  }
}

void CheckService(DoctorContext& context, DoctorReport& report) {
  const std::string what = std::string("driver service ") + kService;
  // A device that opens is served, by this service or another driver: the
  // service's state is then only for the record.
  const bool served = context.driver != INVALID_HANDLE_VALUE;
  ServiceHandle manager(OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT));
  if (manager.h == NULL) {
    const DWORD error = GetLastError();
    if (served)
      report.Ok(what + ": the service manager cannot be asked (" + ErrorText(error) + ")");
    else
      report.Fail(what + ": the service manager cannot be asked: " + ErrorText(error),
                  "run keylock doctor as a user who may query services");
    return;
  }
  ServiceHandle service(OpenServiceA(manager.h, kService, SERVICE_QUERY_STATUS));
  if (service.h == NULL) {
    const DWORD error = GetLastError();
    if (served) {
      report.Ok(what + ": not installed; another driver serves the device");
    } else if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      report.Fail(what + ": not installed", InstallRemedy());
      context.driverRemedy = "install and start the driver service (above)";
    } else {
      report.Fail(what + ": cannot be asked: " + ErrorText(error), "run keylock doctor as an administrator");
    }
    return;
  }
  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(service.h, &status)) {
    const DWORD error = GetLastError();
    report.Fail(what + ": its state cannot be read: " + ErrorText(error), "run keylock doctor as an administrator");
    return;
  }
  const std::string state = std::string(": ") + StateName(status.dwCurrentState);
  if (status.dwCurrentState == SERVICE_RUNNING || served) {
    report.Ok(what + state);
  } else if (status.dwCurrentState == SERVICE_STOPPED) {
    report.Fail(what + state, std::string("run: sc start ") + kService);
    context.driverRemedy = std::string("start the driver service: sc start ") + kService;
  } else {
    report.Fail(what + state, "wait a moment, then run keylock doctor again");
  }
}

const DoctorCheckRegistration kServiceCheck({kCheckDriverHost, CheckService});

}  // namespace
