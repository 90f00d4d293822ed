// keylock doctor: one report of everything the service object needs, each
// line OK or FAIL with what to do: the ProgID, the module in each registry
// view, the OPOS device entries, the port driver (and what it stands on),
// one reading of the key, and the trace settings. Exit 0 only when every
// line is OK.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Commands.h"
#include "DeviceEntries.h"
#include "Doctor.h"
#include "ErrorText.h"
#include "HostFiles.h"
#include "Json.h"
#include "PortDriver.h"
#include "com/KeylockGuids.h"
#include "hardware/PortIo.h"
#include "opos/Opos.h"
#include "service/Keylock.h"
#include "trace/Trace.h"

namespace {

// Runs registered checks against one shared snapshot of the machine and prints a result for each
// finding. Registration objects push their checks into Checks() during static initialization; its
// function-local static is built on the first call, so the list exists whichever registration
// comes first. Doctor sorts a copy by order and hands each check the same DoctorContext, whose
// constructor has already read the registry views and tried the port driver, and the same
// DoctorReport, whose failure count decides the exit status. CheckDriver and CheckKey both work
// from the one driver handle the context holds.
std::vector<DoctorCheck>& Checks() {
  static std::vector<DoctorCheck> checks;
  return checks;
}

std::string ClassKey() {
  char clsid[KEYLOCK_CLSID_CHARS + 1] = {};
  FormatClsid(CLSID_Keylock, clsid, sizeof clsid);
  return std::string("CLSID\\") + clsid;
}

// Drops the 6 characters of "CLSID\" from the key path and leaves the bare class id, so the path
// and the comparison in CheckProgId come from the same formatting.
std::string OurClsid() { return ClassKey().substr(6); }

// ---- ProgID -> CLSID --------------------------------------------------------

void CheckProgId(DoctorContext&, DoctorReport& report) {
  // Compared without regard to case, because the hex digits of a class id may be stored in either
  // case. A ProgID that names another class is reported apart from a missing one, since something
  // else then answers to the name.
  std::string clsid;
  const std::string what = std::string("ProgID ") + KEYLOCK_PROGID;
  if (!ReadRegistryString(HKEY_CLASSES_ROOT, std::string(KEYLOCK_PROGID) + "\\CLSID", 0, NULL, &clsid)) {
    report.Fail(what + " is not registered", "run 'keylock register'");
  } else if (lstrcmpiA(clsid.c_str(), OurClsid().c_str()) != 0) {
    report.Fail(what + " names the class " + clsid + ", not the service object's " + OurClsid(),
                "run 'keylock register' to register the service object again");
  } else {
    report.Ok(what + " -> " + clsid);
  }
}

// ---- The module in each view ----------------------------------------------

bool ViewHasDevice(const DoctorContext& context, const RegistryView& view) {
  // Matches views by width alone. The context keeps only entries that name this ProgID, so a
  // device entry for some other service object does not count here.
  for (const DoctorContext::Device& d : context.devices)
    if (d.view.bits == view.bits) return true;
  return false;
}

// Gives one result per view and stops at the first problem found there: not registered, file
// missing, wrong width, then wrong threading model. The order matters because a later message
// would mislead if an earlier condition held.
void CheckModules(DoctorContext& context, DoctorReport& report) {
  for (const RegistryView& view : context.views) {
    const std::string what = "module in the " + view.Name();
    const std::string server = ClassKey() + "\\InprocServer32";
    // A process cannot load a DLL of the other width, so this program can register a module only
    // for its own view. For another view the advice has to name the keylock program or regsvr32 of
    // that width.
    const std::string again = view.own ? std::string("run 'keylock register'")
                                       : "register the " + std::to_string(view.bits) +
                                             "-bit module with 'keylock register' of that width (or its regsvr32)";
    std::string path;
    // An empty path is treated like a missing value, as it names no file to examine.
    if (!ReadRegistryString(HKEY_CLASSES_ROOT, server, view.flag, NULL, &path) || path.empty()) {
      // This program's own view must have it; another only when one of its
      // device entries leads an application there.
      if (view.own || ViewHasDevice(context, view))
        report.Fail(what + ": the service object is not registered", again);
      else
        report.Ok(what + ": not registered (no device entry there needs it)");
      continue;
    }
    // Negative means the file does not exist, 0 that it is not a module, otherwise its width. A
    // 32-bit file registered in the 64-bit view gives 32 against view.bits of 64 and fails as "is
    // a 32-bit module".
    const int bits = ModuleFileBits(path);
    std::string model;
    ReadRegistryString(HKEY_CLASSES_ROOT, server, view.flag, "ThreadingModel", &model);
    if (bits < 0) {
      report.Fail(what + ": the registered file " + path + " does not exist",
                  "register the module from where it is installed: 'keylock register --module PATH'");
    } else if (bits != view.bits) {
      report.Fail(what + ": " + path + (bits == 0 ? " is not a module" : " is a " + std::to_string(bits) + "-bit module"),
                  again);
    } else if (model != "Both") {
      report.Fail(what + ": " + path + " has no ThreadingModel Both", again);
    } else {
      report.Ok(what + ": " + path + " (" + std::to_string(bits) + "-bit, ThreadingModel Both)");
    }
  }
}

// ---- Device entries -----------------------------------------------------

// What to run to (re)write a device entry in view.
std::string RegisterCommand(const RegistryView& view, const std::string& device) {
  const std::string command = "run 'keylock register --device " + device + "'";
  return view.own ? command : command + " with the " + std::to_string(view.bits) + "-bit keylock";
}

// A ProgID that differs from the service object's only by spaces around it
// (COM matches a ProgID's letters in any case, nothing else).
bool AlmostOurProgId(const std::string& progId) {
  const size_t first = progId.find_first_not_of(" \t");
  const size_t last = progId.find_last_not_of(" \t");
  return first != std::string::npos && lstrcmpiA(progId.substr(first, last - first + 1).c_str(), KEYLOCK_PROGID) == 0;
}

// One entry that names the ProgID: its period, power reporting and level.
void CheckDeviceEntry(const DoctorContext::Device& d, DoctorReport& report) {
  const std::string what = "device " + d.entry.name + " (" + d.view.Name() + ") -> " + d.entry.progId;
  const std::string fix = "set PollInterval of HKEY_LOCAL_MACHINE\\" + DeviceKeyPath(d.entry.name) +
                          " to a REG_DWORD of " + std::to_string(KEYLOCK_POLL_MIN_MS) + " to " +
                          std::to_string(KEYLOCK_POLL_MAX_MS) + ", or remove it";
  std::string pollProblem;
  const std::string every = "polled every " + std::to_string(PollIntervalUsed(d.entry, &pollProblem)) + " ms";
  if (!pollProblem.empty())
    report.Fail(what + ": " + pollProblem + ", so it is " + every, fix);
  else if (d.entry.poll == DeviceEntry::Poll::Absent)
    report.Ok(what + ", " + every + " (the default)");
  else
    report.Ok(what + ", " + every + " (PollInterval)");
  // What the service makes of the power reporting and the level it asks for.
  std::string powerProblem, levelProblem;
  const std::string power = PowerReportingShown(d.entry, &powerProblem);
  const std::string level = UposVersionShown(d.entry, &levelProblem);
  const std::string device = "device " + d.entry.name + " (" + d.view.Name() + ")";
  if (powerProblem.empty())
    report.Ok(device + ": power reporting " + power);
  else
    report.Fail(device + ": " + powerProblem + ", so it has no power reporting",
                "run 'keylock register --device " + d.entry.name +
                    " --power-reporting none|standard|advanced', or remove the value");
  if (levelProblem.empty())
    report.Ok(device + ": UnifiedPOS " + level);
  else
    report.Fail(device + ": " + levelProblem + ", so it works at UnifiedPOS 1.4",
                "run 'keylock register --device " + d.entry.name + " --upos-version 1.4|1.16', or remove the value");
}

// Per view, what an application of that width finds: the entries that name
// the ProgID (each with its period), an entry that almost names it (an
// application opening it gets no service object), and, where none names it,
// the entries of other service objects by name, since an application meant
// for this keylock may be opening one of them.
void CheckDevices(DoctorContext& context, DoctorReport& report) {
  if (context.devicesError != ERROR_SUCCESS) {
    report.Fail(std::string("device entries: cannot read HKEY_LOCAL_MACHINE\\") + OPOS_KEYLOCK_REGISTRY_ROOT + ": " +
                    ErrorText(static_cast<DWORD>(context.devicesError)),
                "check the registry");
    return;
  }
  for (const RegistryView& view : context.views) {
    std::string module;
    const bool registered =
        ReadRegistryString(HKEY_CLASSES_ROOT, ClassKey() + "\\InprocServer32", view.flag, NULL, &module) &&
        !module.empty();
    bool ours = false;
    for (const DoctorContext::Device& d : context.devices) {
      if (d.view.bits != view.bits) continue;
      ours = true;
      CheckDeviceEntry(d, report);
    }
    bool others = false;
    for (const DoctorContext::Device& d : context.others) {
      if (d.view.bits != view.bits) continue;
      const std::string what = "device " + d.entry.name + " (" + d.view.Name() + ")";
      if (AlmostOurProgId(d.entry.progId)) {
        report.Fail(what + " names '" + d.entry.progId + "', not exactly " + KEYLOCK_PROGID +
                        ": an application opening " + d.entry.name + " gets no service object",
                    RegisterCommand(view, d.entry.name));
      } else if (!ours) {
        others = true;
        report.Fail(what + " names " + (d.entry.progId.empty() ? std::string("no ProgID") : d.entry.progId) +
                        ", another service object, and no entry of this view names " + KEYLOCK_PROGID,
                    RegisterCommand(view, d.entry.name) + " if " + d.entry.name + " is meant for this keylock");
      } else {
        report.Ok(what + " -> " + d.entry.progId + " (another service object)");
      }
    }
    // A view whose applications can create the module needs an entry that
    // leads them to it; the program's own view always does.
    if (!ours && !others && (registered || view.own)) {
      const std::string what = context.views.size() > 1 ? "device entries (" + view.Name() + ")" : "device entries";
      report.Fail(what + ": none names " + KEYLOCK_PROGID + ", so an application of this width opening a device gets 109",
                  RegisterCommand(view, "Keylock") + " (applications open the keylock by that name)");
    }
  }
}

// ---- The port driver and one reading of the key -----------------------------

void CheckDriver(DoctorContext& context, DoctorReport& report) {
  const std::string what = std::string("port driver ") + GPD_DEVICE_NAME;
  // The open was tried in the DoctorContext constructor; this only reports its outcome, using the
  // error code saved there. A remedy held in the context takes precedence over the general advice.
  if (context.driver != INVALID_HANDLE_VALUE) {
    report.Ok(what + " opens" + DriverTargetNote());
    return;
  }
  report.Fail(what + " does not open" + DriverTargetNote() + ": " + ErrorText(context.driverError),
              context.driverRemedy.empty() ? "install and start the port driver" : context.driverRemedy);
}

void CheckKey(DoctorContext& context, DoctorReport& report) {
  // Without a driver there is nothing to read, but a FAIL is still recorded so the report shows
  // that the key was not tested. The remedy points back to the driver line, which has to be fixed
  // first.
  if (context.driver == INVALID_HANDLE_VALUE) {
    report.Fail("key position: not read", "make the port driver open first (above)");
    return;
  }
  BYTE raw = 0;
  if (!ReadKeyRegister(context.driver, &raw)) {
    report.Fail("key position: the port driver refused the read: " + ErrorText(GetLastError()),
                "restart the port driver");
    return;
  }
  // Room for "0x", two hex digits and the terminator: a raw value of 15 becomes "0x0F", 5 bytes in
  // all.
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", raw);
  const LONG position = DecodeKeySwitch(raw);
  // The read itself worked here, so the advice concerns the switch and cable, not the driver.
  if (position == 0) {
    report.Fail(std::string("key position: none (raw ") + byte + "): the register shows no position",
                "check the key switch and its cable (on a test machine: 'keylock turn normal')");
    return;
  }
  report.Ok(std::string("key position: ") + PositionName(position) + " (raw " + byte + ")");
}

// ---- Trace ------------------------------------------------------------------

// Whether text is, in any case, one of words.
bool IsAnyOf(const char* text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (lstrcmpiA(text, w) == 0) return true;
  return false;
}

// A switch whose value the service does not read as it was most likely
// meant: "On" or "1" for a trace switch (which only on, ON, on:kylso or
// ON:KYLSO switch on), "Off" or "0" for the flush switch (which only off or
// OFF switches to buffered writes), or a word it knows nothing of. Empty
// when the value is unset or does what it says.
std::string UnknownSwitchValue(const char* variable, bool onSwitch) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::string();
  if (onSwitch) {
    if (TraceSwitchOn(variable) || IsAnyOf(value, {"off", "0", "false", "no", "none"})) return std::string();
  } else if (std::strcmp(value, "off") == 0 || std::strcmp(value, "OFF") == 0 ||
             IsAnyOf(value, {"on", "1", "true", "yes"})) {
    return std::string();
  }
  return value;
}

