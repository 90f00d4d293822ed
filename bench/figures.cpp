// bench_figures: the service object's figures that must be measured on both
// targets, each beside a baseline that runs in the same process and is
// sampled in turn with it. Written with Win32 names only, so the same source
// builds natively (stand-in) and with MinGW (run under Wine with the port
// driver stand-in started). scripts/bench.sh runs every mode and reads the
// "key value" lines it prints.
//
//   bench_figures turn [TURNS] [PERIOD...]    key turn -> SOStatusUpdate, one
//        service per period (default 500 100 50) opened at once, every turn
//        seen by all of them; baseline: a bare poller per period (its own
//        thread, its own driver handle, no hand-off) on the same turns.
//   bench_figures idle PERIOD SECONDS ROUNDS  ROUNDS rounds of three
//        phases of SECONDS each, in an order that turns every round: a
//        service open and enabled, the same service open and disabled, and a
//        bare client (a thread that makes the same two driver requests every
//        PERIOD ms with its own handle, and nothing else). A phase prints
//        "begin KIND ROUND" once it is steady and "end KIND ROUND requests N
//        wall_us W" (N: the port requests the driver was given meanwhile)
//        and stays as it is for a moment after either line, for the caller
//        to sample the processor time of this process and the driver's from
//        outside.
//   bench_figures reading [SAMPLES]           one key switch reading the
//        poller's way (one handle, two requests) and, in turn, the one-shot
//        way (open, request, close, twice).
//   bench_figures readings COUNT kept|oneshot COUNT readings of one way and
//        nothing else, for a system call count under strace.
//   bench_figures close [SAMPLES]             Close of an open, enabled
//        service; baseline: ending an idle thread pair and a window.
//   bench_figures trace [CALLS]               a traced property call (two
//        lines, mode from ZOR_OPOS_FLUSH) and, in turn, the same call on an
//        object without a log.
//   bench_figures tracelines COUNT            COUNT traced calls and nothing
//        else, for a count of the log's writes under strace.
//   bench_figures page RESULTS DOCS           the page: reads what
//        scripts/bench.sh collected in RESULTS, writes DOCS/PERFORMANCE.md,
//        and the plot's data and gnuplot script into RESULTS (page.cpp).
//
// Exit status 0 when the figures were measured, 1 when a run failed (a turn
// not reported, a service that did not open), 2 for a usage error.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_control.h"
#include "gpd_control.h"
#include "hardware/PortIo.h"
#include "keylock_probe.h"
#include "opos/Opos.h"
#include "page.h"
#include "service/Keylock.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// Bound of every wait for something the service must do within a few periods.
constexpr DWORD kBound = 5000;

struct Stats {
  size_t n = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

Stats Summarise(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]; };
  s.p50 = at(0.50);
  s.p90 = at(0.90);
  s.p99 = at(0.99);
  s.max = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  return s;
}

void PrintStats(const char* what, const Stats& s) {
  std::printf("%s n %u p50_us %.3f p90_us %.3f p99_us %.3f max_us %.3f mean_us %.3f\n", what,
              static_cast<unsigned>(s.n), s.p50, s.p90, s.p99, s.max, s.mean);
}

// Times First() and Second() in turn, `samples` times each, alternating
// which goes first so that neither always follows the other; false as soon
// as one of them fails.
template <class First, class Second>
bool InTurn(int samples, First first, Second second, std::vector<double>* firstUs, std::vector<double>* secondUs) {
  for (int i = 0; i < samples; ++i) {
    for (int j = 0; j < 2; ++j) {
      const bool one = ((i + j) % 2) == 0;
      const auto t0 = Clock::now();
      const bool ok = one ? first() : second();
      const auto t1 = Clock::now();
      if (!ok) return false;
      (one ? firstUs : secondUs)->push_back(Us(t0, t1));
    }
  }
  return true;
}

// Dispatches this thread's messages until Done() holds or BoundMs passed.
// Done() is looked at after each message, each time Wake (an auto-reset
// event, may be NULL) is signaled, and at least every PollMs (a condition
// that another thread changes without telling); a plain wait passes
// INFINITE, so that the thread sleeps until a message, Wake or the end.
template <class Done>
bool PumpUntil(Done done, DWORD boundMs, DWORD pollMs = 2, HANDLE wake = NULL) {
  const ULONGLONG end = GetTickCount64() + boundMs;
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (done()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    MsgWaitForMultipleObjects(wake != NULL ? 1 : 0, wake != NULL ? &wake : NULL, FALSE,
                              static_cast<DWORD>(std::min<ULONGLONG>(end - now, pollMs)), QS_ALLINPUT);
  }
}

