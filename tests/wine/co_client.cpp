// co_client: a control object of its own for the keylock service object, as
// a Windows retail application's control object would be. It creates the
// service object by its ProgID, opens it with its own IDispatch, keeps its
// window messages flowing, turns the key through the port driver and checks
// what reaches SOStatusUpdate: each turn once, in order, on the thread that
// opened the service (a thread of its own, not the main thread), held back
// while either freeze gate is closed and released, in order, when both are
// open again.
//
//   co_client                 the whole check; exit status 0 when it passed
//   co_client --set-key NAME  only set the key (lock, normal, supervisor)
//
// Windows only (MinGW); the Wine lane runs it after regsvr32 and with the
// driver stand-in started. Every wait has a bound, so a fault fails a check
// instead of hanging the program.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "keylock_progid.h"
#include "keylock_test.h"
#include "test_co.h"
#include "client_checks.h"

using keylock_test::PumpUntil;
using keylock_test::TestCO;
using keylock_test::TurnKey;
using keylock_test::Wide;
using namespace client_checks;  // Check, its counts, the key positions

namespace {

// Turns the key through the port driver: selects register 0x26, stores the byte.
bool SetKey(const Key& key) { return TurnKey(key.value); }

// Long enough for two poller periods and the delivery path behind them: a
// record that a closed gate failed to hold would reach us within it.
constexpr DWORD kHoldWindowMs = 1500;
// Bound for anything that must happen within a few poller periods.
constexpr DWORD kDeliveryBoundMs = 8000;

using Delivery = TestCO::StatusUpdate;

// The names the service object looked up other than one at a time with IID_NULL.
size_t BadNameLookups(TestCO& co) {
  size_t bad = 0;
  for (const TestCO::Lookup& l : co.Lookups()) bad += (!l.nullIid || l.count != 1) ? 1 : 0;
  return bad;
}

// Arguments of a late-bound call, in the order the method declares them.
struct Arg {
  VARTYPE vt;
  LONG number;
  const char* text;
  IDispatch* dispatch;
};
Arg I4(LONG v) { return {VT_I4, v, nullptr, nullptr}; }
Arg Bool(bool v) { return {VT_BOOL, v ? 1 : 0, nullptr, nullptr}; }
Arg Str(const char* v) { return {VT_BSTR, 0, v, nullptr}; }
Arg Disp(IDispatch* v) { return {VT_DISPATCH, 0, nullptr, v}; }

constexpr LONG kCallFailed = LONG(0x80000000);

// The service object as a late-binding client sees it: names looked up with
// GetIDsOfNames, calls made with Invoke and DISPATCH_METHOD.
class Service {
 public:
  explicit Service(IDispatch* so) : m_so(so) {}

  // Calls a method; returns its VT_I4 result, 0 for a method without one,
  // kCallFailed when the call itself failed.
  LONG Call(const char* name, std::initializer_list<Arg> args) {
    std::basic_string<OLECHAR> wide = Wide(name);
    LPOLESTR names[1] = {&wide[0]};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = m_so->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) {
      Check(false, "GetIDsOfNames(%s): 0x%08lX", name, static_cast<unsigned long>(hr));
      return kCallFailed;
    }
    // OLE Automation hands the arguments over last first.
    std::vector<VARIANTARG> vargs(args.size());
    size_t i = args.size();
    for (const Arg& a : args) {
      VARIANTARG& v = vargs[--i];
      VariantInit(&v);
      v.vt = a.vt;
      if (a.vt == VT_I4) v.lVal = a.number;
      if (a.vt == VT_BOOL) v.boolVal = a.number ? VARIANT_TRUE : VARIANT_FALSE;
      if (a.vt == VT_BSTR) v.bstrVal = SysAllocString(Wide(a.text).c_str());
      if (a.vt == VT_DISPATCH) v.pdispVal = a.dispatch;
    }
    DISPPARAMS params{vargs.empty() ? nullptr : vargs.data(), nullptr, UINT(vargs.size()), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = 0;
    hr = m_so->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &excep, &argErr);
    // Only the strings are ours to free; the dispatch argument is borrowed.
    for (VARIANTARG& v : vargs)
      if (v.vt == VT_BSTR) SysFreeString(v.bstrVal);
    if (FAILED(hr)) {
      Check(false, "Invoke(%s): 0x%08lX", name, static_cast<unsigned long>(hr));
      return kCallFailed;
    }
    LONG value = 0;
    if (result.vt == VT_I4) value = result.lVal;
    VariantClear(&result);
    return value;
  }

