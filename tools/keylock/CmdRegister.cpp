// keylock register / unregister: registers the service object module with
// COM the way regsvr32 does (load it, call DllRegisterServer or
// DllUnregisterServer), and adds or removes the OPOS device entry that leads
// a control object from a device name to the ProgID.
//
// register [--module PATH] [--device NAME [--poll-interval MS]
//          [--power-reporting none|standard|advanced] [--upos-version 1.4|1.16]]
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
#include "DeviceEntries.h"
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

typedef HRESULT(STDAPICALLTYPE* PFN_SERVER_ENTRY)(void);

struct Options {
  std::string module;
  std::string device;
  bool haveModule = false;
  bool haveDevice = false;
  bool havePoll = false;
  DWORD pollInterval = 0;
  bool havePower = false;
  DWORD powerReporting = 0;
  std::string uposVersion;  // empty: not given
};

// Reads [--module PATH] [--device NAME] [--poll-interval MS] (the last for
// register only), each at most once, no other word. Prints the problem and
// returns false on anything else.
bool ParseOptions(const char* verb, int argc, char** argv, Options* options) {
  Arguments args;
  if (!args.Parse(*FindCommand(verb), argc, argv)) return false;
  if (!args.Words().empty()) {
    UsageError(verb, "unexpected argument '%s'", args.Words()[0]);
    return false;
  }
  if (const char* value = args.Value("--poll-interval")) {
    if (!ParsePollInterval(value, &options->pollInterval)) {
      UsageError(verb, "--poll-interval takes %s, not '%s'", PollIntervalRange().c_str(), value);
      return false;
    }
    options->havePoll = true;
  }
  if (const char* value = args.Value("--power-reporting")) {
    if (!ParsePowerReporting(value, &options->powerReporting)) {
      UsageError(verb, "--power-reporting takes none, standard or advanced, not '%s'", value);
      return false;
    }
    options->havePower = true;
  }
  if (const char* value = args.Value("--upos-version")) {
    if (!ParseUposVersion(value)) {
      UsageError(verb, "--upos-version takes 1.4 or 1.16, not '%s'", value);
      return false;
    }
    options->uposVersion = value;
  }
  if (const char* value = args.Value("--module")) {
    options->haveModule = true;
    options->module = value;
  }
  if (const char* value = args.Value("--device")) {
    options->haveDevice = true;
    options->device = value;
  }
  const char* entryOnly = options->havePoll               ? "--poll-interval"
                          : options->havePower             ? "--power-reporting"
                          : !options->uposVersion.empty() ? "--upos-version"
                                                           : nullptr;
  if (entryOnly != nullptr && !options->haveDevice) {
    UsageError(verb, "%s belongs to a device entry: give --device NAME too", entryOnly);
    return false;
  }
  if (options->haveModule && options->module.empty()) {
    UsageError(verb, "--module needs a non-empty path");
    return false;
  }
  if (options->haveDevice) {
    // The name becomes one key below the Keylock device root: it must be a
    // single key name, neither empty nor holding a separator.
    const std::string problem = DeviceNameProblem(options->device);
    if (!problem.empty()) {
      UsageError(verb, "%s", problem.c_str());
      return false;
    }
  }
  return true;
}

