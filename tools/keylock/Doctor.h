// keylock doctor's checks. Each check adds report lines, OK or FAIL with what
// to do, and registers itself with an order number, so one more check is one
// more function and one registration: the platform's own check (the driver's
// service on Windows, the virtual key file on Linux) lives in a file of the
// platform's folder.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "RegistryViews.h"

// What every check may read, gathered once before the first check runs.
struct DoctorContext {
  std::vector<RegistryView> views;
  // The device entries of each view that name the service object's ProgID.
  struct Device {
    RegistryView view;
    DeviceEntry entry;
  };
  std::vector<Device> devices;
  // The other entries of each view: another ProgID, or none.
  std::vector<Device> others;
  LSTATUS devicesError = ERROR_SUCCESS;  // reading the entries
  // The port driver's device, opened for reading and writing (or
  // INVALID_HANDLE_VALUE and why not); the context closes it.
  HANDLE driver = INVALID_HANDLE_VALUE;
  DWORD driverError = ERROR_SUCCESS;
  // What to do when the driver does not open, set by the platform's check
  // (which runs before the driver's) when it knows better than the default.
  std::string driverRemedy;

  DoctorContext();
  ~DoctorContext();
  DoctorContext(const DoctorContext&) = delete;
  DoctorContext& operator=(const DoctorContext&) = delete;
};

// One line of the report: what was found, and for a FAIL what to do.
struct DoctorLine {
  bool ok;
  std::string what;
  std::string remedy;
};

// The lines the checks add, in order; keylock doctor prints them, the setup
// window shows them.
class DoctorReport {
 public:
  void Ok(const std::string& what);
  void Fail(const std::string& what, const std::string& remedy);
  int Lines() const { return static_cast<int>(m_Lines.size()); }
  int Failures() const { return m_Failures; }
  const std::vector<DoctorLine>& Entries() const { return m_Lines; }
  // The report as keylock doctor prints it: "OK    what", or "FAIL  what"
  // and "      to do: remedy", then the summary line; lines end with "\n".
  std::string Text() const;

 private:
  std::vector<DoctorLine> m_Lines;
  int m_Failures = 0;
};

// Runs every check in order into report, with a context of its own.
void RunDoctor(DoctorReport& report);

struct DoctorCheck {
  int order;  // checks run by increasing order
  void (*run)(DoctorContext& context, DoctorReport& report);
};

// The orders of the checks, so a new one finds its place.
constexpr int kCheckRegistry = 5;     // the platform's own: what the rest reads
constexpr int kCheckProgId = 10;
constexpr int kCheckModules = 20;
constexpr int kCheckDevices = 30;
constexpr int kCheckDriverHost = 40;  // the platform's own
constexpr int kCheckDriver = 50;
constexpr int kCheckKey = 60;
constexpr int kCheckTrace = 70;

struct DoctorCheckRegistration {
  explicit DoctorCheckRegistration(const DoctorCheck& check);
};
