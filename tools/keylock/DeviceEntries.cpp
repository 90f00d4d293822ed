#include "DeviceEntries.h"

#include <cstring>

#include "ErrorText.h"
#include "opos/Opos.h"
#include "service/Keylock.h"

std::string DeviceNameProblem(const std::string& name) {
  if (!name.empty() && name.size() <= kMaxDeviceName && name.find('\\') == std::string::npos) return "";
  return "device name must be 1 to " + std::to_string(kMaxDeviceName) + " characters without '\\'";
}

bool ParsePollInterval(const char* text, DWORD* value) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 4) return false;
  DWORD n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<DWORD>(*p - '0');
  }
  if (n < KEYLOCK_POLL_MIN_MS || n > KEYLOCK_POLL_MAX_MS) return false;
  *value = n;
  return true;
}

std::string PollIntervalRange() {
  return "milliseconds from " + std::to_string(KEYLOCK_POLL_MIN_MS) + " to " + std::to_string(KEYLOCK_POLL_MAX_MS);
}

namespace {
const char* const kPowerReportingNames[] = {"none", "standard", "advanced"};
}  // namespace

bool ParsePowerReporting(const char* text, DWORD* value) {
  if (text == nullptr) return false;
  for (DWORD i = 0; i < sizeof kPowerReportingNames / sizeof kPowerReportingNames[0]; ++i)
    if (std::strcmp(text, kPowerReportingNames[i]) == 0) {
      *value = i;
      return true;
    }
  return false;
}

const char* PowerReportingName(DWORD value) {
  return value < sizeof kPowerReportingNames / sizeof kPowerReportingNames[0] ? kPowerReportingNames[value] : nullptr;
}

bool ParseUposVersion(const char* text) {
  return text != nullptr && (std::strcmp(text, "1.4") == 0 || std::strcmp(text, "1.16") == 0);
}

std::string PowerReportingShown(const DeviceEntry& entry, std::string* problem) {
  std::string why;
  const char* name = entry.power == DeviceEntry::Power::Number ? PowerReportingName(entry.powerReporting) : nullptr;
  if (entry.power == DeviceEntry::Power::Number && name == nullptr)
    why = "PowerReporting " + std::to_string(entry.powerReporting) + " is not 0, 1 or 2";
  else if (entry.power == DeviceEntry::Power::Unusable)
    why = "PowerReporting is not a REG_DWORD";
  if (problem != nullptr) *problem = why;
  return name != nullptr ? name : "none";
}

std::string UposVersionShown(const DeviceEntry& entry, std::string* problem) {
  std::string why;
  const bool usable = entry.level == DeviceEntry::Level::Text && ParseUposVersion(entry.uposVersion.c_str());
  if (entry.level == DeviceEntry::Level::Text && !usable)
    why = "UposVersion '" + entry.uposVersion + "' is not 1.4 or 1.16";
  else if (entry.level == DeviceEntry::Level::Unusable)
    why = "UposVersion is not a REG_SZ";
  if (problem != nullptr) *problem = why;
  return usable ? entry.uposVersion : "1.4";
}

DWORD PollIntervalUsed(const DeviceEntry& entry, std::string* problem) {
  std::string why;
  const bool inRange = entry.pollInterval >= KEYLOCK_POLL_MIN_MS && entry.pollInterval <= KEYLOCK_POLL_MAX_MS;
  const bool usable = entry.poll == DeviceEntry::Poll::Number && inRange;
  if (entry.poll == DeviceEntry::Poll::Number && !usable)
    why = "PollInterval " + std::to_string(entry.pollInterval) + " ms is out of range";
  else if (entry.poll == DeviceEntry::Poll::Unusable)
    why = "PollInterval is not a REG_DWORD";
  if (problem != nullptr) *problem = why;
  return usable ? entry.pollInterval : KEYLOCK_POLL_DEFAULT_MS;
}

LSTATUS WriteDeviceLevel(const RegistryView& view, const std::string& device, const DWORD* powerReporting,
                         const char* uposVersion, std::vector<std::string>* said) {
  if (powerReporting == nullptr && uposVersion == nullptr) return ERROR_SUCCESS;
  const std::string path = DeviceKeyPath(device);
  HKEY hKey = NULL;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | view.flag, &hKey);
  if (rc != ERROR_SUCCESS) {
    said->push_back("cannot open HKEY_LOCAL_MACHINE\\" + path + ": " + ErrorText(static_cast<DWORD>(rc)) +
                    RegistryNote(rc));
    return rc;
  }
  if (powerReporting != nullptr)
    rc = RegSetValueExA(hKey, "PowerReporting", 0, REG_DWORD, reinterpret_cast<const BYTE*>(powerReporting),
                        sizeof *powerReporting);
  if (rc == ERROR_SUCCESS && uposVersion != nullptr)
    rc = RegSetValueExA(hKey, "UposVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(uposVersion),
                        static_cast<DWORD>(std::strlen(uposVersion) + 1));
  RegCloseKey(hKey);
  if (rc != ERROR_SUCCESS) {
    said->push_back("cannot write the values of HKEY_LOCAL_MACHINE\\" + path + ": " +
                    ErrorText(static_cast<DWORD>(rc)) + RegistryNote(rc));
    return rc;
  }
  if (powerReporting != nullptr)
    said->push_back("device " + device + " power reporting " + PowerReportingName(*powerReporting));
  if (uposVersion != nullptr) said->push_back("device " + device + " at UnifiedPOS " + uposVersion);
  return ERROR_SUCCESS;
}

std::string RegistryNote(LSTATUS rc) {
  if (rc == ERROR_SUCCESS) {
    HKEY hKey = NULL;
    rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, NULL, 0, KEY_READ, &hKey);
    if (rc == ERROR_SUCCESS) RegCloseKey(hKey);
  }
  return rc == ERROR_BADDB ? "; the registry is damaged or is not a registry file, and was left as it is" : "";
}

