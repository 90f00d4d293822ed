// CKeylock: construction and the property setters.
// Everything here runs on the caller's thread. The fields that any thread may
// write are atomic; the setters that move a gate or the device's state take
// the lifecycle lock, so they run one at a time with OpenService and Close.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "hardware/PortIo.h"
#include "opos/Opos.h"
#include "service/Keylock.h"
#include "trace/Trace.h"

namespace {
// Opens (Freeze 0) or closes one freeze gate, under the lifecycle lock, so
// the gate is not closed meanwhile. Outside the open period there is no
// gate, and nothing to touch; a closing service keeps its gates open for the
// event thread's end.
void MoveFreezeGate(const std::atomic<HANDLE>& gate, LONG Freeze, const std::atomic<LONG>& terminating) {
  const HANDLE h = gate.load();
  if (h == NULL) return;
  if (Freeze == 0)
    SetEvent(h);
  else if (terminating.load() == 0)
    ResetEvent(h);
}
}  // namespace

CKeylock::CKeylock()
    : CheckHealthText(""),
      Claimed(0),
      DeviceEnabled(0),
      FreezeEvents(0),
      ResultCode(OPOS_SUCCESS),
      ResultCodeExtended(0),
      State(OPOS_S_CLOSED),
      BinaryConversion(OPOS_BC_NONE),
      CapPowerReporting(OPOS_PR_NONE),
      PowerNotify(OPOS_PN_DISABLED),
      PowerState(OPOS_PS_UNKNOWN),
      ServiceObjectDescription(KEYLOCK_SO_DESCRIPTION),
      ServiceObjectVersion(KEYLOCK_SO_RELEASE_1_4 + KEYLOCK_SO_BUILD),
      DeviceDescription(KEYLOCK_DEVICE_DESCRIPTION),
      DeviceName(KEYLOCK_DEVICE_NAME),
      m_Platform(0),
      m_PortIo(),
      m_KeyPosition(0),  // no position until a reading decodes (OpenService takes the first)
      m_PollDefault(KEYLOCK_POLL_DEFAULT_MS),
      m_CloseBound(KEYLOCK_CLOSE_BOUND_MS),
      m_Terminating(0),
      m_pEventWnd(nullptr),
      m_hEventsPending(NULL),
      m_hFreezeGate(NULL),
      m_hCOFreezeGate(NULL),
      m_CODispatch(),
      m_pEventThread(NULL),
      m_hEventThreadDone(NULL),
      m_pEventLink(NULL),
      m_hPollThread(NULL),
      m_hPollStop(NULL),
      m_PollInterval(KEYLOCK_POLL_DEFAULT_MS),
      m_PollBaseline(0),
      m_PollGeneration(0),
      m_hPollWake(NULL),
      m_SwitchReach(KEYSWITCH_READABLE),
      m_UposRelease(0),
      m_StatisticsDevice(""),
      m_PendingTurn(0),
      m_PendingStart(0),
      m_PoweredSince(0),
      m_LastStatisticsFlush(0),
      m_LifeOwner(0),
      m_bInTransition(0),
      m_TransitionThread(0),
      m_Closes(0),
      m_hWaitsEnd(CreateEventA(NULL, TRUE, FALSE, NULL)) {
  // A short spin first: the lock is held for a few loads and stores at a time.
  InitializeCriticalSectionAndSpinCount(&m_LifeLock, 1000);
  InitializeConditionVariable(&m_Settled);
  InitializeCriticalSection(&m_StatisticsLock);
  for (std::atomic<LONG>& count : m_PendingCounts) count = 0;
  EnableAutomation();
  // Each live object keeps the module loaded; the destructor gives the lock back.
  AfxOleLockApp();
  OpenTrace();
  m_Platform = DetectPlatform();
}

void CKeylock::OnFinalRelease() { CCmdTarget::OnFinalRelease(); }

LONG CKeylock::COFreezeEvents(BOOL Freeze) {
  TraceBasic(m_TraceFile, "%s: COFreezeEvents entered (Freeze=%d)\n", Freeze);
  {
    CLifeGuard guard(*this);
    MoveFreezeGate(m_hCOFreezeGate, Freeze ? 1 : 0, m_Terminating);
  }
  TraceBasic(m_TraceFile, "%s: COFreezeEvents returning (Freeze=%d)\n", Freeze);
  return OPOS_SUCCESS;  // not recorded: ResultCode keeps the last method's result
}