  LONG Get(LONG index) { return Call("GetPropertyNumber", {I4(index)}); }
  void Set(LONG index, LONG value) { Call("SetPropertyNumber", {I4(index), I4(value)}); }

 private:
  IDispatch* m_so;
};

constexpr LONG PIDX_DeviceEnabled = 3;
constexpr LONG PIDX_FreezeEvents = 4;
constexpr LONG PIDX_ResultCode = 6;
constexpr LONG PIDX_State = 9;
constexpr LONG PIDX_KeyPosition = 4001;

std::string Statuses(const std::vector<Delivery>& log, size_t from) {
  std::string s;
  for (size_t i = from; i < log.size(); ++i) s += (s.empty() ? "" : ",") + std::to_string(log[i].data);
  return s.empty() ? "none" : s;
}

// Turns the key and waits until the service object's KeyPosition shows it:
// the poller has then seen the turn and handed on its record.
bool TurnAndSee(Service& so, const Key& key) {
  if (!SetKey(key)) {
    Check(false, "turn the key to %s through \\\\.\\GpdDev", key.name);
    return false;
  }
  bool seen = PumpUntil([&] { return so.Get(PIDX_KeyPosition) == key.position; }, kDeliveryBoundMs);
  Check(seen, "KeyPosition follows the key to %s (%ld)", key.name, static_cast<long>(key.position));
  return seen;
}

// Turns the key and waits for the status update it causes.
void TurnAndExpectEvent(Service& so, TestCO& co, const Key& key) {
  const size_t before = co.StatusCount();
  if (!SetKey(key)) {
    Check(false, "turn the key to %s through \\\\.\\GpdDev", key.name);
    return;
  }
  PumpUntil([&] { return co.StatusCount() > before; }, kDeliveryBoundMs);
  const std::vector<Delivery> log = co.StatusLog();
  Check(log.size() == before + 1 && log.back().data == key.position,
        "turn to %s gives one status update %ld (got %s)", key.name, static_cast<long>(key.position),
        Statuses(log, before).c_str());
}

// A freeze gate as the control object works it.
struct Gate {
  const char* name;
  void (*close)(Service&);
  void (*open)(Service&);
};

const Gate kFreezeEvents{"FreezeEvents", [](Service& so) { so.Set(PIDX_FreezeEvents, 1); },
                         [](Service& so) { so.Set(PIDX_FreezeEvents, 0); }};
const Gate kCOFreeze{"COFreezeEvents", [](Service& so) { so.Call("COFreezeEvents", {Bool(true)}); },
                     [](Service& so) { so.Call("COFreezeEvents", {Bool(false)}); }};

// Closes the gates, turns the key twice (each turn seen by the poller), checks
// that nothing is delivered, then opens the gates one after the other: nothing
// may arrive before the last one opens, and then both turns arrive in order.
void CheckGatesHold(Service& so, TestCO& co, std::initializer_list<const Gate*> gates, const Key& first,
                    const Key& second) {
  std::string names;
  for (const Gate* g : gates) names += (names.empty() ? "" : "+") + std::string(g->name);
  const size_t before = co.StatusCount();
  for (const Gate* g : gates) g->close(so);
  if (!TurnAndSee(so, first) || !TurnAndSee(so, second)) return;
  PumpUntil([] { return false; }, kHoldWindowMs);
  Check(co.StatusCount() == before, "%s closed: no status update delivered (got %s)", names.c_str(),
        Statuses(co.StatusLog(), before).c_str());
  size_t left = gates.size();
  for (const Gate* g : gates) {
    g->open(so);
    if (--left == 0) break;
    PumpUntil([] { return false; }, kHoldWindowMs);
    Check(co.StatusCount() == before, "%s opened alone: still held (got %s)", g->name, Statuses(co.StatusLog(), before).c_str());
  }
  PumpUntil([&] { return co.StatusCount() >= before + 2; }, kDeliveryBoundMs);
  // Anything more would show up within the hold window.
  PumpUntil([&] { return co.StatusCount() > before + 2; }, kHoldWindowMs);
  const std::vector<Delivery> log = co.StatusLog();
  Check(log.size() == before + 2 && log[before].data == first.position && log[before + 1].data == second.position,
        "%s open again: held updates %ld,%ld arrive once, in order (got %s)", names.c_str(),
        static_cast<long>(first.position), static_cast<long>(second.position), Statuses(log, before).c_str());
}