LSTATUS WriteDeviceEntry(const RegistryView& view, const std::string& device, const DWORD* pollInterval,
                         std::vector<std::string>* said) {
  const std::string problem = DeviceNameProblem(device);
  if (!problem.empty()) {
    said->push_back(problem);
    return ERROR_INVALID_PARAMETER;
  }
  const std::string path = DeviceKeyPath(device);
  HKEY hKey = NULL;
  DWORD disposition = 0;
  LSTATUS rc =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_WRITE | view.flag, NULL, &hKey, &disposition);
  if (rc != ERROR_SUCCESS) {
    said->push_back("cannot create HKEY_LOCAL_MACHINE\\" + path + ": " + ErrorText(static_cast<DWORD>(rc)) +
                    RegistryNote(rc));
    return rc;
  }
  // The default value names the ProgID, NUL included.
  rc = RegSetValueExA(hKey, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(KEYLOCK_PROGID),
                      static_cast<DWORD>(sizeof KEYLOCK_PROGID));
  // The service reads the period when it opens; without one an earlier
  // value stays, and a new entry gets the period new entries get.
  const DWORD newEntryPeriod = KEYLOCK_POLL_NEW_ENTRY_MS;
  if (pollInterval == nullptr && disposition == REG_CREATED_NEW_KEY) pollInterval = &newEntryPeriod;
  if (rc == ERROR_SUCCESS && pollInterval != nullptr)
    rc = RegSetValueExA(hKey, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(pollInterval),
                        sizeof *pollInterval);
  RegCloseKey(hKey);
  if (rc != ERROR_SUCCESS) {
    said->push_back("cannot write the values of HKEY_LOCAL_MACHINE\\" + path + ": " +
                    ErrorText(static_cast<DWORD>(rc)) + RegistryNote(rc));
    return rc;
  }
  said->push_back("device " + device + " -> " + KEYLOCK_PROGID + " (" + view.Name() + ")");
  if (pollInterval != nullptr) {
    said->push_back("device " + device + " polled every " + std::to_string(*pollInterval) + " ms");
    return ERROR_SUCCESS;
  }
  // Without a period the entry keeps what it had: say what that means.
  std::vector<DeviceEntry> entries;
  ReadDeviceEntries(view, &entries);
  for (const DeviceEntry& e : entries) {
    if (lstrcmpiA(e.name.c_str(), device.c_str()) != 0) continue;
    std::string problem;
    const std::string every = "device " + device + " polled every " + std::to_string(PollIntervalUsed(e, &problem));
    if (e.poll == DeviceEntry::Poll::Absent)
      said->push_back(every + " ms (the default: it has no PollInterval)");
    else if (problem.empty())
      said->push_back(every + " ms (its PollInterval, kept)");
    else
      said->push_back(every + " ms (the default: its PollInterval is unusable and was kept as it is)");
  }
  return ERROR_SUCCESS;
}

namespace {

// Where else a device entry of that name is, for the message about one
// missing from the view asked for.
std::string OtherViewsWith(const RegistryView& asked, const std::string& device) {
  std::string found;
  for (const RegistryView& view : RegistryViews()) {
    if (view.bits == asked.bits) continue;
    std::vector<DeviceEntry> entries;
    if (ReadDeviceEntries(view, &entries) != ERROR_SUCCESS) continue;
    for (const DeviceEntry& e : entries)
      if (lstrcmpiA(e.name.c_str(), device.c_str()) == 0) found = view.Name();
  }
  return found;
}

}  // namespace

DeviceRemoval RemoveDeviceEntry(const RegistryView& view, const std::string& device, std::vector<std::string>* said) {
  // An empty name would take every entry of the view with it.
  const std::string problem = DeviceNameProblem(device);
  if (!problem.empty()) {
    said->push_back(problem);
    return DeviceRemoval::Failed;
  }
  const std::string path = DeviceKeyPath(device);
  // Everything below the entry first, then the entry itself from its
  // parent, each through a key opened in the view asked for, so that it is
  // that view's entry whatever this program's own view is.
  HKEY hDevice = NULL;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE | DELETE | view.flag, &hDevice);
  if (rc == ERROR_SUCCESS) {
    rc = RegDeleteTreeA(hDevice, NULL);
    RegCloseKey(hDevice);
  }
  HKEY hRoot = NULL;
  if (rc == ERROR_SUCCESS)
    rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, OPOS_KEYLOCK_REGISTRY_ROOT, 0, KEY_READ | KEY_WRITE | view.flag, &hRoot);
  if (rc == ERROR_SUCCESS) {
    rc = RegDeleteKeyA(hRoot, device.c_str());
    RegCloseKey(hRoot);
  }
  if (rc == ERROR_FILE_NOT_FOUND) {
    said->push_back("no device entry " + device + " in the " + view.Name() + " (HKEY_LOCAL_MACHINE\\" + path + ")");
    const std::string other = OtherViewsWith(view, device);
    if (!other.empty())
      said->push_back(device + " is in the " + other + ": remove it with the keylock program of that width");
    else
      said->push_back("'keylock devices' lists the device entries");
    return DeviceRemoval::Missing;
  }
  if (rc != ERROR_SUCCESS) {
    said->push_back("cannot remove HKEY_LOCAL_MACHINE\\" + path + ": " + ErrorText(static_cast<DWORD>(rc)) +
                    RegistryNote(rc));
    return DeviceRemoval::Failed;
  }
  said->push_back("device " + device + " removed (" + view.Name() + ")");
  return DeviceRemoval::Removed;
}