bool FileExists(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// The module next to this program: its folder, then the module's file name.
// Where an install puts it instead (KEYLOCK_MODULE_FROM_TOOL, the module's
// folder relative to the program's, from the build: "../lib/keylock"), when
// that file exists and none is next to the program.
bool DefaultModulePath(std::string* path) {
  char self[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::string folder(self, n);
  const size_t slash = folder.find_last_of("\\/");
  folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
  *path = folder + KEYLOCK_MODULE_FILE;
  if (FileExists(*path)) return true;
  // The relative folder, its ".." steps taken off the program's folder so the
  // registered path is a plain one.
  std::string installed = folder.substr(0, folder.size() - 1);
  std::string rest = KEYLOCK_MODULE_FROM_TOOL;
  while (rest.compare(0, 3, "../") == 0) {
    const size_t up = installed.find_last_of("\\/");
    if (up == std::string::npos) return true;
    installed.resize(up);
    rest.erase(0, 3);
  }
  installed += folder[folder.size() - 1] + rest + folder[folder.size() - 1] + KEYLOCK_MODULE_FILE;
  if (FileExists(installed)) *path = installed;
  return true;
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

// Prints what the shared device entry code said: to stdout when it did
// what was asked, else each line after the command's name to stderr.
void PrintSaid(const char* verb, bool done, const std::vector<std::string>& said) {
  for (const std::string& line : said) {
    if (done)
      std::printf("%s\n", line.c_str());
    else
      std::fprintf(stderr, "keylock %s: %s\n", verb, line.c_str());
  }
}

int WriteDeviceKey(const Options& options) {
  std::vector<std::string> said;
  bool done = WriteDeviceEntry(OwnView(), options.device, options.havePoll ? &options.pollInterval : nullptr,
                               &said) == ERROR_SUCCESS;
  // Then what the entry asks of the service beyond its period.
  if (done)
    done = WriteDeviceLevel(OwnView(), options.device, options.havePower ? &options.powerReporting : nullptr,
                            options.uposVersion.empty() ? nullptr : options.uposVersion.c_str(),
                            &said) == ERROR_SUCCESS;
  PrintSaid("register", done, said);
  return done ? kExitOk : kExitDeviceKey;
}

// A device that is not there is a fault: the caller named something that
// does not exist.
int RemoveDeviceKey(const std::string& device) {
  std::vector<std::string> said;
  const DeviceRemoval removal = RemoveDeviceEntry(OwnView(), device, &said);
  PrintSaid("unregister", removal == DeviceRemoval::Removed, said);
  switch (removal) {
    case DeviceRemoval::Removed: return kExitOk;
    case DeviceRemoval::Missing: return kExitFault;
    default: return kExitDeviceKey;
  }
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
  if (options.haveDevice) rc = WriteDeviceKey(options);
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

const CommandRegistration kRegister({"register",
                                     "[--module PATH] [--device NAME [--poll-interval MS] [--power-reporting R]"
                                     " [--upos-version V]]",
                                     "register the service object (and a device entry) with COM",
                                     "Loads the module (default: " KEYLOCK_MODULE_FILE " next to this program, or\n"
                                     "where an install puts it: " KEYLOCK_MODULE_FROM_TOOL "/" KEYLOCK_MODULE_FILE
                                     " from this program's folder)\n"
                                     "and calls its DllRegisterServer, as regsvr32 does. With --device, then\n"
                                     "writes the OPOS device entry HKLM\\" OPOS_KEYLOCK_REGISTRY_ROOT "\\NAME\n"
                                     "naming " KEYLOCK_PROGID
                                     ", in this program's registry view. --poll-interval\n"
                                     "also sets the entry's PollInterval (20 to 5000 ms): how often the service\n"
                                     "reads the key, and so how long a turn may take to arrive, at proportionally\n"
                                     "more idle cost. Without it a new entry gets 100 ms, an entry that is there\n"
                                     "keeps the PollInterval it has (one with none is polled every 500 ms); the\n"
                                     "last line says which period the entry now has. --power-reporting R (none,\n"
                                     "standard or advanced) sets its PowerReporting (CapPowerReporting; default\n"
                                     "none): then an application that sets PowerNotify hears when the key\n"
                                     "switch cannot be read and when it can again. --upos-version V (1.4 or\n"
                                     "1.16) sets its UposVersion (default 1.4): 1.16 adds the statistics\n"
                                     "methods and properties. A value not given stays as it is.\n\n"
                                     "Exit status: 0 registered; 2 usage error; 3 the module cannot be loaded;\n"
                                     "4 it has no DllRegisterServer; 5 DllRegisterServer failed; 6 the device\n"
                                     "entry cannot be written.\n",
                                     Register, "--module= --device= --poll-interval= --power-reporting= --upos-version="});
const CommandRegistration kUnregister({"unregister", "[--module PATH] | --device NAME",
                                       "remove the service object's registration, or one device entry",
                                       "Without --device: loads the module (found as register finds it)\n"
                                       "and calls its DllUnregisterServer, as regsvr32 /u does; device\n"
                                       "entries stay. With --device: removes only that device entry from this\n"
                                       "program's registry view; the module stays registered.\n\n"
                                       "Exit status: 0 removed; 1 there is no such device entry; 2 usage error;\n"
                                       "3 the module cannot be loaded; 4 it has no DllUnregisterServer;\n"
                                       "5 DllUnregisterServer failed; 6 the device entry cannot be removed.\n",
                                       Unregister, "--module= --device="});

}  // namespace
