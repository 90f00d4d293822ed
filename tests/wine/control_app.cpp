// control_app: a retail application that reaches the keylock service object
// only through the public OPOS Keylock control object ("OPOS.Keylock"), as
// applications on real terminals do: it creates the control object, sinks
// its events through the connection point, writes a device entry that leads
// to the service object, opens it, enables it and checks what the
// application sees: KeyPosition at once, one StatusUpdateEvent per turn on
// its own thread, FreezeEvents holding them back, the power states while the
// port driver's service is stopped and started again, the statistics of the
// level the entry asks for, Close.
//
//   control_app [--installed] DEVICE SO_PROGID SERVICE POWER LEVEL
//   control_app --installed --hold READY DONE DEVICE SO_PROGID SERVICE POWER LEVEL
//
// DEVICE     the device entry to write (and remove at the end); with
//            --installed, the entry an installation wrote, which must name
//            SO_PROGID and have POWER and LEVEL already, and stays
// SO_PROGID  the service object's ProgID, the entry's default value
// SERVICE    the port driver's kernel service, stopped and started meanwhile
// POWER      none, standard or advanced: the entry's PowerReporting
// LEVEL      1.4 or 1.16: the entry's UposVersion
// --hold     the application that holds the device open while the product
//            is removed: once it is open and enabled (and online, with power
//            reporting), the file READY is made; then it waits for the file
//            DONE and checks what it saw meanwhile: the power state offline
//            (the removal took the port driver), each once, then Close
//
// Windows only (MinGW); the Wine lane runs it with the control object and
// the module registered and the driver running. Exit status 0 when every
// check passed. Every wait is bounded.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <ocidl.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "keylock_test.h"
#include "client_checks.h"

using keylock_test::GpdDevice;
using keylock_test::Narrow;
using keylock_test::PumpUntil;
using keylock_test::TakeBstr;
using keylock_test::Wide;
using namespace client_checks;  // Check, its counts, the key positions

namespace {

// The control object's events dispinterface and the DISPIDs of its events.
const IID DIID_OPOSKeylockEvents = {0xCCB90093, 0xB81E, 0x11D2, {0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19}};
struct EventName {
  const char* name;
  DISPID id;
};
constexpr EventName kEvents[] = {{"DataEvent", 1},           {"DirectIOEvent", 2}, {"ErrorEvent", 3},
                                 {"OutputCompleteEvent", 4}, {"StatusUpdateEvent", 5}};
constexpr DISPID DISPID_STATUSUPDATEEVENT = 5;

// The application's event sink. The control object asks it for an event's
// name first, then invokes the DISPID it got. Invariant: the records are
// guarded by m_Lock (the events are expected on the application's thread,
// and the test checks that they are).
class EventSink : public IDispatch {
 public:
  struct Status {
    LONG data;
    DWORD thread;
  };

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, DIID_OPOSKeylockEvents)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the application's stack for the whole run.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    const std::string name = Narrow(names[0]);
    for (const EventName& e : kEvents)
      if (_stricmp(name.c_str(), e.name) == 0) {
        ids[0] = e.id;
        for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
      }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != DISPID_STATUSUPDATEEVENT) return S_OK;
    LONG data = -999;
    if (p != nullptr && p->cArgs == 1) {
      VARIANT v;
      VariantInit(&v);
      // The Data argument, by value or by reference.
      if (SUCCEEDED(VariantChangeType(&v, &p->rgvarg[0], 0, VT_I4))) data = v.lVal;
      VariantClear(&v);
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Status.push_back({data, GetCurrentThreadId()});
    return S_OK;
  }

  std::vector<Status> StatusLog() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Status;
  }
  size_t Count() { return StatusLog().size(); }

 private:
  std::mutex m_Lock;
  std::vector<Status> m_Status;
};

// The control object as a late-binding application sees it.
class Control {
 public:
  explicit Control(IDispatch* co) : m_co(co) {}

