// keylock demo / keylock watch: a small control object of our own opens the
// service object, enables it and prints every status update as it arrives.
// The demo turns the virtual key through a short tour itself; watch leaves
// the turning to the user (keylock turn ... in another shell).
//
// Threads: everything here runs on the main thread, which opened the service
// and so owns its event window; updates arrive while it dispatches messages.
// Only the stop flag is written elsewhere (by the signal handler).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <winioctl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "ControlCallbacks.h"
#include "DeviceEntries.h"
#include "DispatchCalls.h"
#include "ErrorText.h"
#include "HostFiles.h"
#include "Json.h"
#include "PortDriver.h"
#include "RegistryViews.h"
#include "hardware/KeylockHardware.h"
#include "hardware/PortIo.h"
#include "opos/Opos.h"
#include "service/Keylock.h"

namespace {

constexpr int kExitMissed = kExitFault;
constexpr int kExitNoService = 3;
constexpr DWORD kUpdateBoundMs = 3000;  // a turn must be reported within this

std::atomic<int> g_StopRequested{0};

extern "C" void OnStopSignal(int) { g_StopRequested = 1; }

// Reads and drops standard input; its end asks the main loop to stop.
DWORD WINAPI ReadUntilEof(LPVOID) {
  while (std::fgetc(stdin) != EOF) {
  }
  g_StopRequested = 1;
  return 0;
}

std::string Stamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[64];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u [thread %lu] ", static_cast<unsigned>(t.wHour),
                static_cast<unsigned>(t.wMinute), static_cast<unsigned>(t.wSecond),
                static_cast<unsigned>(t.wMilliseconds), static_cast<unsigned long>(GetCurrentThreadId()));
  return text;
}

void PrintStamp() { std::fputs(Stamp().c_str(), stdout); }

// The local time as ISO 8601 with milliseconds: 2027-01-03T14:05:09.042.
std::string IsoTime() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", static_cast<unsigned>(t.wYear),
                static_cast<unsigned>(t.wMonth), static_cast<unsigned>(t.wDay), static_cast<unsigned>(t.wHour),
                static_cast<unsigned>(t.wMinute), static_cast<unsigned>(t.wSecond),
                static_cast<unsigned>(t.wMilliseconds));
  return text;
}

BSTR MakeBstr(const char* text) {
  OLECHAR wide[256] = {};
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 256);
  return SysAllocString(wide);
}

// The control object's callback interface: SOStatusUpdate and SODirectIO.
// It lives on the main thread's stack for the whole run.
class DemoControl : public ControlCallbacks {
 public:
  static constexpr DISPID kDirectIO = 1;
  static constexpr DISPID kStatusUpdate = 2;

  std::vector<LONG> m_Updates;
  // watch --json: each update as one JSON object on its own line.
  bool m_Json = false;

  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (count != 1 || names == NULL || ids == NULL) return E_INVALIDARG;
    // A name too long for the buffer fails the conversion, which may leave it
    // unterminated: end it, so the comparisons below stay inside it.
    char name[64] = {};
    if (WideCharToMultiByte(CP_ACP, 0, names[0], -1, name, sizeof(name), NULL, NULL) == 0) name[0] = '\0';
    name[sizeof(name) - 1] = '\0';
    if (std::strcmp(name, "SODirectIO") == 0) {
      ids[0] = kDirectIO;
      return S_OK;
    }
    if (std::strcmp(name, "SOStatusUpdate") == 0) {
      ids[0] = kStatusUpdate;
      return S_OK;
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == kStatusUpdate && params != NULL && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4) {
      const LONG data = params->rgvarg[0].lVal;
      // No exception may cross back into the caller of Invoke.
      try {
        m_Updates.push_back(data);
      } catch (...) {
        return E_OUTOFMEMORY;
      }
      if (m_Json) {
        std::printf("%s\n", JsonObject()
                                .Add("event", static_cast<long long>(m_Updates.size()))
                                .Add("time", IsoTime())
                                .Add("position", PositionName(data))
                                .Add("value", static_cast<int>(data))
                                .Text()
                                .c_str());
      } else {
        PrintStamp();
        std::printf("status update: position: %s\n", PositionName(data));
      }
      std::fflush(stdout);
      return S_OK;
    }
    if (id == kDirectIO && params != NULL && params->cArgs == 3 && params->rgvarg[2].vt == VT_I4) {
      PrintStamp();
      std::printf("SODirectIO(%d)\n", static_cast<int>(params->rgvarg[2].lVal));
      std::fflush(stdout);
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }
};

