// CKeylock's open-to-close life: OpenService, Close, the fixed-outcome
// methods, the binding of the control object's callbacks and the hand-off of
// records to the event window.
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>

#include "events/EventInterface.h"
#include "events/EventRecord.h"
#include "hardware/PortIo.h"
#include "service/EventThreadLink.h"
#include "service/Keylock.h"
#include "trace/Trace.h"

namespace {
// The device's OPOS entry opened for reading, or NULL. The key path is built
// in a fixed buffer, so OpenService allocates nothing here and cannot throw;
// a DeviceName too long for it names no key the registry could hold (a key
// name has at most 255 characters) and counts as absent.
HKEY OpenDeviceKey(LPCSTR DeviceName) {
  char path[512];
  const int length = std::snprintf(path, sizeof(path), "%s\\%s", OPOS_KEYLOCK_REGISTRY_ROOT,
                                   DeviceName != NULL ? DeviceName : "");
  if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) return NULL;
  HKEY hKey = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return NULL;
  return hKey;
}

// What a REG_DWORD value of the device's entry holds: nothing (no entry, no
// value), a number in *Value, or something else.
enum class EntryDword { kAbsent, kNumber, kOther };
EntryDword ReadEntryDword(LPCSTR DeviceName, LPCSTR Name, DWORD* Value) {
  HKEY hKey = OpenDeviceKey(DeviceName);
  if (hKey == NULL) return EntryDword::kAbsent;
  DWORD type = REG_NONE;
  DWORD size = sizeof(*Value);
  const LONG rc = RegQueryValueExA(hKey, Name, NULL, &type, reinterpret_cast<BYTE*>(Value), &size);
  RegCloseKey(hKey);
  if (rc == ERROR_FILE_NOT_FOUND) return EntryDword::kAbsent;
  return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(*Value) ? EntryDword::kNumber : EntryDword::kOther;
}

// The basic lines that say what this open uses: the device entry and whether
// it exists, the poll period, power reporting and the OPOS level, what the
// port driver's device stands on (on Linux the key switch file) and the file
// that holds the registry. A
// service that reads another entry or another key switch than the control
// object's author thinks shows it here.
void TraceOpenSetup(FILE* TraceFile, LPCSTR DeviceName, DWORD PollInterval, LONG CapPowerReporting, LONG Version) {
  if (TraceFile == NULL) return;
  HKEY hKey = OpenDeviceKey(DeviceName);
  if (hKey != NULL) RegCloseKey(hKey);
  TraceBasic(TraceFile,
             "%s: OpenService uses device entry HKEY_LOCAL_MACHINE\\%s\\%s (%s), polled every %u ms, power "
             "reporting %s (CapPowerReporting %d), OPOS level %d.%d\n",
             OPOS_KEYLOCK_REGISTRY_ROOT, DeviceName != NULL ? DeviceName : "",
             hKey != NULL ? "found" : "missing: defaults in use", static_cast<unsigned>(PollInterval),
             CapPowerReporting == OPOS_PR_NONE       ? "none"
             : CapPowerReporting == OPOS_PR_STANDARD ? "standard"
                                                     : "advanced",
             static_cast<int>(CapPowerReporting),
             static_cast<int>(Version / 1000000), static_cast<int>(Version / 1000 % 1000));
  // The name without its "\\.\" prefix.
  char target[1024] = {};
  if (QueryDosDeviceA(GPD_DEVICE_NAME + 4, target, sizeof(target)) != 0)
    TraceBasic(TraceFile, "%s: OpenService reads the key switch through %s on %s\n", GPD_DEVICE_NAME, target);
  else
    TraceBasic(TraceFile, "%s: OpenService reads the key switch through %s, which names no target\n",
               GPD_DEVICE_NAME);
  // The file behind HKLM\SOFTWARE, where the device entry lives, as the
  // system names it (on Linux the stand-in's registry file); nothing where
  // the system keeps no such list.
  HKEY hHives = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0, KEY_QUERY_VALUE,
                    &hHives) == ERROR_SUCCESS) {
    char file[1024] = {};
    DWORD size = sizeof(file) - 1;
    DWORD type = REG_NONE;
    if (RegQueryValueExA(hHives, "\\REGISTRY\\MACHINE\\SOFTWARE", NULL, &type, reinterpret_cast<BYTE*>(file),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ && file[0] != '\0')
      TraceBasic(TraceFile, "%s: OpenService reads the device entry from the registry file %s\n", file);
    RegCloseKey(hHives);
  }
}