  // A method call; its result as a long (0 for none), or kFailed when the
  // call itself failed. A by-reference string argument, when given, is
  // passed in and read back.
  static constexpr LONG kFailed = LONG(0x80000000);
  LONG Call(const char* name, std::initializer_list<VARIANT> args, std::string* byRefText = nullptr) {
    std::vector<VARIANT> vargs(args.size());
    size_t i = args.size();
    for (const VARIANT& a : args) vargs[--i] = a;  // last argument first
    BSTR text = nullptr;
    VARIANT refArg;
    if (byRefText != nullptr) {
      text = SysAllocString(Wide(byRefText->c_str()).c_str());
      VariantInit(&refArg);
      refArg.vt = VT_BSTR | VT_BYREF;
      refArg.pbstrVal = &text;
      vargs.insert(vargs.begin(), refArg);
    }
    VARIANT result;
    const HRESULT hr = Invoke(name, DISPATCH_METHOD, vargs, nullptr, &result);
    for (VARIANT& v : vargs)
      if (v.vt == VT_BSTR) SysFreeString(v.bstrVal);
    if (byRefText != nullptr) *byRefText = TakeBstr(text);
    if (FAILED(hr)) return kFailed;
    return ToLong(result);
  }
  LONG Get(const char* name) {
    VARIANT result;
    if (FAILED(Invoke(name, DISPATCH_PROPERTYGET, {}, nullptr, &result))) return kFailed;
    return ToLong(result);
  }
  std::string GetText(const char* name) {
    VARIANT result;
    if (FAILED(Invoke(name, DISPATCH_PROPERTYGET, {}, nullptr, &result))) return "<failed>";
    if (result.vt != VT_BSTR) {
      VariantClear(&result);
      return "<not a string>";
    }
    return TakeBstr(result.bstrVal);
  }
  bool Put(const char* name, VARIANT value) {
    std::vector<VARIANT> vargs{value};
    DISPID named = DISPID_PROPERTYPUT;
    VARIANT result;
    return SUCCEEDED(Invoke(name, DISPATCH_PROPERTYPUT, vargs, &named, &result));
  }

 private:
  HRESULT Invoke(const char* name, WORD flags, std::vector<VARIANT> vargs, DISPID* named, VARIANT* result) {
    VariantInit(result);
    OleString wide = Wide(name);
    LPOLESTR names[1] = {&wide[0]};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = m_co->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) {
      Check(false, "GetIDsOfNames(%s): 0x%08lX", name, static_cast<unsigned long>(hr));
      return hr;
    }
    DISPPARAMS params{vargs.empty() ? nullptr : vargs.data(), named, UINT(vargs.size()), named ? 1u : 0u};
    EXCEPINFO excep{};
    UINT argErr = 0;
    hr = m_co->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &excep, &argErr);
    if (FAILED(hr)) Check(false, "Invoke(%s): 0x%08lX", name, static_cast<unsigned long>(hr));
    return hr;
  }
  static LONG ToLong(VARIANT& v) {
    LONG value = 0;
    if (v.vt == VT_BOOL)
      value = v.boolVal != VARIANT_FALSE ? 1 : 0;
    else if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4)))
      value = v.lVal;
    VariantClear(&v);
    return value;
  }
  using OleString = std::basic_string<OLECHAR>;
  IDispatch* m_co;
};

VARIANT Long(LONG v) {
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_I4;
  a.lVal = v;
  return a;
}
VARIANT Bool(bool v) {
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_BOOL;
  a.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return a;
}
VARIANT Text(const char* v) {
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(Wide(v).c_str());
  return a;
}

// The power states an application can be sent.
constexpr LONG PS_ONLINE = 2001;
constexpr LONG PS_OFF = 2002;
constexpr LONG PS_OFF_OFFLINE = 2004;

// The device entry's poll period: short, so the run is quick.
constexpr DWORD kPollMs = 100;
// Long enough for several poll periods and the delivery path behind them.
constexpr DWORD kQuietMs = 1200;
// Bound for anything that must happen within a few poll periods.
constexpr DWORD kBoundMs = 8000;

std::string Numbers(const std::vector<EventSink::Status>& log, size_t from) {
  std::string s;
  for (size_t i = from; i < log.size(); ++i) s += (s.empty() ? "" : ",") + std::to_string(log[i].data);
  return s.empty() ? "none" : s;
}

bool SetKey(const Key& key) {
  GpdDevice device;
  return device.Present() && device.SetKey(key.value);
}