void CheckTrace(DoctorContext&, DoctorReport& report) {
  // The switches as a service object created now in this environment reads
  // them; each application's process has its own environment.
  FILE* file = nullptr;
  LONG all = 0;
  char path[256] = {};
  SetLastError(ERROR_SUCCESS);
  InitTrace(file, all, path);
  const DWORD openError = GetLastError();
  const bool on = TraceSwitchOn("ZOR_OPOS_TRACE");
  const char* flush = std::getenv("ZOR_OPOS_FLUSH");
  const bool buffered = flush != nullptr && (std::strcmp(flush, "off") == 0 || std::strcmp(flush, "OFF") == 0);
  // Where the log is on this machine (on Linux a drive letter's file lies in
  // the drive folder).
  const std::string host = path[0] ? HostPathOf(path) : std::string();
  const std::string where = host.empty() || host == path ? std::string(path) : std::string(path) + " (the file " + host + ")";
  if (!on) {
    report.Ok(std::string("trace: off in this environment (ZOR_OPOS_TRACE=on writes the log to ") +
              (path[0] ? where : std::string("?")) + ")");
  } else if (file == nullptr) {
    // An open that succeeded on something other than a file leaves no error
    // of its own (or the note that it existed).
    const std::string why = openError == ERROR_SUCCESS || openError == ERROR_ALREADY_EXISTS
                                ? std::string("it is not a file on a disk")
                                : ErrorText(openError);
    // A missing folder is not made for the log: say which one to make (on
    // this machine, so on Linux the drive folder's one for a drive path).
    const std::string log = host.empty() ? std::string(path) : host;
    const size_t slash = log.find_last_of("\\/");
    const std::string remedy = openError == ERROR_PATH_NOT_FOUND && slash != std::string::npos && slash > 0
                                   ? "create the folder " + log.substr(0, slash)
                                   : "set ZOR_OPOS_LOG_FILE to a file this user may write";
    report.Fail(std::string("trace: on, but the log ") + (path[0] ? where : std::string("(path too long)")) +
                    " cannot be opened: " + why,
                remedy);
  } else {
    report.Ok(std::string("trace: on, detail lines ") + (all ? "on" : "off") + ", " +
              (buffered ? "buffered" : "every line written at once") + "; log " + where);
  }
  CloseTrace(file);
  const struct {
    const char* variable;
    bool onSwitch;  // switched on by on, ON, on:kylso, ON:KYLSO; else off/OFF against on
    const char* means;
  } switches[] = {
      {"ZOR_OPOS_TRACE", true, "on, ON, or a value containing on:kylso or ON:KYLSO writes the log; off or unset: none"},
      {"ZOR_OPOS_TRACE_ALL", true, "on, ON, or a value containing on:kylso or ON:KYLSO adds the detail lines"},
      {"ZOR_OPOS_FLUSH", false, "off or OFF buffers the writes; on, ON or unset writes every line at once"},
  };
  for (const auto& sw : switches) {
    const std::string value = UnknownSwitchValue(sw.variable, sw.onSwitch);
    if (value.empty()) continue;
    report.Fail(std::string("trace: ") + sw.variable + "=" + value + " is no value the service knows, so it counts as " +
                    (sw.onSwitch ? "off" : "on"),
                std::string("set ") + sw.variable + " as the service reads it: " + sw.means + " (case matters)");
  }
}

