// keylock register / unregister: registers the service object module with
// COM the way regsvr32 does (load it, call DllRegisterServer or
// DllUnregisterServer), and adds or removes the OPOS device entry that leads
// a control object from a device name to the ProgID.
//
// register [--module PATH] [--device NAME [--poll-interval MS]]
//                                            the module, then the entry
// unregister [--module PATH]                 the module only
// unregister --device NAME                   the entry only
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "ErrorText.h"
#include "RegistryViews.h"
#include "opos/Opos.h"
#include "service/Keylock.h"

// KEYLOCK_MODULE_FILE, the module's file name, comes from the build.

namespace {

constexpr int kExitNoModule = 3;
constexpr int kExitNoEntryPoint = 4;
constexpr int kExitEntryPointFailed = 5;
constexpr int kExitDeviceKey = 6;

// A registry key name holds at most 255 characters.
constexpr size_t kMaxDeviceName = 255;

typedef HRESULT(STDAPICALLTYPE* PFN_SERVER_ENTRY)(void);

struct Options {
  std::string module;
  std::string device;
  bool haveModule = false;
  bool haveDevice = false;
  bool havePoll = false;
  DWORD pollInterval = 0;
};

// A poll period in milliseconds: decimal digits only, within the range the
// service accepts.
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

// Parses [--module PATH] [--device NAME] [--poll-interval MS] (the last for
// register only), each at most once. Prints the problem and returns false on
// anything else.
bool ParseOptions(const char* verb, int argc, char** argv, Options* options) {
  const bool registering = std::strcmp(verb, "register") == 0;
  for (int i = 1; i < argc; ++i) {
    const bool isModule = std::strcmp(argv[i], "--module") == 0;
    const bool isDevice = std::strcmp(argv[i], "--device") == 0;
    const bool isPoll = registering && std::strcmp(argv[i], "--poll-interval") == 0;
    if (!isModule && !isDevice && !isPoll) {
      UsageError(verb, "unknown argument '%s'", argv[i]);
      return false;
    }
    if (i + 1 >= argc) {
      UsageError(verb, "%s needs a value", argv[i]);
      return false;
    }
    if ((isModule && options->haveModule) || (isDevice && options->haveDevice) || (isPoll && options->havePoll)) {
      UsageError(verb, "%s given twice", argv[i]);
      return false;
    }
    const char* value = argv[++i];
    if (isPoll) {
      if (!ParsePollInterval(value, &options->pollInterval)) {
        UsageError(verb, "--poll-interval takes milliseconds from %u to %u, not '%s'",
                   static_cast<unsigned>(KEYLOCK_POLL_MIN_MS), static_cast<unsigned>(KEYLOCK_POLL_MAX_MS), value);
        return false;
      }
      options->havePoll = true;
    } else if (isModule) {
      options->haveModule = true;
      options->module = value;
    } else {
      options->haveDevice = true;
      options->device = value;
    }
  }
  if (options->havePoll && !options->haveDevice) {
    UsageError(verb, "--poll-interval belongs to a device entry: give --device NAME too");
    return false;
  }
  if (options->haveModule && options->module.empty()) {
    UsageError(verb, "--module needs a non-empty path");
    return false;
  }
  if (options->haveDevice) {
    // The name becomes one key below the Keylock device root: it must be a
    // single key name, neither empty nor holding a separator.
    if (options->device.empty() || options->device.size() > kMaxDeviceName ||
        options->device.find('\\') != std::string::npos) {
      UsageError(verb, "device name must be 1 to %u characters without '\\'", static_cast<unsigned>(kMaxDeviceName));
      return false;
    }
  }
  return true;
}

// The module next to this program: its folder, then the module's file name.
bool DefaultModulePath(std::string* path) {
  char self[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::string folder(self, n);
  const size_t slash = folder.find_last_of("\\/");
  folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
  *path = folder + KEYLOCK_MODULE_FILE;
  return true;
}

// A note for a failed registry change: what the registry itself says when it
// refuses even a read (ERROR_BADDB: it is not a registry database at all).
std::string RegistryNote(LSTATUS rc) {
  if (rc == ERROR_SUCCESS) {
    HKEY hKey = NULL;
    rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, NULL, 0, KEY_READ, &hKey);
    if (rc == ERROR_SUCCESS) RegCloseKey(hKey);
  }
  return rc == ERROR_BADDB ? "; the registry is damaged or is not a registry file, and was left as it is" : "";
}

// Loads the module, calls the named entry point and unloads it again.
int CallServerEntry(const char* verb, const std::string& module, const char* entry) {
  HMODULE hModule = LoadLibraryA(module.c_str());
  if (hModule == NULL) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "keylock %s: cannot load the module %s: %s\n", verb, module.c_str(), ErrorText(error).c_str());
    return kExitNoModule;
  }
  FARPROC proc = GetProcAddress(hModule, entry);
  if (proc == NULL) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "keylock %s: %s has no entry point %s: %s\n", verb, module.c_str(), entry,
                 ErrorText(error).c_str());
    FreeLibrary(hModule);
    return kExitNoEntryPoint;
  }
  // Through the generic function pointer type, which converts to any other.
  PFN_SERVER_ENTRY pfn = reinterpret_cast<PFN_SERVER_ENTRY>(reinterpret_cast<void (*)()>(proc));
  const HRESULT hr = pfn();
  FreeLibrary(hModule);
  if (FAILED(hr)) {
    std::fprintf(stderr, "keylock %s: %s failed: %s%s\n", verb, entry, HResultText(hr).c_str(),
                 RegistryNote(ERROR_SUCCESS).c_str());
    return kExitEntryPointFailed;
  }
  return kExitOk;
}