int RunSetKey(const char* name) {
  for (const Key* k : {&kLock, &kNormal, &kSupervisor})
    if (std::strcmp(name, k->name) == 0) {
      if (SetKey(*k)) return 0;
      std::fprintf(stderr, "co_client: cannot turn the key through \\\\.\\GpdDev (error %lu)\n",
                   static_cast<unsigned long>(GetLastError()));
      return 1;
    }
  std::fprintf(stderr, "co_client: unknown key position '%s' (lock, normal, supervisor)\n", name);
  return 2;
}

IDispatch* CreateServiceObject() {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(Wide(KEYLOCK_PROGID).c_str(), &clsid);
  Check(SUCCEEDED(hr), "CLSIDFromProgID(" KEYLOCK_PROGID "): 0x%08lX", static_cast<unsigned long>(hr));
  if (FAILED(hr)) return nullptr;
  IDispatch* so = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&so));
  Check(SUCCEEDED(hr) && so, "CoCreateInstance(IDispatch): 0x%08lX", static_cast<unsigned long>(hr));
  return SUCCEEDED(hr) ? so : nullptr;
}

void RunEvents() {
  if (!SetKey(kNormal)) {
    Check(false, "the port driver \\\\.\\GpdDev answers (error %lu)", static_cast<unsigned long>(GetLastError()));
    return;
  }
  IDispatch* raw = CreateServiceObject();
  if (!raw) return;
  Service so(raw);
  TestCO co;
  const DWORD openerThread = GetCurrentThreadId();

  Check(so.Call("OpenService", {Str("Keylock"), Str("WineLane"), Disp(&co)}) == 0, "OpenService with the CO gives 0");
  Check(so.Get(PIDX_State) == 2, "State is 2 after OpenService");
  Check(BadNameLookups(co) == 0, "the CO's names were looked up with IID_NULL, one at a time");
  so.Set(PIDX_DeviceEnabled, 1);
  Check(so.Get(PIDX_DeviceEnabled) == 1, "DeviceEnabled reads 1");
  PumpUntil([&] { return so.Get(PIDX_KeyPosition) == kNormal.position; }, kDeliveryBoundMs);
  Check(so.Get(PIDX_KeyPosition) == kNormal.position, "KeyPosition reads normal after opening");

  // Plain turns, then every freeze gate alone and both together.
  TurnAndExpectEvent(so, co, kSupervisor);
  TurnAndExpectEvent(so, co, kLock);
  CheckGatesHold(so, co, {&kFreezeEvents}, kNormal, kSupervisor);
  CheckGatesHold(so, co, {&kCOFreeze}, kLock, kNormal);
  CheckGatesHold(so, co, {&kFreezeEvents, &kCOFreeze}, kSupervisor, kLock);
  CheckGatesHold(so, co, {&kCOFreeze, &kFreezeEvents}, kNormal, kSupervisor);
  Check(so.Get(PIDX_FreezeEvents) == 0, "FreezeEvents reads 0 again");

  const std::vector<Delivery> log = co.StatusLog();
  bool ownThread = true, formed = true, nested = false;
  for (const Delivery& d : log) {
    ownThread = ownThread && d.thread == openerThread;
    formed = formed && d.wellFormed;
    nested = nested || d.depth != 1;
  }
  Check(!log.empty() && ownThread, "every status update ran on the thread that opened the service (%lu)",
        static_cast<unsigned long>(openerThread));
  Check(formed && co.BadShapes() == 0, "every status update came as DISPATCH_METHOD with one VT_I4");
  Check(!nested, "no status update ran inside another");
  Check(co.DirectIOCalls().empty(), "no SODirectIO call was made");

  LONG rc = so.Call("Close", {});
  Check(rc == 0 && so.Get(PIDX_State) == 1 && so.Get(PIDX_ResultCode) == 0, "Close gives 0, State 1, ResultCode 0");
  // After Close the poller is gone: a turn reaches nobody.
  const size_t closed = co.StatusCount();
  if (SetKey(kLock)) {
    PumpUntil([&] { return co.StatusCount() > closed; }, kHoldWindowMs);
    Check(co.StatusCount() == closed, "no status update after Close (got %s)", Statuses(co.StatusLog(), closed).c_str());
  }
  raw->Release();
  Check(co.AddRefs() == co.Releases(), "the service object kept no reference to the CO (%ld taken, %ld given back)",
        static_cast<long>(co.AddRefs()), static_cast<long>(co.Releases()));

  // A control object without SOStatusUpdate is refused.
  raw = CreateServiceObject();
  if (!raw) return;
  Service so2(raw);
  TestCO partial(true, false);
  Check(so2.Call("OpenService", {Str("Keylock"), Str("WineLane"), Disp(&partial)}) == 104,
        "OpenService with a CO lacking SOStatusUpdate gives 104");
  Check(so2.Get(PIDX_State) == 1 && so2.Get(PIDX_ResultCode) == 104, "State stays 1, ResultCode 104");
  raw->Release();
  Check(partial.AddRefs() == partial.Releases(), "the refused CO keeps its references balanced (%ld taken, %ld given back)",
        static_cast<long>(partial.AddRefs()), static_cast<long>(partial.Releases()));
}