// {"ok": false, "lines": 9, "failures": 1, "checks": [{"status": "OK",
// "what": "...", "remedy": null}, ...]}
std::string JsonReport(const DoctorReport& report) {
  JsonArray checks;
  for (const DoctorLine& line : report.Entries()) {
    JsonObject item;
    item.Add("status", line.ok ? "OK" : "FAIL").Add("what", line.what);
    if (line.ok)
      item.AddNull("remedy");
    else
      item.Add("remedy", line.remedy);
    checks.AddRaw(item.Text());
  }
  return JsonObject()
      .Add("ok", report.Failures() == 0)
      .Add("lines", report.Lines())
      .Add("failures", report.Failures())
      .AddRaw("checks", checks.Text())
      .Text();
}

int Doctor(int argc, char** argv) {
  Arguments args;
  if (!args.Parse(*FindCommand("doctor"), argc, argv)) return kExitUsage;
  if (!args.Words().empty()) return UsageError("doctor", "unexpected argument '%s'", args.Words()[0]);
  DoctorReport report;
  RunDoctor(report);
  if (args.Has("--json"))
    std::printf("%s\n", JsonReport(report).c_str());
  else
    std::fputs(report.Text().c_str(), stdout);
  return report.Failures() == 0 ? kExitOk : kExitFault;
}