// Creates the service object through COM by its ProgID, as a control
// object does (the module must be registered: keylock register), and returns
// its IDispatch, holding one reference that the caller releases.
IDispatch* CreateServiceObject() {
  OLECHAR progId[64] = {};
  MultiByteToWideChar(CP_ACP, 0, KEYLOCK_PROGID, -1, progId, 64);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(progId, &clsid);
  if (FAILED(hr)) {
    std::fprintf(stderr, "keylock: %s is not registered: %s\nkeylock: run 'keylock register' first\n",
                 KEYLOCK_PROGID, HResultText(hr).c_str());
    return NULL;
  }
  IDispatch* pDispatch = NULL;
  hr = CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&pDispatch));
  if (FAILED(hr)) {
    std::fprintf(stderr, "keylock: cannot create %s: %s\nkeylock: run 'keylock doctor' to see what is missing\n",
                 KEYLOCK_PROGID, HResultText(hr).c_str());
    return NULL;
  }
  return pDispatch;
}

// Dispatches messages until Done() holds, the deadline passes or a stop is
// requested; returns whether Done() held.
template <class Pred>
bool PumpUntil(Pred Done, ULONGLONG deadline) {
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (Done()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline || g_StopRequested.load() != 0) return false;
    const ULONGLONG left = deadline - now;
    MsgWaitForMultipleObjects(0, NULL, FALSE, static_cast<DWORD>(left < 50 ? left : 50), QS_ALLINPUT);
  }
}

