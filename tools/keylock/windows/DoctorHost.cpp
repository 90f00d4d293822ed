// keylock doctor on Windows: the port driver stand-in runs as the kernel
// service KeylockGpd; on a terminal the device is the terminal's own port
// driver's, a kernel service of another name. When the device does not
// open, the service manager's driver services whose image names the device's
// link tell which one to start, and KeylockGpd's state what to do on a test
// machine that has none of them.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "../Doctor.h"
#include "../DriverImage.h"
#include "../ErrorText.h"
#include "hardware/PortIo.h"

namespace {

// Opens the service and fills the messages and the sc start hints. kInstall spells the name out
// again, so a rename has to change both.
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
  // NULL when the open failed; the destructor then closes nothing.
  SC_HANDLE h;
  explicit ServiceHandle(SC_HANDLE handle) : h(handle) {}
  ~ServiceHandle() {
    if (h != NULL) CloseServiceHandle(h);
  }
  // A copy would close the same handle a second time.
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

// RAII for a file handle.
struct FileHandle {
  HANDLE h;
  explicit FileHandle(HANDLE handle) : h(handle) {}
  ~FileHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

// While it lives, a 32-bit process on 64-bit Windows sees the real System32
// (where the drivers are) rather than SysWOW64, on this thread only. Found at
// run time: a 32-bit Windows without WOW64 may lack the calls, and nothing
// is redirected there.
class NativeSystemFolder {
 public:
  NativeSystemFolder() {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto disable = reinterpret_cast<BOOL(WINAPI*)(PVOID*)>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "Wow64DisableWow64FsRedirection")));
    m_Revert = reinterpret_cast<BOOL(WINAPI*)(PVOID)>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "Wow64RevertWow64FsRedirection")));
    m_Off = disable != nullptr && m_Revert != nullptr && disable(&m_Old);
  }
  ~NativeSystemFolder() {
    if (m_Off) m_Revert(m_Old);
  }
  NativeSystemFolder(const NativeSystemFolder&) = delete;
  NativeSystemFolder& operator=(const NativeSystemFolder&) = delete;

 private:
  BOOL(WINAPI* m_Revert)(PVOID) = nullptr;
  PVOID m_Old = nullptr;
  bool m_Off = false;
};

// A port driver's image is small: a larger file is no such driver and is not
// read, so a machine's few hundred drivers cost the doctor little.
constexpr LONGLONG kImageLimit = 4 * 1024 * 1024;
constexpr DWORD kImageChunk = 64 * 1024;

// Whether the driver image file holds the link name of the port driver's
// device; false also when it cannot be read or is too large.
bool ImageNamesDevice(const std::string& file) {
  HANDLE opened = INVALID_HANDLE_VALUE;
  {
    // Only the open needs the native folder; the handle reads the file.
    NativeSystemFolder native;
    opened = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  }
  FileHandle image(opened);
  LARGE_INTEGER size = {};
  if (image.h == INVALID_HANDLE_VALUE || !GetFileSizeEx(image.h, &size) || size.QuadPart > kImageLimit) return false;
  DeviceLinkScan scan(GPD_DEVICE_NAME + 4);
  std::vector<unsigned char> chunk(kImageChunk);
  DWORD read = 0;
  while (!scan.Found() && ReadFile(image.h, chunk.data(), kImageChunk, &read, NULL) && read > 0)
    scan.Feed(chunk.data(), read);
  return scan.Found();
}

// A driver service whose image names the port driver's device.
struct DeviceDriver {
  std::string name;
  std::string image;  // the image's file
  DWORD state;
};

// The image path of a service from its configuration, or false.
bool ServiceImagePath(SC_HANDLE manager, const char* name, std::string* path) {
  ServiceHandle service(OpenServiceA(manager, name, SERVICE_QUERY_CONFIG));
  if (service.h == NULL) return false;
  DWORD needed = 0;
  if (QueryServiceConfigA(service.h, NULL, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      needed == 0 || needed > 64 * 1024)
    return false;
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!QueryServiceConfigA(service.h, config, needed, &needed)) return false;
  *path = config->lpBinaryPathName != NULL ? config->lpBinaryPathName : "";
  return true;
}