// Looks for the second key position setting of the device. Nothing uses the
// answer.
BOOL HasSecondKeyPosition(LPCSTR DeviceName) {
  HKEY hKey = OpenDeviceKey(DeviceName);
  if (hKey == NULL) return FALSE;
  BYTE value[3] = {0, 0, 0};
  DWORD size = sizeof(value);
  const LONG rc = RegQueryValueExA(hKey, "SecondKeyPosition", NULL, NULL, value, &size);
  RegCloseKey(hKey);
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}
}  // namespace

bool CKeylock::HasMachinery() const {
  return m_pEventWnd.load() != NULL || m_pEventLink != NULL || m_hEventsPending.load() != NULL ||
         m_hFreezeGate.load() != NULL || m_hCOFreezeGate.load() != NULL || m_hEventThreadDone != NULL ||
         m_hPollThread != NULL || m_hPollStop != NULL || m_hPollWake.load() != NULL;
}

void CKeylock::TearDownService() {
  StopPoller(INFINITE);
  StopEventThread();
  CloseEventWindow();
  CloseGates();
  m_CODispatch.ReleaseDispatch();
}

BOOL CKeylock::CreateGates() {
  {
    // Under the lock: a freeze on another thread finds no gate or a whole one.
    CLifeGuard guard(*this);
    m_hEventsPending = CreateEventA(NULL, TRUE, FALSE, NULL);
    m_hFreezeGate = CreateEventA(NULL, TRUE, TRUE, NULL);
    m_hCOFreezeGate = CreateEventA(NULL, TRUE, TRUE, NULL);
  }
  m_Terminating = 0;
  ResetEvent(m_hEventsPending.load());
  return m_hEventsPending.load() != NULL && m_hFreezeGate.load() != NULL && m_hCOFreezeGate.load() != NULL
             ? TRUE
             : FALSE;
}

BOOL CKeylock::StartEventThread() {
  // What the event thread uses lives in its link, which it holds a
  // reference on for its whole life. Created suspended so that its handle
  // can be duplicated before the thread can end and its self-deleting
  // thread object close the original.
  m_pEventLink = CEventThreadLink::Create(*this);
  CWinThread* pThread = NULL;
  if (m_pEventLink != NULL) {
    m_pEventLink->AddRef();  // the thread's
    pThread = AfxBeginThread(EventThreadProc, m_pEventLink, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, NULL);
    if (pThread == NULL) m_pEventLink->Release();
  }
  m_pEventThread = pThread;
  if (pThread == NULL) return FALSE;
  HANDLE hDone = NULL;
  if (DuplicateHandle(GetCurrentProcess(), pThread->m_hThread, GetCurrentProcess(), &hDone, 0, FALSE,
                      DUPLICATE_SAME_ACCESS))
    m_hEventThreadDone = hDone;
  pThread->ResumeThread();
  return TRUE;
}

CEventInterface* CKeylock::OpenEventWindow() {
  CEventInterface* pWnd = new (std::nothrow) CEventInterface(this);
  // Published only once made: the event thread, already running, reads the
  // window's handle, which the creation writes.
  if (pWnd != NULL && pWnd->CreateEventWindow() != NULL) {
    m_pEventWnd = pWnd;
    return pWnd;
  }
  // The object outlives a failed creation: nothing was attached.
  delete pWnd;
  return NULL;
}