bool TurnKey(BYTE value) {
  HANDLE device = CreateFileA(GPD_DEVICE_NAME, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
  if (device == INVALID_HANDLE_VALUE) return false;
  const bool ok = WriteKeyRegister(device, value) != FALSE;
  CloseHandle(device);
  return ok;
}

// The service object reads the key through the port driver; without it no
// turn is ever reported. Says so (and why) before the service is opened.
bool DriverReachable(const char* who) {
  HANDLE device = OpenPortDriver(who, GENERIC_READ | GENERIC_WRITE);
  if (device == INVALID_HANDLE_VALUE) return false;
  CloseHandle(device);
  return true;
}

struct Session {
  IDispatch* pService = NULL;
  DemoControl control;
  bool open = false;
  std::string device = "Keylock";  // the device entry OpenService names
  FILE* info = stdout;             // where the lines about the session go
};

// Creates, opens and enables the service object; prints why not on failure.
bool Start(Session& s, const char* who) {
  s.pService = CreateServiceObject();
  if (s.pService == NULL) {
    std::fprintf(stderr, "keylock %s: cannot create the service object\n", who);
    return false;
  }
  BSTR deviceClass = MakeBstr("Keylock");
  BSTR deviceName = MakeBstr(s.device.c_str());
  HRESULT hr = E_FAIL;
  const LONG rc =
      CallLong(s.pService, L"OpenService", {TextArg(deviceClass), TextArg(deviceName), DispatchArg(&s.control)}, &hr);
  SysFreeString(deviceClass);
  SysFreeString(deviceName);
  if (FAILED(hr)) {
    std::fprintf(stderr, "keylock %s: OpenService cannot be called: %s\n", who, HResultText(hr).c_str());
    return false;
  }
  if (rc != OPOS_SUCCESS) {
    std::fprintf(stderr, "keylock %s: OpenService answered OPOS result code %d\nkeylock %s: run 'keylock doctor' to see "
                 "what is missing\n", who, static_cast<int>(rc), who);
    return false;
  }
  s.open = true;
  CallLong(s.pService, L"SetPropertyNumber", {LongArg(PIDX_DeviceEnabled), LongArg(1)});
  const LONG value = CallLong(s.pService, L"GetPropertyNumber", {LongArg(PIDX_DeviceEnabled)}, &hr);
  const LONG enabled = hr == S_OK ? value : 0;
  std::fprintf(s.info, "%s", Stamp().c_str());
  std::fprintf(s.info, "service open, device %s\n", enabled == 1 ? "enabled" : "NOT enabled");
  std::fflush(s.info);
  return enabled == 1;
}

void Stop(Session& s) {
  if (s.pService == NULL) return;
  if (s.open) {
    const ULONGLONG before = GetTickCount64();
    CallLong(s.pService, L"Close", {});
    std::fprintf(s.info, "%sservice closed in %llu ms\n", Stamp().c_str(),
                 static_cast<unsigned long long>(GetTickCount64() - before));
  }
  s.pService->Release();
  s.pService = NULL;
}

int Demo(int argc, char** argv) {
  Arguments args;
  if (!args.Parse(*FindCommand("demo"), argc, argv)) return kExitUsage;
  if (!args.Words().empty()) return UsageError("demo", "unexpected argument '%s'", args.Words()[0]);
  if (!DriverReachable("demo")) return kExitNoService;
  // Start from normal, so each step of the tour is a change.
  if (!TurnKey(KEYLOCK_KEY_NORMAL)) {
    std::fprintf(stderr, "keylock demo: the port driver refused to turn the key: %s\n",
                 ErrorText(GetLastError()).c_str());
    return kExitNoService;
  }
  CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
  Session s;
  int rc = 0;
  if (!Start(s, "demo")) {
    rc = kExitNoService;
  } else {
    struct Step {
      BYTE raw;
      LONG position;
    };
    const Step tour[] = {
        {KEYLOCK_KEY_LOCK, LOCK_KP_LOCK}, {KEYLOCK_KEY_NORMAL, LOCK_KP_NORM}, {KEYLOCK_KEY_SUPERVISOR, LOCK_KP_SUPR}};
    // Let the poller take its baseline before the first turn.
    PumpUntil([] { return false; }, GetTickCount64() + 1000);
    for (const Step& step : tour) {
      const size_t before = s.control.m_Updates.size();
      PrintStamp();
      std::printf("turning the key to %s\n", PositionName(step.position));
      std::fflush(stdout);
      TurnKey(step.raw);
      const bool arrived = PumpUntil([&] { return s.control.m_Updates.size() > before; },
                                     GetTickCount64() + kUpdateBoundMs);
      if (!arrived || s.control.m_Updates[before] != step.position) {
        std::fprintf(stderr, "keylock demo: no update to %s within %lu ms\n", PositionName(step.position),
                     static_cast<unsigned long>(kUpdateBoundMs));
        rc = kExitMissed;
        break;
      }
      PumpUntil([] { return false; }, GetTickCount64() + 1000);
    }
  }
  Stop(s);
  TurnKey(KEYLOCK_KEY_NORMAL);
  CoUninitialize();
  return rc;
}

// The poll period the service uses for a device entry, read as it reads it,
// in words: "500 ms (the default)".
std::string PollPeriodOf(const std::string& device) {
  std::vector<DeviceEntry> entries;
  ReadDeviceEntries(OwnView(), &entries);
  for (const DeviceEntry& e : entries) {
    if (lstrcmpiA(e.name.c_str(), device.c_str()) != 0) continue;
    std::string problem;
    const std::string used = std::to_string(PollIntervalUsed(e, &problem)) + " ms";
    return used + (e.poll == DeviceEntry::Poll::Number && problem.empty() ? " (PollInterval)" : " (the default)");
  }
  return "none: there is no such device entry";
}

int Watch(int argc, char** argv) {
  Arguments args;
  if (!args.Parse(*FindCommand("watch"), argc, argv)) return kExitUsage;
  if (!args.Words().empty()) return UsageError("watch", "unexpected argument '%s'", args.Words()[0]);
  long long seconds = -1;
  if (const char* text = args.Value("--seconds")) {
    char* end = nullptr;
    errno = 0;
    seconds = std::strtoll(text, &end, 10);
    // Out of range is refused rather than taken as the largest count.
    if (errno != 0 || end == text || *end != '\0' || seconds < 0)
      return UsageError("watch", "'%s' is not a number of seconds", text);
  }
  const bool untilEof = args.Has("--until-eof");
  Session s;
  s.info = stderr;
  s.control.m_Json = args.Has("--json");
  if (const char* device = args.Value("--device")) {
    if (*device == '\0') return UsageError("watch", "--device needs a device entry's name");
    s.device = device;
  }
  if (!DriverReachable("watch")) return kExitNoService;
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  if (untilEof) {
    // A reader thread of its own; end of input asks the main loop to stop.
    HANDLE reader = CreateThread(NULL, 0, ReadUntilEof, NULL, 0, NULL);
    if (reader != NULL) CloseHandle(reader);
  }
  CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
  int rc = 0;
  if (!Start(s, "watch")) {
    rc = kExitNoService;
  } else {
    // The banner: what this service uses, so two shells can be compared.
    const LONG position = CallLong(s.pService, L"GetPropertyNumber", {LongArg(PIDXLock_KeyPosition)});
    std::fprintf(stderr, "keylock watch: device %s, polled every %s\n", s.device.c_str(), PollPeriodOf(s.device).c_str());
    PrintHostFiles(stderr, "keylock watch: ");
    std::fprintf(stderr, "keylock watch: starting position: %s\n", PositionName(position));
    std::fprintf(stderr, "keylock watch: watching; turn the key with 'keylock turn lock|normal|supervisor'%s\n",
                 seconds >= 0 ? "" : ", Ctrl-C to stop");
    std::fflush(stderr);
    // A count too large to add to the tick count in milliseconds watches
    // until stopped, rather than wrapping to a deadline already past.
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG limit = (~0ULL - now) / 1000ULL;
    const ULONGLONG deadline = seconds >= 0 && static_cast<ULONGLONG>(seconds) < limit
                                   ? now + static_cast<ULONGLONG>(seconds) * 1000ULL
                                   : ~0ULL;
    PumpUntil([] { return false; }, deadline);
  }
  Stop(s);
  CoUninitialize();
  return rc;
}

const CommandRegistration kDemo({"demo", "", "turn the virtual key through a short tour and print each update",
                                 "A small control object of this program creates the service object by its\n"
                                 "ProgID (the module must be registered: keylock register), opens and\n"
                                 "enables it, turns the key to lock, normal and supervisor through the port\n"
                                 "driver and prints each status update as 'status update: position: lock'.\n\n"
                                 "Exit status: 0 every turn was reported; 1 a turn was not reported in\n"
                                 "time; 2 usage error; 3 the port driver or the service object cannot be\n"
                                 "used.\n",
                                 Demo, ""});
const CommandRegistration kWatch({"watch", "[--device NAME] [--seconds N] [--until-eof] [--json]",
                                  "print each key position update until stopped",
                                  "Opens the service object as 'keylock demo' does and prints every status\n"
                                  "update, for turns made with 'keylock turn' from another shell (or the\n"
                                  "real key), until Ctrl-C, N seconds, or with --until-eof the end of\n"
                                  "standard input. --device opens the device entry NAME (default Keylock).\n"
                                  "Before the first update it writes to standard error the device, its poll\n"
                                  "period, the key switch file and registry file in use (Linux) and the\n"
                                  "starting position; every line but the updates goes to standard error.\n"
                                  "--json prints each update as one object on a line of its own:\n"
                                  "{\"event\": 1, \"time\": \"2027-01-03T14:05:09.042\", \"position\": \"lock\",\n"
                                  "\"value\": 1} (event counts the updates from 1; time is local; value is\n"
                                  "the position's number, LOCK_KP_LOCK 1, LOCK_KP_NORM 2, LOCK_KP_SUPR 3).\n\n"
                                  "Exit status: 0 stopped; 2 usage error; 3 the port driver or the service\n"
                                  "object cannot be used.\n",
                                  Watch, "--device= --seconds= --until-eof --json"});

}  // namespace