// These objects exist for their constructors, which add the checks before main runs. A new check
// needs an order constant and one more such object.
const DoctorCheckRegistration kProgId({kCheckProgId, CheckProgId});
const DoctorCheckRegistration kModules({kCheckModules, CheckModules});
const DoctorCheckRegistration kDevices({kCheckDevices, CheckDevices});
const DoctorCheckRegistration kDriver({kCheckDriver, CheckDriver});
const DoctorCheckRegistration kKey({kCheckKey, CheckKey});
const DoctorCheckRegistration kTrace({kCheckTrace, CheckTrace});

const CommandRegistration kDoctor({"doctor", "[--json]", "check everything the service object needs, with what to do",
                                   "One report, a line per check, each OK or FAIL with what to do:\n"
                                   "  on Linux first the registry file, which every later line reads;\n"
                                   "  the ProgID " KEYLOCK_PROGID " and the class it names;\n"
                                   "  the module in each registry view (file, width, ThreadingModel);\n"
                                   "  the OPOS device entries of each view, as an application of that\n"
                                   "  width finds them (one naming the ProgID exactly where the module is);\n"
                                   "  the port driver: on Windows its service KeylockGpd and, when the\n"
                                   "  device does not open, each driver service whose image names it (a\n"
                                   "  stopped one is the one to start); on Linux the virtual key file;\n"
                                   "  whether " GPD_DEVICE_NAME " opens;\n"
                                   "  one reading of the key;\n"
                                   "  the trace settings of this environment and where the log goes.\n"
                                   "--json prints one object instead: {\"ok\": true, \"lines\": 9, \"failures\":\n"
                                   "0, \"checks\": [{\"status\": \"OK\", \"what\": \"...\", \"remedy\": null}, ...]}\n"
                                   "(remedy is what to do on a FAIL line).\n\n"
                                   "Exit status: 0 every line OK; 1 a line FAILs; 2 usage error.\n",
                                   Doctor, "--json"});

}  // namespace