// Notes when each status update enters and with which position.
class BenchCO : public BenchControl {
 public:
  std::vector<Clock::time_point> m_Arrivals;
  std::vector<LONG> m_Positions;

 protected:
  void Arrived(const DISPPARAMS* p) override {
    m_Arrivals.push_back(Clock::now());
    m_Positions.push_back(p != NULL && p->cArgs == 1 && p->rgvarg[0].vt == VT_I4 ? p->rgvarg[0].lVal : -1);
  }
};

// The device's OPOS entry with its PollInterval, removed again at the end.
class DeviceEntry {
 public:
  DeviceEntry(const std::string& name, DWORD period)
      : m_Name(name), m_Path(std::string(OPOS_KEYLOCK_REGISTRY_ROOT) + "\\" + name) {
    HKEY key = NULL;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) ==
        ERROR_SUCCESS) {
      m_Ok = RegSetValueExA(key, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&period),
                            sizeof(period)) == ERROR_SUCCESS;
      RegCloseKey(key);
    }
  }
  ~DeviceEntry() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, m_Path.c_str()); }
  DeviceEntry(const DeviceEntry&) = delete;
  DeviceEntry& operator=(const DeviceEntry&) = delete;
  bool Ok() const { return m_Ok; }
  const char* Name() const { return m_Name.c_str(); }

 private:
  std::string m_Name;
  std::string m_Path;
  bool m_Ok = false;
};

// One open, enabled service on its own device entry and control object.
struct OpenDevice {
  DWORD period = 0;
  std::unique_ptr<DeviceEntry> entry;
  BenchCO co;
  CKeylock* keylock = NULL;

  // Opens the service and, unless told otherwise, enables it.
  bool Open(DWORD p, bool enable = true) {
    period = p;
    entry = std::make_unique<DeviceEntry>("BenchPoll" + std::to_string(p) + "_" + std::to_string(GetCurrentProcessId()),
                                          p);
    if (!entry->Ok()) return false;
    keylock = new CKeylock;
    if (keylock->OpenService("Keylock", entry->Name(), &co) != OPOS_SUCCESS) return false;
    if (!enable) return true;
    keylock->SetPropertyNumber(PIDX_DeviceEnabled, 1);
    return keylock->GetPropertyNumber(PIDX_DeviceEnabled) == 1;
  }
  void Close() {
    if (keylock == NULL) return;
    keylock->Close();
    keylock->InternalRelease();
    keylock = NULL;
  }
};

// The key switch bytes a turn stores, and the positions they decode to.
constexpr BYTE kKeys[] = {KEYLOCK_KEY_SUPERVISOR, KEYLOCK_KEY_LOCK, KEYLOCK_KEY_NORMAL};
constexpr LONG kPositions[] = {LOCK_KP_SUPR, LOCK_KP_LOCK, LOCK_KP_NORM};

// The cashier's hand on the key: one write handle to the port driver.
class KeyHand {
 public:
  KeyHand() {
    m_hDevice = CreateFileA(GPD_DEVICE_NAME, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0,
                            NULL);
  }
  ~KeyHand() {
    if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
  }
  KeyHand(const KeyHand&) = delete;
  KeyHand& operator=(const KeyHand&) = delete;
  bool Ok() const { return m_hDevice != INVALID_HANDLE_VALUE; }
  // The port requests the driver has been given so far (by every process
  // under Wine, by this one natively); false when the driver cannot say.
  bool Requests(DWORD* pCount) const {
    BYTE out[4] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(m_hDevice, IOCTL_GPD_STANDIN_REQUESTS, NULL, 0, out, sizeof(out), &returned, NULL) ||
        returned != sizeof(out))
      return false;
    *pCount = static_cast<DWORD>(out[0]) | (static_cast<DWORD>(out[1]) << 8) | (static_cast<DWORD>(out[2]) << 16) |
              (static_cast<DWORD>(out[3]) << 24);
    return true;
  }
  // Selects the key register, then stores Value; *pStored is the moment
  // just before the store was asked for.
  bool Turn(BYTE value, Clock::time_point* pStored) {
    if (!Write(0, KEYLOCK_REGISTER)) return false;
    if (pStored != NULL) *pStored = Clock::now();
    return Write(1, value);
  }

 private:
  bool Write(DWORD offset, BYTE data) {
    BYTE request[5] = {static_cast<BYTE>(offset), 0, 0, 0, data};
    DWORD returned = 0;
    return DeviceIoControl(m_hDevice, IOCTL_WRITE_PORT_BYTE, request, sizeof(request), NULL, 0, &returned, NULL) != 0;
  }
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
};