// The driver services other than the stand-in's whose image names the
// device, in the service manager's order; none when the services cannot be
// listed (the stand-in's lines then say what they say without them).
std::vector<DeviceDriver> OtherDeviceDrivers(SC_HANDLE manager) {
  std::vector<DeviceDriver> found;
  char windows[MAX_PATH + 1] = {};
  const UINT length = GetSystemWindowsDirectoryA(windows, MAX_PATH);
  if (length == 0 || length > MAX_PATH) return found;
  // The services come in as many calls as the buffer needs, each going on
  // where the last one stopped; bounded, should the list keep changing.
  std::vector<BYTE> buffer(64 * 1024);
  DWORD resume = 0;
  for (int call = 0; call < 16; ++call) {
    DWORD needed = 0, count = 0;
    const BOOL all = EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, SERVICE_DRIVER, SERVICE_STATE_ALL,
                                           buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count,
                                           &resume, NULL);
    if (!all && GetLastError() != ERROR_MORE_DATA) break;
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      const char* name = entries[i].lpServiceName;
      std::string path;
      if (name == NULL || lstrcmpiA(name, kService) == 0 || !ServiceImagePath(manager, name, &path)) continue;
      const std::string file = DriverImageFile(path, name, windows);
      if (ImageNamesDevice(file)) found.push_back({name, file, entries[i].ServiceStatusProcess.dwCurrentState});
    }
    if (all) break;
    // Not one entry fitted: a buffer the size the manager asks for.
    if (count == 0) {
      if (needed <= buffer.size() || needed > 1024 * 1024) break;
      buffer.resize(needed);
    }
  }
  return found;
}

// One line for each other driver that serves the device; the first stopped
// one is what the driver's line says to start.
void ReportDeviceDrivers(const std::vector<DeviceDriver>& drivers, DoctorContext& context, DoctorReport& report) {
  for (const DeviceDriver& d : drivers) {
    const std::string what = "driver service " + d.name + " (" + d.image + ") serves " GPD_DEVICE_NAME " and is ";
    if (d.state == SERVICE_STOPPED) {
      report.Fail(what + "stopped", "run: sc start " + d.name);
      if (context.driverRemedy.empty()) context.driverRemedy = "start the driver service: sc start " + d.name;
    } else if (d.state == SERVICE_RUNNING) {
      report.Ok(what + "running");
    } else {
      report.Fail(what + StateName(d.state), "wait a moment, then run keylock doctor again");
    }
  }
}

void CheckService(DoctorContext& context, DoctorReport& report) {
  const std::string what = std::string("driver service ") + kService;
  // A device that opens is served, by this service or another driver: the
  // service's state is then only for the record.
  const bool served = context.driver != INVALID_HANDLE_VALUE;
  ServiceHandle manager(OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (manager.h == NULL) {
    const DWORD error = GetLastError();
    if (served)
      report.Ok(what + ": the service manager cannot be asked (" + ErrorText(error) + ")");
    else
      report.Fail(what + ": the service manager cannot be asked: " + ErrorText(error),
                  "run keylock doctor as a user who may query services");
    return;
  }
  // Where another driver would serve the device, that one is to be started,
  // and the test-only stand-in is not advised.
  const std::vector<DeviceDriver> others = served ? std::vector<DeviceDriver>() : OtherDeviceDrivers(manager.h);
  const std::string notNeeded = others.empty() ? std::string() : ", not needed: " + others.front().name + " serves " GPD_DEVICE_NAME;
  ServiceHandle service(OpenServiceA(manager.h, kService, SERVICE_QUERY_STATUS));
  if (service.h == NULL) {
    const DWORD error = GetLastError();
    if (served) {
      report.Ok(what + ": not installed; another driver serves the device");
    } else if (error == ERROR_SERVICE_DOES_NOT_EXIST && !others.empty()) {
      report.Ok(what + ": not installed" + notNeeded);
    } else if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      report.Fail(what + ": not installed", InstallRemedy());
      context.driverRemedy = "install and start the driver service (above)";
    } else {
      report.Fail(what + ": cannot be asked: " + ErrorText(error), "run keylock doctor as an administrator");
    }
    ReportDeviceDrivers(others, context, report);
    return;
  }
  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(service.h, &status)) {
    const DWORD error = GetLastError();
    report.Fail(what + ": its state cannot be read: " + ErrorText(error), "run keylock doctor as an administrator");
    ReportDeviceDrivers(others, context, report);
    return;
  }
  const std::string state = std::string(": ") + StateName(status.dwCurrentState);
  if (status.dwCurrentState == SERVICE_RUNNING || served) {
    report.Ok(what + state);
  } else if (!others.empty()) {
    report.Ok(what + state + notNeeded);
  } else if (status.dwCurrentState == SERVICE_STOPPED) {
    report.Fail(what + state, std::string("run: sc start ") + kService);
    context.driverRemedy = std::string("start the driver service: sc start ") + kService;
  } else {
    report.Fail(what + state, "wait a moment, then run keylock doctor again");
  }
  ReportDeviceDrivers(others, context, report);
}

// CheckService is local to this file; this object's constructor hands it out.
const DoctorCheckRegistration kServiceCheck({kCheckDriverHost, CheckService});

}  // namespace