// Turns the key and expects exactly one StatusUpdateEvent with its position.
void TurnAndExpect(EventSink& sink, const Key& key, const char* when) {
  const size_t before = sink.Count();
  if (!Check(SetKey(key), "%s: turn the key to %s through the port driver", when, key.name)) return;
  PumpUntil([&] { return sink.Count() > before; }, kBoundMs);
  PumpUntil([&] { return sink.Count() > before + 1; }, 3 * kPollMs);  // a second one would show here
  const std::vector<EventSink::Status> log = sink.StatusLog();
  Check(log.size() == before + 1 && log.back().data == key.position, "%s: turn to %s gives one StatusUpdateEvent %ld (got %s)",
        when, key.name, static_cast<long>(key.position), Numbers(log, before).c_str());
}

// The device entry the control object looks up, in this program's registry
// view: written here and removed at the end, or one that is installed, only
// read.
class DeviceEntry {
 public:
  DeviceEntry(const std::string& device, const char* progid, DWORD power, const char* level, bool installed)
      : m_Path(std::string("SOFTWARE\\OLEforRetail\\ServiceOPOS\\Keylock\\") + device), m_Installed(installed) {
    HKEY key = nullptr;
    if (installed) {
      char value[256] = {};
      LONG size = sizeof value - 1;
      m_Made = RegQueryValueA(HKEY_LOCAL_MACHINE, m_Path.c_str(), value, &size) == ERROR_SUCCESS &&
               std::strcmp(value, progid) == 0;
      return;
    }
    m_Made = RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
             ERROR_SUCCESS;
    if (!m_Made) return;
    const DWORD poll = kPollMs;
    m_Made = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progid),
                            DWORD(std::strlen(progid) + 1)) == ERROR_SUCCESS &&
             RegSetValueExA(key, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&poll), sizeof(poll)) ==
                 ERROR_SUCCESS &&
             RegSetValueExA(key, "PowerReporting", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&power),
                            sizeof(power)) == ERROR_SUCCESS &&
             RegSetValueExA(key, "UposVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(level),
                            DWORD(std::strlen(level) + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  // With what the service kept below it (its statistics); an installed
  // entry stays.
  ~DeviceEntry() {
    if (!m_Installed) RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_Path.c_str());
  }
  bool Made() const { return m_Made; }

 private:
  std::string m_Path;
  bool m_Installed;
  bool m_Made = false;
};