// ---- turn -----------------------------------------------------------------------

// A kernel object handle closed when it goes out of scope.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : m_h(h) {}
  ~OwnedHandle() {
    if (m_h != NULL) CloseHandle(m_h);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE Get() const { return m_h; }

 private:
  HANDLE m_h;
};

// The baseline of a turn, and the bare client of the idle figure: the least
// any poller at the same period could do. Its own thread reads the register through its own driver handle every
// period and notes the moment it sees a new position; no record, no window,
// no hand-off. Only its thread writes m_Seen until m_hThread has ended;
// m_hStop is signaled by the owner.
class BarePoller {
 public:
  // Wake is signaled each time a new position is seen.
  BarePoller(DWORD period, HANDLE wake) : m_Period(period), m_hWake(wake) {
    m_hStop = CreateEventA(NULL, TRUE, FALSE, NULL);
    m_hThread = CreateThread(NULL, 0, Run, this, 0, NULL);
  }
  ~BarePoller() { Stop(); }
  BarePoller(const BarePoller&) = delete;
  BarePoller& operator=(const BarePoller&) = delete;
  void Stop() {
    if (m_hThread == NULL) return;
    SetEvent(m_hStop);
    WaitForSingleObject(m_hThread, kBound);
    CloseHandle(m_hThread);
    CloseHandle(m_hStop);
    m_hThread = NULL;
  }
  // Read only once Stop returned, or through Count while it runs.
  std::vector<Clock::time_point> m_Seen;
  std::vector<LONG> m_SeenPositions;
  size_t Count() const { return m_Count.load(); }

 private:
  static DWORD WINAPI Run(LPVOID p) {
    auto* self = static_cast<BarePoller*>(p);
    CPortIo io;
    io.KeepDeviceOpen();
    LONG last = DecodeKeySwitch(ReadKeySwitch(PLATFORM_NT, io));
    do {
      const LONG now = DecodeKeySwitch(ReadKeySwitch(PLATFORM_NT, io));
      if (now != 0 && now != last) {
        self->m_Seen.push_back(Clock::now());
        self->m_SeenPositions.push_back(now);
        self->m_Count.store(self->m_Seen.size());
        SetEvent(self->m_hWake);
        last = now;
      }
    } while (WaitForSingleObject(self->m_hStop, self->m_Period) == WAIT_TIMEOUT);
    return 0;
  }
  DWORD m_Period;
  HANDLE m_hWake;
  HANDLE m_hStop = NULL;
  HANDLE m_hThread = NULL;
  std::atomic<size_t> m_Count{0};
};