BOOL CKeylock::StopPoller(DWORD BoundMs) {
  if (m_hPollStop != NULL) SetEvent(m_hPollStop);
  if (m_hPollThread != NULL) {
    // The poller returns within one reading once its stop event is set (and
    // a statistics flush under way, which waits a few seconds at most for
    // the store).
    // Not ended within the bound: its handles stay, for a later wait.
    if (WaitForSingleObject(m_hPollThread, BoundMs) == WAIT_TIMEOUT) return FALSE;
    CloseHandle(m_hPollThread);
    m_hPollThread = NULL;
  }
  if (m_hPollStop != NULL) {
    CloseHandle(m_hPollStop);
    m_hPollStop = NULL;
  }
  {
    // Taken out under the lock, so an enabling on another thread finds the
    // poller's wake event whole or not at all.
    HANDLE wake;
    {
      CLifeGuard guard(*this);
      wake = m_hPollWake.exchange(NULL);
    }
    if (wake != NULL) CloseHandle(wake);
  }
  return TRUE;
}

void CKeylock::StopEventThread() {
  CEventInterface* pWnd = m_pEventWnd.load();
  {
    // The flags first, so that the event thread finds them set when it
    // wakes; under the lock, so a freeze on another thread either comes
    // before the gates open here or finds the service terminating and
    // leaves them open.
    CLifeGuard guard(*this);
    m_Terminating = 1;
    if (m_pEventLink != NULL) m_pEventLink->RequestStop();
    if (m_hEventsPending.load() != NULL) SetEvent(m_hEventsPending.load());
    if (m_hFreezeGate.load() != NULL) SetEvent(m_hFreezeGate.load());
    if (m_hCOFreezeGate.load() != NULL) SetEvent(m_hCOFreezeGate.load());
  }
  // Wakes an event thread that waits for a delivery to complete.
  if (pWnd != NULL) SetEvent(pWnd->m_hFireComplete);
  if (m_hEventThreadDone != NULL) {
    WaitWithMessages(m_hEventThreadDone, static_cast<LONG>(m_CloseBound));
    CloseHandle(m_hEventThreadDone);
    m_hEventThreadDone = NULL;
  }
  // The thread object deleted itself when the thread ended.
  m_pEventThread = NULL;
  if (m_pEventLink != NULL) {
    // A thread still running past the wait keeps what it uses (its link)
    // but reaches neither this object nor the window from here on, and
    // frees the link itself when it ends.
    m_pEventLink->Detach();
    m_pEventLink->Release();
    m_pEventLink = NULL;
  }
}

void CKeylock::CloseEventWindow() {
  CEventInterface* pWnd = m_pEventWnd.load();
  if (pWnd == NULL) return;
  // From here on nothing in the window reaches this object; on another
  // thread this waits for a delivery in flight to finish.
  pWnd->Detach();
  if (pWnd->m_dwThreadId == GetCurrentThreadId()) {
    pWnd->DiscardPostedRecords();
    // Deferred while the control object is inside a callback from it.
    pWnd->DestroyWhenIdle();
  } else {
    // DestroyWindow works only on the window's own thread: ask it.
    const HWND hWnd = pWnd->m_hWnd;
    // Never created (a post to NULL would go to this thread's own queue),
    // or its thread has ended and took the window with it, without a
    // PostNcDestroy: nothing can reach the object any more.
    if (hWnd == NULL || (!PostMessageA(hWnd, WM_EVENTWND_DESTROY_SELF, 0, 0) && !IsWindow(hWnd))) delete pWnd;
  }
  m_pEventWnd = NULL;
}

void CKeylock::CloseGates() {
  // Taken out under the lock, so a freeze or an enable on another thread
  // never moves a gate that is being closed; closed outside it.
  HANDLE gates[3];
  {
    CLifeGuard guard(*this);
    gates[0] = m_hEventsPending.exchange(NULL);
    gates[1] = m_hFreezeGate.exchange(NULL);
    gates[2] = m_hCOFreezeGate.exchange(NULL);
  }
  for (HANDLE gate : gates)
    if (gate != NULL) CloseHandle(gate);
}

void CKeylock::EndWaits() {
  CLifeGuard guard(*this);
  ++m_Closes;
  SetEvent(m_hWaitsEnd);
}