// The port driver's kernel service, stopped and started through the
// service control manager as `sc stop` / `sc start` do.
class DriverService {
 public:
  explicit DriverService(const char* name) {
    m_Scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (m_Scm) m_Service = OpenServiceA(m_Scm, name, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  }
  ~DriverService() {
    if (m_Service) {
      Start();  // whatever happened, the driver runs again afterwards
      CloseServiceHandle(m_Service);
    }
    if (m_Scm) CloseServiceHandle(m_Scm);
  }
  bool Opened() const { return m_Service != nullptr; }
  bool Stop() {
    SERVICE_STATUS status{};
    if (!ControlService(m_Service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
      return false;
    return WaitFor(SERVICE_STOPPED);
  }
  bool Start() {
    if (!StartServiceA(m_Service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) return false;
    return WaitFor(SERVICE_RUNNING);
  }

 private:
  bool WaitFor(DWORD state) {
    for (int i = 0; i < 100; ++i) {
      SERVICE_STATUS status{};
      if (QueryServiceStatus(m_Service, &status) && status.dwCurrentState == state) return true;
      Sleep(100);
    }
    return false;
  }
  SC_HANDLE m_Scm = nullptr;
  SC_HANDLE m_Service = nullptr;
};

struct Options {
  std::string device;
  std::string progid;
  std::string service;
  DWORD power;  // 0 none, 1 standard, 2 advanced
  bool level116;
  bool installed = false;  // the entry is there already
  std::string holdReady, holdDone;  // --hold: the files READY and DONE
};

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// --hold: the device stays open, enabled, while someone else acts (removes
// the product); then what the application saw of it.
void HoldThrough(const Options& o, Control& co, EventSink& sink) {
  const size_t before = sink.Count();
  HANDLE ready = CreateFileA(o.holdReady.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!Check(ready != INVALID_HANDLE_VALUE, "the file %s is made", o.holdReady.c_str())) return;
  CloseHandle(ready);
  // The removal takes a few seconds; its bound is the lane's.
  PumpUntil([&] { return FileExists(o.holdDone); }, 240000);
  Check(FileExists(o.holdDone), "%s appeared", o.holdDone.c_str());
  PumpUntil([] { return false; }, kQuietMs);
  if (o.power != 0) {
    const LONG off = o.power == 2 ? PS_OFF : PS_OFF_OFFLINE;
    Check(Numbers(sink.StatusLog(), before) == std::to_string(off),
          "while the product was removed: StatusUpdateEvent %ld once, the port driver gone (got %s)",
          static_cast<long>(off), Numbers(sink.StatusLog(), before).c_str());
    Check(co.Get("PowerState") == off, "PowerState reads %ld", static_cast<long>(off));
  }
  Check(co.Call("Close", {}) == 0, "Close gives 0 after the removal");
}

void RunApplication(const Options& o) {
  DeviceEntry entry(o.device, o.progid.c_str(), o.power, o.level116 ? "1.16" : "1.4", o.installed);
  if (!Check(entry.Made(), o.installed ? "device entry %s installed, naming the service object" : "device entry %s written",
             o.device.c_str()))
    return;
  if (!Check(SetKey(kNormal), "the port driver answers (key at normal)")) return;

  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(Wide("OPOS.Keylock").c_str(), &clsid);
  if (!Check(SUCCEEDED(hr), "CLSIDFromProgID(OPOS.Keylock): 0x%08lX", static_cast<unsigned long>(hr))) return;
  IDispatch* raw = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&raw));
  if (!Check(SUCCEEDED(hr) && raw, "CoCreateInstance(OPOS.Keylock): 0x%08lX", static_cast<unsigned long>(hr))) return;

  EventSink sink;
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  hr = raw->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID_OPOSKeylockEvents, &point);
  if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);
  if (Check(SUCCEEDED(hr), "the event sink is connected: 0x%08lX", static_cast<unsigned long>(hr))) {
    Control co(raw);
    const DWORD appThread = GetCurrentThreadId();

    const LONG opened = co.Call("Open", {Text(o.device.c_str())});
    if (!Check(opened == 0, "Open(%s) gives 0 (got %ld, OpenResult %ld)", o.device.c_str(), static_cast<long>(opened),
               static_cast<long>(co.Get("OpenResult")))) {
      point->Unadvise(cookie);
      point->Release();
      container->Release();
      raw->Release();
      return;
    }
    const LONG version = co.Get("ServiceObjectVersion");
    Check(version / 1000 == (o.level116 ? 1016 : 1004), "ServiceObjectVersion %ld is of release %s",
          static_cast<long>(version), o.level116 ? "1.16" : "1.4");
    Check(co.Get("CapPowerReporting") == LONG(o.power), "CapPowerReporting reads %lu",
          static_cast<unsigned long>(o.power));
    Check(co.Get("PowerState") == 2000, "PowerState reads 2000 while disabled");

    if (o.power == 0) {
      Check(co.Put("PowerNotify", Long(1)) && co.Get("ResultCode") == 106,
            "PowerNotify cannot be set without power reporting (106)");
    } else {
      Check(co.Put("PowerNotify", Long(1)) && co.Get("ResultCode") == 0 && co.Get("PowerNotify") == 1,
            "PowerNotify 1 is accepted while disabled");
    }

    Check(co.Put("DeviceEnabled", Bool(true)) && co.Get("DeviceEnabled") == 1, "DeviceEnabled reads TRUE");
    Check(co.Get("KeyPosition") == kNormal.position, "KeyPosition reads normal at once");
    if (o.power != 0) {
      PumpUntil([&] { return sink.Count() >= 1; }, kBoundMs);
      PumpUntil([&] { return sink.Count() > 1; }, kQuietMs);
      Check(Numbers(sink.StatusLog(), 0) == "2001", "enabling sends StatusUpdateEvent 2001 (got %s)",
            Numbers(sink.StatusLog(), 0).c_str());
      Check(co.Get("PowerState") == PS_ONLINE, "PowerState reads 2001");
    }

    if (!o.holdReady.empty()) {
      HoldThrough(o, co, sink);
      point->Unadvise(cookie);
      point->Release();
      container->Release();
      raw->Release();
      return;
    }

    const size_t turnsFrom = sink.Count();
    TurnAndExpect(sink, kLock, "before the driver stops");
    TurnAndExpect(sink, kNormal, "before the driver stops");
    TurnAndExpect(sink, kSupervisor, "before the driver stops");

    // FreezeEvents holds the updates back; they arrive in order once it opens.
    {
      const size_t before = sink.Count();
      Check(co.Put("FreezeEvents", Bool(true)) && co.Get("FreezeEvents") == 1, "FreezeEvents reads TRUE");
      SetKey(kLock);
      PumpUntil([&] { return co.Get("KeyPosition") == kLock.position; }, kBoundMs);
      SetKey(kNormal);
      PumpUntil([&] { return co.Get("KeyPosition") == kNormal.position; }, kBoundMs);
      PumpUntil([] { return false; }, kQuietMs);
      Check(sink.Count() == before, "FreezeEvents TRUE: nothing delivered (got %s)",
            Numbers(sink.StatusLog(), before).c_str());
      co.Put("FreezeEvents", Bool(false));
      PumpUntil([&] { return sink.Count() >= before + 2; }, kBoundMs);
      PumpUntil([&] { return sink.Count() > before + 2; }, kQuietMs);
      Check(Numbers(sink.StatusLog(), before) == "1,2", "FreezeEvents FALSE: the held updates 1,2 arrive in order (got %s)",
            Numbers(sink.StatusLog(), before).c_str());
    }

    // The driver's service stopped while the application holds the device,
    // then started again. The key stands at lock when it stops; the driver
    // starts with it at normal, a change made while the switch could not be
    // read, which is reported once the driver is back.
    DriverService driver(o.service.c_str());
    TurnAndExpect(sink, kLock, "before the driver stops");
    if (Check(driver.Opened(), "the driver's service %s is reachable through the service manager",
              o.service.c_str())) {
      const size_t before = sink.Count();
      const LONG off = o.power == 2 ? PS_OFF : PS_OFF_OFFLINE;
      if (Check(driver.Stop(), "%s stopped", o.service.c_str())) {
        if (o.power != 0) {
          PumpUntil([&] { return sink.Count() > before; }, kBoundMs);
          PumpUntil([&] { return sink.Count() > before + 1; }, kQuietMs);
          Check(Numbers(sink.StatusLog(), before) == std::to_string(off),
                "driver stopped: StatusUpdateEvent %ld once (got %s)", static_cast<long>(off),
                Numbers(sink.StatusLog(), before).c_str());
          Check(co.Get("PowerState") == off, "PowerState reads %ld", static_cast<long>(off));
        } else {
          PumpUntil([] { return false; }, kQuietMs);
          Check(sink.Count() == before, "driver stopped, no power reporting: no event (got %s)",
                Numbers(sink.StatusLog(), before).c_str());
        }
      }
      const size_t restart = sink.Count();
      if (Check(driver.Start(), "%s started again", o.service.c_str())) {
        const std::string expected = o.power != 0 ? "2001,2" : "2";
        const size_t count = o.power != 0 ? 2 : 1;
        PumpUntil([&] { return sink.Count() >= restart + count; }, kBoundMs);
        PumpUntil([&] { return sink.Count() > restart + count; }, kQuietMs);
        Check(Numbers(sink.StatusLog(), restart) == expected,
              "driver back with the key at normal: StatusUpdateEvent %s once each (got %s)", expected.c_str(),
              Numbers(sink.StatusLog(), restart).c_str());
        if (o.power != 0) Check(co.Get("PowerState") == PS_ONLINE, "PowerState reads 2001 again");
        Check(co.Get("KeyPosition") == kNormal.position, "KeyPosition reads normal after the restart");
        TurnAndExpect(sink, kLock, "after the driver is back");
        TurnAndExpect(sink, kNormal, "after the driver is back");
        TurnAndExpect(sink, kSupervisor, "after the driver is back");
      }
    }

    if (o.level116) {
      Check(co.Get("CapStatisticsReporting") == 1 && co.Get("CapUpdateStatistics") == 1,
            "CapStatisticsReporting and CapUpdateStatistics read TRUE");
      Check(co.Get("CapCompareFirmwareVersion") == 0 && co.Get("CapUpdateFirmware") == 0,
            "CapCompareFirmwareVersion and CapUpdateFirmware read FALSE");
      Check(co.Get("CapKeylockType") == 1, "CapKeylockType reads 1 (standard)");
      auto count = [&]() -> long {
        std::string xml = "LockPositionChangeCount";
        const LONG rc = co.Call("RetrieveStatistics", {}, &xml);
        const std::string open = "<Name>LockPositionChangeCount</Name>";
        const size_t at = xml.find(open);
        const size_t value = at == std::string::npos ? at : xml.find("<Value>", at);
        if (rc != 0 || value == std::string::npos) {
          Check(false, "RetrieveStatistics(LockPositionChangeCount) gives 0 and the count (rc %ld: %s)",
                static_cast<long>(rc), xml.c_str());
          return -1;
        }
        return std::strtol(xml.c_str() + value + 7, nullptr, 10);
      };
      const long start = count();
      SetKey(kLock);
      PumpUntil([&] { return co.Get("KeyPosition") == kLock.position; }, kBoundMs);
      SetKey(kNormal);
      PumpUntil([&] { return co.Get("KeyPosition") == kNormal.position; }, kBoundMs);
      SetKey(kSupervisor);
      PumpUntil([&] { return co.Get("KeyPosition") == kSupervisor.position; }, kBoundMs);
      const long after = count();
      Check(start >= 0 && after == start + 3, "three turns raise LockPositionChangeCount by 3 (%ld to %ld)", start,
            after);
      Check(co.Call("ResetStatistics", {Text("LockPositionChangeCount")}) == 0 && count() == 0,
            "ResetStatistics(LockPositionChangeCount) gives 0 and the count reads 0");
      Check(co.Call("ResetStatistics", {Text("NoSuchStatistic")}) == 114 && co.Get("ResultCodeExtended") == 280,
            "ResetStatistics of an unknown name gives 114 with ResultCodeExtended 280");
    } else {
      std::string xml;
      Check(co.Call("RetrieveStatistics", {}, &xml) == 104,
            "RetrieveStatistics of a 1.4 service object gives the control object's 104");
    }

    const size_t beforeClose = sink.Count();
    Check(co.Call("Close", {}) == 0, "Close gives 0");
    SetKey(kLock);
    PumpUntil([] { return false; }, kQuietMs);
    Check(sink.Count() == beforeClose, "no event after Close (got %s)",
          Numbers(sink.StatusLog(), beforeClose).c_str());

    const std::vector<EventSink::Status> log = sink.StatusLog();
    bool ownThread = true;
    for (const EventSink::Status& s : log) ownThread = ownThread && s.thread == appThread;
    Check(log.size() > turnsFrom && ownThread, "every StatusUpdateEvent arrived on the application's thread");
    point->Unadvise(cookie);
  }
  if (point) point->Release();
  if (container) container->Release();
  raw->Release();
  SetKey(kNormal);  // where the next program expects the key
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  Options o;
  if (argc > 1 && std::strcmp(argv[1], "--installed") == 0) {
    o.installed = true;
    --argc;
    ++argv;
    if (argc > 3 && std::strcmp(argv[1], "--hold") == 0) {
      o.holdReady = argv[2];
      o.holdDone = argv[3];
      argc -= 3;
      argv += 3;
    }
  }
  if (argc == 6) {
    o.device = argv[1];
    o.progid = argv[2];
    o.service = argv[3];
    const std::string power = argv[4], level = argv[5];
    o.power = power == "none" ? 0 : power == "standard" ? 1 : power == "advanced" ? 2 : 9;
    o.level116 = level == "1.16";
    if (o.power == 9 || (level != "1.4" && level != "1.16")) argc = 0;
  }
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: control_app [--installed [--hold READY DONE]] DEVICE SO_PROGID SERVICE "
                 "none|standard|advanced 1.4|1.16\n");
    return 2;
  }
  const HRESULT hr = CoInitialize(nullptr);
  if (!Check(SUCCEEDED(hr), "CoInitialize: 0x%08lX", static_cast<unsigned long>(hr))) return 1;
  RunApplication(o);
  CoUninitialize();
  std::printf("control_app %s %s: %s (%d checks, %d failed)\n", argv[4], argv[5], g_failures ? "FAILED" : "PASSED",
              g_checks, g_failures);
  return g_failures ? 1 : 0;
}