int Turn(int turns, const std::vector<DWORD>& periods) {
  KeyHand hand;
  if (!hand.Ok()) {
    std::fprintf(stderr, "turn: cannot open %s (error %lu)\n", GPD_DEVICE_NAME,
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  if (!hand.Turn(KEYLOCK_KEY_NORMAL, NULL)) return 1;
  std::vector<std::unique_ptr<OpenDevice>> devices;
  // The bare pollers wake this thread when they see a turn, so that it never
  // has to look for itself: a thread that woke every few milliseconds would
  // load the wineserver that the pollers' timed waits go through. Declared
  // before the pollers, so that it outlives them.
  const OwnedHandle seen(CreateEventA(NULL, FALSE, FALSE, NULL));
  std::vector<std::unique_ptr<BarePoller>> bare;
  for (DWORD p : periods) {
    devices.push_back(std::make_unique<OpenDevice>());
    if (!devices.back()->Open(p)) {
      std::fprintf(stderr, "turn: the service with PollInterval %lu did not open and enable\n",
                   static_cast<unsigned long>(p));
      return 1;
    }
    bare.push_back(std::make_unique<BarePoller>(p, seen.Get()));
  }
  // Every poller past its baseline reading before the first turn.
  PumpUntil([&] {
    for (auto& d : devices)
      if (d->keylock->GetPropertyNumber(PIDXLock_KeyPosition) != LOCK_KP_NORM) return false;
    return true;
  }, kBound);
  PumpUntil([] { return false; }, 600, INFINITE);

  // Gaps between turns: uniform below the longest period, so that each turn
  // falls at a random moment of every poller's cycle. A fixed seed keeps
  // runs comparable.
  std::mt19937 random(14);
  const DWORD longest = *std::max_element(periods.begin(), periods.end());
  std::uniform_int_distribution<int> gap(0, static_cast<int>(longest) - 1);
  std::vector<Clock::time_point> stored;
  for (int i = 0; i < turns; ++i) {
    PumpUntil([] { return false; }, static_cast<DWORD>(gap(random)), INFINITE);
    Clock::time_point t0;
    if (!hand.Turn(kKeys[i % 3], &t0)) {
      std::fprintf(stderr, "turn: the driver refused turn %d\n", i);
      return 1;
    }
    stored.push_back(t0);
    const size_t want = static_cast<size_t>(i) + 1;
    const bool all = PumpUntil([&] {
      for (auto& d : devices)
        if (d->co.m_Arrivals.size() < want) return false;
      for (auto& b : bare)
        if (b->Count() < want) return false;
      return true;
    }, kBound, INFINITE, seen.Get());
    if (!all) {
      std::fprintf(stderr, "turn: turn %d was not reported by every poller within %lu ms\n", i,
                   static_cast<unsigned long>(kBound));
      return 1;
    }
  }
  for (auto& b : bare) b->Stop();

  int status = 0;
  for (size_t d = 0; d < devices.size(); ++d) {
    std::vector<double> product, floor;
    for (int i = 0; i < turns; ++i) {
      if (devices[d]->co.m_Positions[i] != kPositions[i % 3] || bare[d]->m_SeenPositions[i] != kPositions[i % 3]) {
        std::fprintf(stderr, "turn: turn %d reported as another position\n", i);
        status = 1;
      }
      product.push_back(Us(stored[i], devices[d]->co.m_Arrivals[i]));
      floor.push_back(Us(stored[i], bare[d]->m_Seen[i]));
      std::printf("sample period %lu turn %d product_us %.1f bare_us %.1f\n", static_cast<unsigned long>(periods[d]), i,
                  product.back(), floor.back());
    }
    const std::string name = "period " + std::to_string(periods[d]);
    PrintStats((name + " product").c_str(), Summarise(product));
    PrintStats((name + " bare").c_str(), Summarise(floor));
  }
  for (auto& d : devices) d->Close();
  return status;
}

// ---- idle -----------------------------------------------------------------------

// A thread that does nothing but wake every period: the floor of a Close's
// poller (see BareClose).
DWORD WINAPI BareWake(LPVOID p) {
  const auto* args = static_cast<const std::pair<HANDLE, DWORD>*>(p);
  while (WaitForSingleObject(args->first, args->second) == WAIT_TIMEOUT) {
  }
  return 0;
}

// How long a phase stays as it is after its begin or end line, so that the
// caller's sample falls inside the phase.
constexpr DWORD kSampleGraceMs = 300;

int Idle(DWORD period, DWORD seconds, int rounds) {
  KeyHand hand;
  DWORD unused = 0;
  if (!hand.Ok() || !hand.Requests(&unused)) {
    std::fprintf(stderr, "idle: the port driver cannot count its requests (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  static const char* const kKinds[] = {"enabled", "disabled", "bare"};
  const OwnedHandle seen(CreateEventA(NULL, FALSE, FALSE, NULL));
  for (int round = 1; round <= rounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      const int kind = (round - 1 + i) % 3;
      std::unique_ptr<OpenDevice> device;
      std::unique_ptr<BarePoller> bare;
      if (kind == 2) {
        bare = std::make_unique<BarePoller>(period, seen.Get());
      } else {
        device = std::make_unique<OpenDevice>();
        if (!device->Open(period, kind == 0)) {
          std::fprintf(stderr, "idle: the service did not open%s\n", kind == 0 ? " and enable" : "");
          return 1;
        }
      }
      // Past the opening, the baseline reading and a first cycle.
      PumpUntil([] { return false; }, period + 100, INFINITE);
      DWORD r0 = 0, r1 = 0;
      hand.Requests(&r0);
      const auto t0 = Clock::now();
      std::printf("begin %s %d\n", kKinds[kind], round);
      PumpUntil([] { return false; }, seconds * 1000, INFINITE);
      hand.Requests(&r1);
      const auto t1 = Clock::now();
      std::printf("end %s %d requests %lu wall_us %.0f\n", kKinds[kind], round, static_cast<unsigned long>(r1 - r0),
                  Us(t0, t1));
      PumpUntil([] { return false; }, kSampleGraceMs, INFINITE);
      if (device) device->Close();
      if (bare) bare->Stop();
    }
  }
  std::printf("done\n");
  return 0;
}

// ---- reading --------------------------------------------------------------------

int Reading(int samples) {
  CPortIo kept;
  kept.KeepDeviceOpen();
  CPortIo oneShot;
  if (ReadKeySwitch(PLATFORM_NT, kept) == 0 || ReadKeySwitch(PLATFORM_NT, oneShot) == 0) {
    std::fprintf(stderr, "reading: the port driver did not answer\n");
    return 1;
  }
  std::vector<double> keptUs, oneShotUs;
  if (!InTurn(
          samples, [&] { return ReadKeySwitch(PLATFORM_NT, kept) != 0; },
          [&] { return ReadKeySwitch(PLATFORM_NT, oneShot) != 0; }, &keptUs, &oneShotUs))
    return 1;
  PrintStats("reading kept", Summarise(keptUs));
  PrintStats("reading oneshot", Summarise(oneShotUs));
  return 0;
}

int Readings(int count, bool keptWay) {
  CPortIo io;
  if (keptWay) io.KeepDeviceOpen();
  // One reading before the counted ones: the kept handle is opened there, as
  // it is once in a poller's life.
  BYTE raw = ReadKeySwitch(PLATFORM_NT, io);
  for (int i = 0; i < count; ++i) raw = ReadKeySwitch(PLATFORM_NT, io);
  std::printf("readings %d last 0x%02x\n", count, static_cast<unsigned>(raw));
  return raw == 0 ? 1 : 0;
}

// ---- close ----------------------------------------------------------------------

LRESULT CALLBACK PlainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

DWORD WINAPI WaitForStop(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 0;
}

// The floor of a Close: what any service with a poller, an event thread and
// a window must do at the least: wake two idle threads, wait for both to
// end, destroy the window.
double BareClose() {
  HANDLE stopPoll = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE stopEvents = CreateEventA(NULL, TRUE, FALSE, NULL);
  std::pair<HANDLE, DWORD> args(stopPoll, KEYLOCK_POLL_DEFAULT_MS);
  HANDLE poll = CreateThread(NULL, 0, BareWake, &args, 0, NULL);
  HANDLE events = CreateThread(NULL, 0, WaitForStop, stopEvents, 0, NULL);
  HWND hwnd = CreateWindowExA(0, "BenchPlainWindow", "", 0, 0, 0, 0, 0, NULL, NULL, GetModuleHandleA(NULL), NULL);
  PumpUntil([] { return false; }, 30, INFINITE);  // both threads in their waits
  const auto t0 = Clock::now();
  SetEvent(stopPoll);
  SetEvent(stopEvents);
  WaitForSingleObject(poll, kBound);
  WaitForSingleObject(events, kBound);
  if (hwnd != NULL) DestroyWindow(hwnd);
  const auto t1 = Clock::now();
  CloseHandle(poll);
  CloseHandle(events);
  CloseHandle(stopPoll);
  CloseHandle(stopEvents);
  return Us(t0, t1);
}

int CloseFigure(int samples) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = PlainWindowProc;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "BenchPlainWindow";
  RegisterClassA(&wc);
  std::vector<double> product, floor;
  for (int i = 0; i < samples; ++i) {
    OpenDevice device;
    if (!device.Open(KEYLOCK_POLL_DEFAULT_MS)) {
      std::fprintf(stderr, "close: the service did not open and enable\n");
      return 1;
    }
    PumpUntil([&] { return device.keylock->GetPropertyNumber(PIDXLock_KeyPosition) != 0; }, kBound);
    PumpUntil([] { return false; }, 30, INFINITE);  // the poller in its pause
    const auto t0 = Clock::now();
    const LONG rc = device.keylock->Close();
    const auto t1 = Clock::now();
    if (rc != OPOS_SUCCESS) return 1;
    product.push_back(Us(t0, t1));
    device.keylock->InternalRelease();
    device.keylock = NULL;
    floor.push_back(BareClose());
  }
  PrintStats("close product", Summarise(product));
  PrintStats("close bare", Summarise(floor));
  return 0;
}

// ---- trace ----------------------------------------------------------------------

int TraceFigure(int calls) {
  if (std::getenv("ZOR_OPOS_LOG_FILE") == NULL) {
    std::fprintf(stderr, "trace: set ZOR_OPOS_LOG_FILE to the log's path\n");
    return 2;
  }
  // Both objects read the switches when they are made: one with the log on,
  // one with it off.
  putenv(const_cast<char*>("ZOR_OPOS_TRACE=on"));
  CKeylock* traced = new CKeylock;
  putenv(const_cast<char*>("ZOR_OPOS_TRACE="));
  CKeylock* quiet = new CKeylock;
  if (keylock_test::KeylockProbe(traced).TraceStream() == NULL ||
      keylock_test::KeylockProbe(quiet).TraceStream() != NULL) {
    std::fprintf(stderr, "trace: the log could not be opened\n");
    return 1;
  }
  std::vector<double> tracedUs, quietUs;
  const bool answered = InTurn(
      calls, [&] { return traced->GetPropertyNumber(PIDX_ServiceObjectVersion) != 0; },
      [&] { return quiet->GetPropertyNumber(PIDX_ServiceObjectVersion) != 0; }, &tracedUs, &quietUs);
  traced->InternalRelease();
  quiet->InternalRelease();
  if (!answered) return 1;
  PrintStats("trace traced", Summarise(tracedUs));
  PrintStats("trace quiet", Summarise(quietUs));
  return 0;
}

int TraceLines(int calls) {
  CKeylock* k = new CKeylock;
  if (keylock_test::KeylockProbe(k).TraceStream() == NULL) {
    std::fprintf(stderr, "tracelines: no log: set ZOR_OPOS_TRACE=on and ZOR_OPOS_LOG_FILE\n");
    k->InternalRelease();
    return 2;
  }
  for (int i = 0; i < calls; ++i) k->GetPropertyNumber(PIDX_ServiceObjectVersion);
  k->InternalRelease();
  std::printf("calls %d\n", calls);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_figures turn [TURNS] [PERIOD...] | idle PERIOD SECONDS ROUNDS | reading [SAMPLES] |\n"
               "       readings COUNT kept|oneshot | close [SAMPLES] | trace [CALLS] | tracelines COUNT |\n"
               "       page RESULTS DOCS\n");
  return 2;
}

int Number(const char* text, int fallback) {
  if (text == NULL) return fallback;
  char* end = NULL;
  const long v = std::strtol(text, &end, 10);
  return (end != text && *end == '\0' && v >= 0 && v <= 10000000) ? static_cast<int>(v) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Output goes to a file under Wine: unbuffered, so a crash keeps its lines.
  std::setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  const char* a2 = argc > 2 ? argv[2] : NULL;
  const char* a3 = argc > 3 ? argv[3] : NULL;
  if (mode == "turn") {
    const int turns = Number(a2, 60);
    std::vector<DWORD> periods;
    for (int i = 3; i < argc; ++i) {
      const int p = Number(argv[i], -1);
      if (p < static_cast<int>(KEYLOCK_POLL_MIN_MS) || p > static_cast<int>(KEYLOCK_POLL_MAX_MS)) return Usage();
      periods.push_back(static_cast<DWORD>(p));
    }
    if (periods.empty()) periods = {500, 100, 50};
    return turns <= 0 ? Usage() : Turn(turns, periods);
  }
  if (mode == "idle") {
    const int period = Number(a2, -1), seconds = Number(a3, -1), rounds = Number(argc > 4 ? argv[4] : NULL, 3);
    if (period <= 0 || seconds <= 0 || rounds <= 0) return Usage();
    return Idle(static_cast<DWORD>(period), static_cast<DWORD>(seconds), rounds);
  }
  if (mode == "page") {
    if (a2 == NULL || a3 == NULL) return Usage();
    return WritePage(a2, a3);
  }
  if (mode == "reading") {
    const int n = Number(a2, 2000);
    return n <= 0 ? Usage() : Reading(n);
  }
  if (mode == "readings") {
    const int n = Number(a2, -1);
    if (n < 0 || a3 == NULL || (std::strcmp(a3, "kept") != 0 && std::strcmp(a3, "oneshot") != 0)) return Usage();
    return Readings(n, std::strcmp(a3, "kept") == 0);
  }
  if (mode == "close") {
    const int n = Number(a2, 30);
    return n <= 0 ? Usage() : CloseFigure(n);
  }
  if (mode == "trace") {
    const int n = Number(a2, 2000);
    return n <= 0 ? Usage() : TraceFigure(n);
  }
  if (mode == "tracelines") {
    const int n = Number(a2, -1);
    return n < 0 ? Usage() : TraceLines(n);
  }
  return Usage();
}
