// keylock register / unregister: registers the service object module with
// COM the way regsvr32 does (load it, call DllRegisterServer or
// DllUnregisterServer), and optionally adds or removes the OPOS device entry
// that leads a control object from a device name to the ProgID.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"
#include "opos/Opos.h"

// KEYLOCK_MODULE_FILE, the module's file name, comes from the build.

namespace {

constexpr int kExitUsage = 2;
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
  bool haveDevice = false;
};

// Parses [--module PATH] [--device NAME], each at most once. Prints the
// problem and returns false on anything else.
bool ParseOptions(const char* verb, int argc, char** argv, Options* options) {
  bool haveModule = false;
  for (int i = 1; i < argc; ++i) {
    const bool isModule = std::strcmp(argv[i], "--module") == 0;
    const bool isDevice = std::strcmp(argv[i], "--device") == 0;
    if (!isModule && !isDevice) {
      std::fprintf(stderr, "keylock %s: unknown argument '%s'\n", verb, argv[i]);
      return false;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "keylock %s: %s needs a value\n", verb, argv[i]);
      return false;
    }
    if ((isModule && haveModule) || (isDevice && options->haveDevice)) {
      std::fprintf(stderr, "keylock %s: %s given twice\n", verb, argv[i]);
      return false;
    }
    const char* value = argv[++i];
    if (isModule) {
      haveModule = true;
      options->module = value;
    } else {
      options->haveDevice = true;
      options->device = value;
    }
  }
  if (haveModule && options->module.empty()) {
    std::fprintf(stderr, "keylock %s: --module needs a non-empty path\n", verb);
    return false;
  }
  if (options->haveDevice) {
    // The name becomes one key below the Keylock device root: it must be a
    // single key name, neither empty nor holding a separator.
    if (options->device.empty() || options->device.size() > kMaxDeviceName ||
        options->device.find('\\') != std::string::npos) {
      std::fprintf(stderr, "keylock %s: device name must be 1 to %u characters without '\\'\n", verb,
                   static_cast<unsigned>(kMaxDeviceName));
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
    std::fprintf(stderr, "keylock %s: cannot load the module %s (error %lu)\n", verb, module.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    return kExitNoModule;
  }
  FARPROC proc = GetProcAddress(hModule, entry);
  if (proc == NULL) {
    std::fprintf(stderr, "keylock %s: %s has no entry point %s\n", verb, module.c_str(), entry);
    FreeLibrary(hModule);
    return kExitNoEntryPoint;
  }
  // Through the generic function pointer type, which converts to any other.
  PFN_SERVER_ENTRY pfn = reinterpret_cast<PFN_SERVER_ENTRY>(reinterpret_cast<void (*)()>(proc));
  const HRESULT hr = pfn();
  FreeLibrary(hModule);
  if (FAILED(hr)) {
    std::fprintf(stderr, "keylock %s: %s failed (0x%08lX)%s\n", verb, entry,
                 static_cast<unsigned long>(static_cast<ULONG>(hr)), RegistryNote(ERROR_SUCCESS).c_str());
    return kExitEntryPointFailed;
  }
  return 0;
}

std::string DeviceKeyPath(const std::string& device) {
  return std::string(OPOS_KEYLOCK_REGISTRY_ROOT) + "\\" + device;
}

int WriteDeviceKey(const std::string& device) {
  const std::string path = DeviceKeyPath(device);
  HKEY hKey = NULL;
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_WRITE, NULL, &hKey, NULL);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "keylock register: cannot create HKEY_LOCAL_MACHINE\\%s (error %ld%s)\n", path.c_str(),
                 static_cast<long>(rc), RegistryNote(rc).c_str());
    return kExitDeviceKey;
  }
  // The default value names the ProgID, NUL included.
  rc = RegSetValueExA(hKey, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(KEYLOCK_PROGID),
                      static_cast<DWORD>(sizeof KEYLOCK_PROGID));
  RegCloseKey(hKey);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "keylock register: cannot write the default value of HKEY_LOCAL_MACHINE\\%s (error %ld)\n",
                 path.c_str(), static_cast<long>(rc));
    return kExitDeviceKey;
  }
  std::printf("device %s -> %s\n", device.c_str(), KEYLOCK_PROGID);
  return 0;
}

// Removes the device's key with everything under it; a key that is not
// there is reported but is no failure.
int RemoveDeviceKey(const std::string& device) {
  const std::string path = DeviceKeyPath(device);
  const LSTATUS rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc == ERROR_FILE_NOT_FOUND) {
    std::printf("device %s was not registered\n", device.c_str());
    return 0;
  }
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "keylock unregister: cannot remove HKEY_LOCAL_MACHINE\\%s (error %ld%s)\n", path.c_str(),
                 static_cast<long>(rc), RegistryNote(rc).c_str());
    return kExitDeviceKey;
  }
  std::printf("device %s removed\n", device.c_str());
  return 0;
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
  if (rc != 0) return rc;
  std::printf("registered %s as %s\n", options.module.c_str(), KEYLOCK_PROGID);
  if (options.haveDevice) rc = WriteDeviceKey(options.device);
  return rc;
}

// The device entry goes first, so no device is left pointing at a class
// that is no longer registered.
int Unregister(int argc, char** argv) {
  Options options;
  if (!ParseOptions("unregister", argc, argv, &options)) return kExitUsage;
  if (!ResolveModule("unregister", &options)) return kExitNoModule;
  if (options.haveDevice) {
    const int rc = RemoveDeviceKey(options.device);
    if (rc != 0) return rc;
  }
  const int rc = CallServerEntry("unregister", options.module, "DllUnregisterServer");
  if (rc != 0) return rc;
  std::printf("unregistered %s\n", options.module.c_str());
  return 0;
}

const CommandRegistration kRegister({"register", "[--module PATH] [--device NAME]",
                                     "register the service object (and a device name) with COM", Register});
const CommandRegistration kUnregister({"unregister", "[--module PATH] [--device NAME]",
                                       "remove the service object's (and a device name's) registration", Unregister});

}  // namespace