// Signaled by the control object's thread when its work is done, just
// before its thread function returns.
HANDLE g_hWorkDone = nullptr;

// The control object's own thread: not the main thread, so an update that
// went to the process's first thread instead of the opener's would show,
// and the thread's end (the module's per-thread clean-up) is checked too.
DWORD WINAPI ControlObjectThread(LPVOID) {
  HRESULT hr = CoInitialize(nullptr);
  Check(SUCCEEDED(hr), "CoInitialize on the control object's thread: 0x%08lX", static_cast<unsigned long>(hr));
  if (SUCCEEDED(hr)) {
    RunEvents();
    SetKey(kNormal);  // leave the key where the next client expects it
    CoUninitialize();
  }
  SetEvent(g_hWorkDone);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--set-key") == 0) return RunSetKey(argv[2]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: co_client [--set-key lock|normal|supervisor]\n");
    return 2;
  }
  g_hWorkDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, ControlObjectThread, nullptr, 0, nullptr);
  Check(g_hWorkDone != nullptr && thread != nullptr, "the control object's thread starts");
  if (g_hWorkDone == nullptr || thread == nullptr) return 1;
  // The main thread dispatches nothing meanwhile; every wait is bounded.
  const bool done = WaitForSingleObject(g_hWorkDone, 300000) == WAIT_OBJECT_0;
  Check(done, "the control object's run ends within 300 s");
  const bool ended = done && WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
  if (done)
    Check(ended, "the control object's thread ends once its function returns (no hang in the thread's clean-up)");
  std::printf("co_client: %s (%d checks, %d failed)\n", g_failures ? "FAILED" : "PASSED", g_checks, g_failures);
  std::fflush(stdout);
  // A thread stuck in its clean-up would hang the process's exit as well,
  // so such a run ends without the exit's clean-up.
  if (!ended) TerminateProcess(GetCurrentProcess(), 1);
  CloseHandle(thread);
  CloseHandle(g_hWorkDone);
  return g_failures ? 1 : 0;
}