int WriteDeviceKey(const std::string& device, const DWORD* pollInterval) {
  const std::string path = DeviceKeyPath(device);
  HKEY hKey = NULL;
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_WRITE, NULL, &hKey, NULL);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "keylock register: cannot create HKEY_LOCAL_MACHINE\\%s: %s%s\n", path.c_str(),
                 ErrorText(static_cast<DWORD>(rc)).c_str(), RegistryNote(rc).c_str());
    return kExitDeviceKey;
  }
  // The default value names the ProgID, NUL included.
  rc = RegSetValueExA(hKey, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(KEYLOCK_PROGID),
                      static_cast<DWORD>(sizeof KEYLOCK_PROGID));
  // The service reads the period when it opens; without the option an
  // earlier value stays.
  if (rc == ERROR_SUCCESS && pollInterval != nullptr)
    rc = RegSetValueExA(hKey, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(pollInterval),
                        sizeof *pollInterval);
  RegCloseKey(hKey);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "keylock register: cannot write the values of HKEY_LOCAL_MACHINE\\%s: %s%s\n",
                 path.c_str(), ErrorText(static_cast<DWORD>(rc)).c_str(), RegistryNote(rc).c_str());
    return kExitDeviceKey;
  }
  std::printf("device %s -> %s (%s)\n", device.c_str(), KEYLOCK_PROGID, OwnView().Name().c_str());
  if (pollInterval != nullptr) std::printf("device %s polled every %u ms\n", device.c_str(), static_cast<unsigned>(*pollInterval));
  return kExitOk;
}

// Where else a device entry of that name is, for the message about one
// missing from this program's view.
std::string OtherViewsWith(const std::string& device) {
  std::string found;
  for (const RegistryView& view : RegistryViews()) {
    if (view.own) continue;
    std::vector<DeviceEntry> entries;
    if (ReadDeviceEntries(view, &entries) != ERROR_SUCCESS) continue;
    for (const DeviceEntry& e : entries)
      if (lstrcmpiA(e.name.c_str(), device.c_str()) == 0) found = view.Name();
  }
  return found;
}