DWORD CKeylock::ReadPollInterval(LPCSTR DeviceName) {
  DWORD value = 0;
  switch (ReadEntryDword(DeviceName, "PollInterval", &value)) {
    case EntryDword::kAbsent:
      break;
    case EntryDword::kNumber:
      if (value >= KEYLOCK_POLL_MIN_MS && value <= KEYLOCK_POLL_MAX_MS) return value;
      TraceBasic(m_TraceFile, "%s: PollInterval %u ms is outside %u-%u, polling every %u ms\n",
                 static_cast<unsigned>(value), static_cast<unsigned>(KEYLOCK_POLL_MIN_MS),
                 static_cast<unsigned>(KEYLOCK_POLL_MAX_MS), static_cast<unsigned>(m_PollDefault));
      break;
    case EntryDword::kOther:
      TraceBasic(m_TraceFile, "%s: PollInterval is not a REG_DWORD, polling every %u ms\n",
                 static_cast<unsigned>(m_PollDefault));
      break;
  }
  return m_PollDefault;
}

LONG CKeylock::ReadUposVersion(LPCSTR DeviceName) {
  HKEY hKey = OpenDeviceKey(DeviceName);
  if (hKey == NULL) return KEYLOCK_SO_RELEASE_1_4;
  char value[16] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof(value) - 1;
  const LONG rc = RegQueryValueExA(hKey, "UposVersion", NULL, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(hKey);
  if (rc == ERROR_FILE_NOT_FOUND) return KEYLOCK_SO_RELEASE_1_4;
  if (rc == ERROR_SUCCESS && type == REG_SZ && std::strcmp(value, "1.4") == 0) return KEYLOCK_SO_RELEASE_1_4;
  if (rc == ERROR_SUCCESS && type == REG_SZ && std::strcmp(value, "1.16") == 0) return KEYLOCK_SO_RELEASE_1_16;
  if (rc == ERROR_SUCCESS && type == REG_SZ)
    TraceBasic(m_TraceFile, "%s: UposVersion '%s' is not 1.4 or 1.16, working at 1.4\n", value);
  else
    TraceBasic(m_TraceFile, "%s: UposVersion is not a REG_SZ of 1.4 or 1.16, working at 1.4\n");
  return KEYLOCK_SO_RELEASE_1_4;
}

LONG CKeylock::ReadPowerReporting(LPCSTR DeviceName) {
  DWORD value = 0;
  switch (ReadEntryDword(DeviceName, "PowerReporting", &value)) {
    case EntryDword::kAbsent:
      break;
    case EntryDword::kNumber:
      if (value <= static_cast<DWORD>(OPOS_PR_ADVANCED)) return static_cast<LONG>(value);
      TraceBasic(m_TraceFile, "%s: PowerReporting %u is not 0, 1 or 2, no power reporting\n",
                 static_cast<unsigned>(value));
      break;
    case EntryDword::kOther:
      TraceBasic(m_TraceFile, "%s: PowerReporting is not a REG_DWORD, no power reporting\n");
      break;
  }
  return OPOS_PR_NONE;
}

CKeylock::~CKeylock() {
  if (State != OPOS_S_CLOSED) {
    Close();
  } else if (HasMachinery()) {
    TearDownService();
  }
  if (m_TraceFile != NULL) {
    TraceBasic(m_TraceFile, "%s: Destructor called\n");
    CloseTrace(m_TraceFile);
  }
  if (m_hWaitsEnd != NULL) CloseHandle(m_hWaitsEnd);
  DeleteCriticalSection(&m_LifeLock);
  DeleteCriticalSection(&m_StatisticsLock);
  AfxOleUnlockApp();
}

void CKeylock::LockLife() {
  // The section would let its owner in again: a second take would be a fault.
  assert(!HoldsLifeLock());
  EnterCriticalSection(&m_LifeLock);
  m_LifeOwner = GetCurrentThreadId();
}

void CKeylock::UnlockLife() {
  assert(HoldsLifeLock());
  m_LifeOwner = 0;
  LeaveCriticalSection(&m_LifeLock);
}

BOOL CKeylock::BeginTransition() {
  const DWORD me = GetCurrentThreadId();
  CLifeGuard guard(*this);
  while (m_bInTransition != 0) {
    if (m_TransitionThread == me) return FALSE;
    // Inside a delivery of this object's window, whose end a Close on
    // another thread waits for before it detaches the window: waiting here
    // would wait for ever. The transition under way decides what happens.
    if (CEventInterface::DeliveringFor() == this) return FALSE;
    // Woken when the transition under way ends; looked at again with the
    // lock held, since another may have begun in between. The sleep leaves
    // the lock, so its owner is nobody meanwhile.
    m_LifeOwner = 0;
    SleepConditionVariableCS(&m_Settled, &m_LifeLock, INFINITE);
    m_LifeOwner = me;
  }
  m_bInTransition = 1;
  m_TransitionThread = me;
  return TRUE;
}

void CKeylock::EndTransition() {
  CLifeGuard guard(*this);
  assert(m_bInTransition != 0 && m_TransitionThread == GetCurrentThreadId());
  m_bInTransition = 0;
  m_TransitionThread = 0;
  WakeAllConditionVariable(&m_Settled);
}

LONG CKeylock::OpenService(LPCSTR DeviceClass, LPCSTR DeviceName, LPDISPATCH pDispatch) {
  LONG result = OPOS_SUCCESS;
  TraceBasic(m_TraceFile, "%s: OpenService(%s, %s) entered\n", DeviceClass != NULL ? DeviceClass : "",
             DeviceName != NULL ? DeviceName : "");
  // One open or close at a time: another under way on another thread is
  // waited for. Called from inside this thread's own open (by the control
  // object, while its names are looked up), or from inside a delivery while
  // another thread closes, it is refused.
  if (!BeginTransition()) {
    TraceBasic(m_TraceFile, "%s: OpenService() returning, rc=%d\n", static_cast<int>(OPOS_E_ILLEGAL));
    return SetResult(OPOS_E_ILLEGAL);
  }
  // Opened twice without Close: the open period ends as Close ends it (the
  // object is closed, its waits return OPOS_E_CLOSED) before the second
  // starts, so an open that fails below leaves a closed object.
  if (State.load() != OPOS_S_CLOSED || HasMachinery()) {
    {
      CLifeGuard guard(*this);
      State = OPOS_S_CLOSED;
    }
    if (HasMachinery()) TearDownService();
    m_CODispatch.ReleaseDispatch();
    EndWaits();
  }
  // What the open period counted goes to its device.
  FlushStatistics();
  m_PoweredSince = 0;

  (void)HasSecondKeyPosition(DeviceName);
  m_PollInterval = ReadPollInterval(DeviceName);
  // DeviceEnabled as the last period left it, given back if this open fails.
  LONG enabledBefore = 0;
  {
    // Power reporting as the device entry asks, and none asked for yet.
    const LONG reporting = ReadPowerReporting(DeviceName);
    // The level, and where its statistics are kept.
    const LONG release = ReadUposVersion(DeviceName);
    m_UposRelease = release;
    ServiceObjectVersion = release + KEYLOCK_SO_BUILD;
    m_StatisticsDevice = DeviceName != NULL ? DeviceName : "";
    CLifeGuard guard(*this);
    CapPowerReporting = reporting;
    // The new poller starts disabled: a device enabled when the last period
    // closed would have it report turns before this open has finished.
    enabledBefore = DeviceEnabled.exchange(0);
    PowerNotify = OPOS_PN_DISABLED;
    PowerState = OPOS_PS_UNKNOWN;
  }
  TraceBasic(m_TraceFile, "%s:In OpenService(Numlock = %d) \n", 0);
  TraceOpenSetup(m_TraceFile, DeviceName, m_PollInterval, CapPowerReporting, ServiceObjectVersion);

  // The phases, in order: the gates, the event thread, the window, the
  // poller, the control object's callbacks. Only a missing window fails the
  // open: a gate that could not be created makes the event thread's wait
  // fail, which ends the thread, and without the thread the records stay
  // queued.
  (void)CreateGates();
  (void)StartEventThread();
  // Without its window (no desktop for the process, the user-object quota
  // reached) the service cannot deliver an event: the open fails, and what
  // it started so far goes again.
  CEventInterface* pWnd = OpenEventWindow();
  if (pWnd == NULL) {
    TearDownService();
    DeviceEnabled = enabledBefore;
    EndTransition();
    TraceBasic(m_TraceFile, "%s: OpenService() returning, rc=%d\n", static_cast<int>(OPOS_E_NOSERVICE));
    return SetResult(OPOS_E_NOSERVICE);
  }

  (void)StartPoller();

  pWnd->m_bAccepting = 1;

  // A call into the control object: made without the lock.
  result = BindCOCallbacks(pDispatch);
  if (result == OPOS_SUCCESS) {
    // The time open counts as powered from here (at the 1.16 level).
    const ULONGLONG now = GetTickCount64();
    m_PoweredSince = AtUpos116() ? now : 0;
    m_LastStatisticsFlush = now;
    CLifeGuard guard(*this);
    DeviceEnabled = 0;
    // Every open period starts unfrozen, the property as its gate: a freeze
    // left from the last period would otherwise read 1 while updates flow.
    FreezeEvents = 0;
    if (m_hFreezeGate.load() != NULL) SetEvent(m_hFreezeGate.load());
    State = OPOS_S_IDLE;
    // Waits begun from now on belong to this open period.
    ResetEvent(m_hWaitsEnd);
  } else {
    // Nothing of a failed open stays running.
    TearDownService();
    DeviceEnabled = enabledBefore;
  }
  EndTransition();
  TraceBasic(m_TraceFile, "%s: OpenService() returning, rc=%d\n", static_cast<int>(result));
  return SetResult(result);
}

LONG CKeylock::Close() {
  TraceBasic(m_TraceFile, "%s: Close entered\n");
  // One open or close at a time; a second Close that waited for the first
  // finds the service closed and has nothing to take down. Called from
  // inside this thread's own open (by the control object) it does nothing;
  // from inside a delivery while another thread opens or closes, it leaves
  // the service to that thread, which goes on once the delivery returns.
  if (!BeginTransition()) {
    TraceBasic(m_TraceFile, "%s: Close returning, rc=%d\n", 0);
    return SetResult(OPOS_SUCCESS);
  }
  {
    // First of all no WaitForKeylockChange begins any more.
    CLifeGuard guard(*this);
    State = OPOS_S_CLOSED;
  }
  // Then, before anything waits for a delivery to end, every wait in
  // progress ends with OPOS_E_CLOSED: one made inside the control object's
  // callback holds that delivery, which the teardown waits for. This
  // method's own result goes first, so that OPOS_E_CLOSED is the ResultCode
  // a wait's caller reads.
  SetResult(OPOS_SUCCESS);
  EndWaits();
  if (HasMachinery()) TearDownService();
  // What the open period counted, with the time it was open, once the
  // poller has ended.
  FlushStatistics();
  m_CODispatch.ReleaseDispatch();
  TraceBasic(m_TraceFile, "%s: Close returning, rc=%d\n", 0);
  EndTransition();
  return OPOS_SUCCESS;
}

LONG CKeylock::Claim(LONG Timeout) {
  TraceBasic(m_TraceFile, "%s: Claim entered (Timeout=%d)\n", static_cast<int>(Timeout));
  TraceBasic(m_TraceFile, "%s: Claim returning, rc=%d (Timeout=%d)\n", static_cast<int>(OPOS_E_ILLEGAL),
             static_cast<int>(Timeout));
  return SetResult(OPOS_E_ILLEGAL);
}

LONG CKeylock::Release() {
  TraceBasic(m_TraceFile, "%s: Release entered\n");
  TraceBasic(m_TraceFile, "%s: Release returning, rc=%d\n", static_cast<int>(OPOS_E_ILLEGAL));
  return SetResult(OPOS_E_ILLEGAL);
}

LONG CKeylock::CheckHealth(LONG Level) {
  TraceBasic(m_TraceFile, "%s: CheckHealth entered (Level=%d)\n", static_cast<int>(Level));
  LONG result = CheckEnabled();
  if (result == OPOS_SUCCESS) {
    if (Level == OPOS_CH_INTERNAL || Level == OPOS_CH_EXTERNAL || Level == OPOS_CH_INTERACTIVE) {
      result = StartThread();
      if (result == OPOS_SUCCESS) {
        CString text;
        result = CheckKeySwitch(Level, text);
        TraceBasic(m_TraceFile, "%s: CheckHealth: %s\n", static_cast<LPCSTR>(text));
        CLifeGuard guard(*this);
        CheckHealthText = text;
      }
    } else {
      result = OPOS_E_ILLEGAL;
    }
  }
  TraceBasic(m_TraceFile, "%s: CheckHealth returning, rc=%d (Level=%d)\n", static_cast<int>(result),
             static_cast<int>(Level));
  return SetResult(result);
}

LONG CKeylock::CheckKeySwitch(LONG Level, CString& Text) {
  const char* check = Level == OPOS_CH_EXTERNAL      ? "External HCheck"
                      : Level == OPOS_CH_INTERACTIVE ? "Interactive HCheck"
                                                     : "Internal HCheck";
  // A reading of its own: the poller sleeps while the device is disabled,
  // and its last reading may be a period old.
  const CKeySwitchReading reading = ReadKeySwitchReach(m_Platform, m_PortIo);
  if (reading.Reach == KEYSWITCH_READABLE) {
    Text.Format("%s: Successful", check);
    return OPOS_SUCCESS;
  }
  // The step that failed names the cause; a reading that arrived but shows
  // no position is a fault of the switch (or of what answers in its place).
  char cause[160];
  DescribeKeySwitchReading(reading, cause, sizeof(cause));
  Text.Format("%s: %s", check, cause);
  return OPOS_E_NOHARDWARE;
}

LONG CKeylock::DirectIO(LONG Command, LONG* pData, BSTR* pString) {
  TraceBasic(m_TraceFile, "%s: DirectIO entered (Command=%d)\n", static_cast<int>(Command));
  const LONG result = Command == 1 ? OPOS_SUCCESS : OPOS_E_ILLEGAL;
  TraceBasic(m_TraceFile, "%s: DirectIO returning, rc=%d (Command=%d)\n", static_cast<int>(result),
             static_cast<int>(Command));
  return SetResult(result);
}

void CKeylock::PosEventMessage(LONG Message, LONG wParam, LONG lParam) {}

LONG CKeylock::StartThread() { return OPOS_SUCCESS; }

LONG CKeylock::BindCOCallbacks(LPDISPATCH pDispatch) {
  m_CODispatch.AttachDispatch(pDispatch, FALSE);
  if (pDispatch == NULL) {
    m_CODispatch.ReleaseDispatch();
    return OPOS_E_NOSERVICE;
  }
  struct Binding {
    const char* name;
    DISPID* field;
  };
  const Binding bindings[] = {
      {"SODirectIO", &m_CODispatch.m_dispidSODirectIO},
      {"SOStatusUpdate", &m_CODispatch.m_dispidSOStatusUpdate},
  };
  for (const Binding& b : bindings) {
    OLECHAR wide[32] = {};
    MultiByteToWideChar(CP_ACP, 0, b.name, -1, wide, 32);
    LPOLESTR names[1] = {wide};
    HRESULT hr = E_FAIL;
    try {
      hr = pDispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, b.field);
    } catch (...) {
      hr = E_FAIL;
    }
    if (hr != S_OK) {
      // Forget the interface without releasing it; the next name is not tried.
      m_CODispatch.ReleaseDispatch();
      return OPOS_E_NOSERVICE;
    }
  }
  return OPOS_SUCCESS;
}

void CKeylock::DoQueueEvents(CEventRecord* pEvent) {
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: DoQueueEvents(%x) entered\n", TracePtr(pEvent));
  BOOL posted = FALSE;
  CEventInterface* pWnd = m_pEventWnd.load();
  // A window whose creation failed has no handle, and a post to NULL would
  // go to this thread's own queue, where nobody takes the record: no window.
  if (pWnd != NULL && pWnd->m_hWnd != NULL)
    posted = PostMessageA(pWnd->m_hWnd, WM_COMMAND, ADD_EVENT_TO_QUEUE, reinterpret_cast<LPARAM>(pEvent));
  // Not posted: nobody else will ever own the record.
  if (!posted) delete pEvent;
  TraceDetail(m_TraceFile, m_bTraceAll, "%s: DoQueueEvents() returning\n");
}