LONG CKeylock::DoDeviceEnabled(LONG Enabled) {
  TraceBasic(m_TraceFile, "%s: DoDeviceEnabled entered (Enabled=%d)\n", Enabled);
  // Enabling an open service takes one reading, as OpenService does: the
  // poller slept while the device was disabled, and this reading is its new
  // starting point (a turn made while disabled is never reported). Taken
  // before the lock, which is never held across a driver request.
  const bool enabling = Enabled != 0 && DeviceEnabled == 0 && m_hPollWake.load() != NULL;
  CKeySwitchReading reading;
  if (enabling) {
    reading = ReadKeySwitchReach(m_Platform, m_PortIo);
    NoteSwitchReach(reading);
  }
  {
    // One at a time with OpenService, which disables the device it opens,
    // and with the poller's hand-off of what it read.
    CLifeGuard guard(*this);
    const HANDLE wake = m_hPollWake.load();
    if (Enabled == 0) {
      DeviceEnabled = 0;
      PowerState = OPOS_PS_UNKNOWN;
    } else if (DeviceEnabled == 0 && enabling && wake != NULL) {
      // A turn made while the device was disabled: the poller slept, and it
      // is not reported; the log tells it.
      if (reading.Position != 0 && reading.Position != m_KeyPosition)
        TraceChange(m_KeyPosition, reading.Position, "not reported: turned while the device was disabled");
      if (reading.Position != 0) m_KeyPosition = reading.Position;
      NoteStartingPosition(reading.Position);
      m_PollBaseline = reading.Position;
      ++m_PollGeneration;
      DeviceEnabled = 1;
      // The application that asked for power reporting learns the state
      // found at once.
      if (CapPowerReporting != OPOS_PR_NONE && PowerNotify == OPOS_PN_ENABLED) {
        PowerState = PowerStateFor(reading.Reach);
        QueueStatusUpdate(PowerState);
      }
      SetEvent(wake);
    } else {
      DeviceEnabled = 1;
    }
  }
  // The starting point goes to the store at once, outside the lock.
  if (enabling) FlushStatistics();
  TraceBasic(m_TraceFile, "%s: DoDeviceEnabled returning, rc=%d (Enabled=%d)\n", OPOS_SUCCESS, Enabled);
  return SetResult(OPOS_SUCCESS);
}

LONG CKeylock::DoFreezeEvents(LONG Freeze) {
  TraceBasic(m_TraceFile, "%s: DoFreezeEvents entered (Freeze=%d)\n", Freeze);
  {
    // The property and the gate move together; without a gate only the
    // property changes.
    CLifeGuard guard(*this);
    FreezeEvents = Freeze;
    MoveFreezeGate(m_hFreezeGate, Freeze, m_Terminating);
  }
  TraceBasic(m_TraceFile, "%s: DoFreezeEvents returning (Freeze=%d)\n", Freeze);
  return SetResult(OPOS_SUCCESS);
}

LONG CKeylock::DoBinaryConversion(LONG Value) {
  TraceBasic(m_TraceFile, "%s: DoBinaryConversion entered (Enabled=%d)\n", Value);
  LONG rc = OPOS_SUCCESS;
  if (Value == OPOS_BC_NONE || Value == OPOS_BC_NIBBLE || Value == OPOS_BC_DECIMAL)
    BinaryConversion = Value;
  else
    rc = OPOS_E_ILLEGAL;
  TraceBasic(m_TraceFile, "%s: DoBinaryConversion returning, rc=%d (Enabled=%d)\n", rc, Value);
  return SetResult(rc);
}

LONG CKeylock::DoPowerNotify(LONG Number) {
  TraceBasic(m_TraceFile, "%s: DoPowerNotify entered (Number=%d)\n", Number);
  LONG rc = OPOS_E_ILLEGAL;
  {
    // Without power reporting every change is refused and PowerNotify stays
    // 0; with it, 0 or 1 may be set while the device is disabled.
    CLifeGuard guard(*this);
    if (CapPowerReporting != OPOS_PR_NONE && DeviceEnabled == 0 &&
        (Number == OPOS_PN_DISABLED || Number == OPOS_PN_ENABLED)) {
      PowerNotify = Number;
      rc = OPOS_SUCCESS;
    }
  }
  TraceBasic(m_TraceFile, "%s: DoPowerNotify returning, rc=%d (Number=%d)\n", rc, Number);
  return SetResult(rc);
}

LONG CKeylock::SetResult(LONG rc) {
  ResultCode = rc;
  return rc;
}

LONG CKeylock::CheckEnabled() { return DeviceEnabled != 0 ? OPOS_SUCCESS : OPOS_E_DISABLED; }

BOOL CKeylock::EventsFrozen() const {
  // Called by the window while it is attached, so the gates are those of the
  // open period and stay open handles meanwhile.
  return GateClosed(m_hFreezeGate.load()) || GateClosed(m_hCOFreezeGate.load()) ? TRUE : FALSE;
}