// Removes the device's key with everything under it. A device that is not
// there is a fault: the caller named something that does not exist.
int RemoveDeviceKey(const std::string& device) {
  const std::string path = DeviceKeyPath(device);
  const RegistryView own = OwnView();
  const LSTATUS rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc == ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "keylock unregister: no device entry %s in the %s (HKEY_LOCAL_MACHINE\\%s)\n",
                 device.c_str(), own.Name().c_str(), path.c_str());
    const std::string other = OtherViewsWith(device);
    if (!other.empty())
      std::fprintf(stderr, "keylock unregister: %s is in the %s: remove it with the keylock program of that width\n",
                   device.c_str(), other.c_str());
    else
      std::fprintf(stderr, "keylock unregister: 'keylock devices' lists the device entries\n");
    return kExitFault;
  }
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "keylock unregister: cannot remove HKEY_LOCAL_MACHINE\\%s: %s%s\n", path.c_str(),
                 ErrorText(static_cast<DWORD>(rc)).c_str(), RegistryNote(rc).c_str());
    return kExitDeviceKey;
  }
  std::printf("device %s removed (%s)\n", device.c_str(), own.Name().c_str());
  return kExitOk;
}

bool ResolveModule(const char* verb, Options* options) {
  if (!options->module.empty()) return true;
  if (DefaultModulePath(&options->module)) return true;
  std::fprintf(stderr, "keylock %s: cannot find this program's folder; give --module PATH\n", verb);
  return false;
}

int Register(int argc, char** argv) {
  Options options;
  if (!ParseOptions("register", argc, argv, &options)) return kExitUsage;
  if (!ResolveModule("register", &options)) return kExitNoModule;
  int rc = CallServerEntry("register", options.module, "DllRegisterServer");
  if (rc != kExitOk) return rc;
  std::printf("registered %s as %s\n", options.module.c_str(), KEYLOCK_PROGID);
  if (options.haveDevice) rc = WriteDeviceKey(options.device, options.havePoll ? &options.pollInterval : nullptr);
  return rc;
}

int Unregister(int argc, char** argv) {
  Options options;
  if (!ParseOptions("unregister", argc, argv, &options)) return kExitUsage;
  if (options.haveDevice && options.haveModule)
    return UsageError("unregister", "--device removes only the device entry; unregister the module on its own");
  if (options.haveDevice) return RemoveDeviceKey(options.device);
  if (!ResolveModule("unregister", &options)) return kExitNoModule;
  const int rc = CallServerEntry("unregister", options.module, "DllUnregisterServer");
  if (rc != kExitOk) return rc;
  std::printf("unregistered %s\n", options.module.c_str());
  return kExitOk;
}

const CommandRegistration kRegister({"register", "[--module PATH] [--device NAME [--poll-interval MS]]",
                                     "register the service object (and a device entry) with COM",
                                     "Loads the module (default: " KEYLOCK_MODULE_FILE
                                     " next to this program) and calls its\n"
                                     "DllRegisterServer, as regsvr32 does. With --device, then writes the OPOS\n"
                                     "device entry HKLM\\" OPOS_KEYLOCK_REGISTRY_ROOT "\\NAME\n"
                                     "naming " KEYLOCK_PROGID
                                     ", in this program's registry view. --poll-interval\n"
                                     "also sets the entry's PollInterval (20 to 5000 ms; default 500): how often\n"
                                     "the service reads the key, and so how long a turn may take to arrive, at\n"
                                     "proportionally more idle cost.\n\n"
                                     "Exit status: 0 registered; 2 usage error; 3 the module cannot be loaded;\n"
                                     "4 it has no DllRegisterServer; 5 DllRegisterServer failed; 6 the device\n"
                                     "entry cannot be written.\n",
                                     Register});
const CommandRegistration kUnregister({"unregister", "[--module PATH] | --device NAME",
                                       "remove the service object's registration, or one device entry",
                                       "Without --device: loads the module (default: " KEYLOCK_MODULE_FILE
                                       " next to this\n"
                                       "program) and calls its DllUnregisterServer, as regsvr32 /u does; device\n"
                                       "entries stay. With --device: removes only that device entry from this\n"
                                       "program's registry view; the module stays registered.\n\n"
                                       "Exit status: 0 removed; 1 there is no such device entry; 2 usage error;\n"
                                       "3 the module cannot be loaded; 4 it has no DllUnregisterServer;\n"
                                       "5 DllUnregisterServer failed; 6 the device entry cannot be removed.\n",
                                       Unregister});

}  // namespace