DoctorCheckRegistration::DoctorCheckRegistration(const DoctorCheck& check) { Checks().push_back(check); }

void RunDoctor(DoctorReport& report) {
  DoctorContext context;
  std::vector<DoctorCheck> checks = Checks();
  std::stable_sort(checks.begin(), checks.end(),
                   [](const DoctorCheck& a, const DoctorCheck& b) { return a.order < b.order; });
  for (const DoctorCheck& check : checks) check.run(context, report);
}

DoctorContext::DoctorContext() : views(RegistryViews()) {
  for (const RegistryView& view : views) {
    std::vector<DeviceEntry> entries;
    const LSTATUS rc = ReadDeviceEntries(view, &entries);
    if (rc != ERROR_SUCCESS) devicesError = rc;
    for (const DeviceEntry& e : entries)
      (lstrcmpiA(e.progId.c_str(), KEYLOCK_PROGID) == 0 ? devices : others).push_back({view, e});
  }
  driver = CreateFileA(GPD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
  if (driver == INVALID_HANDLE_VALUE) driverError = GetLastError();
}

DoctorContext::~DoctorContext() {
  if (driver != INVALID_HANDLE_VALUE) CloseHandle(driver);
}

void DoctorReport::Ok(const std::string& what) { m_Lines.push_back({true, what, ""}); }

void DoctorReport::Fail(const std::string& what, const std::string& remedy) {
  m_Lines.push_back({false, what, remedy});
  ++m_Failures;
}

std::string DoctorReport::Text() const {
  std::string text;
  for (const DoctorLine& line : m_Lines) {
    text += (line.ok ? "OK    " : "FAIL  ") + line.what + "\n";
    if (!line.ok) text += "      to do: " + line.remedy + "\n";
  }
  if (m_Failures == 0)
    text += "keylock doctor: all " + std::to_string(Lines()) + " lines OK\n";
  else
    text += "keylock doctor: " + std::to_string(m_Failures) + " of " + std::to_string(Lines()) + " lines FAIL\n";
  return text;
}
