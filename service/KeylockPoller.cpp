// The key position poller: one thread per open service. Its baseline is
// read by StartPoller on the thread that opens the service, before the
// poller starts, so the key position is known when OpenService returns.
// While the device is disabled the poller sleeps (nothing reads the position
// then, and a turn made meanwhile is never reported); enabling takes a
// reading of its own as the new starting point and wakes it. The poller and
// DoDeviceEnabled write m_KeyPosition and PowerState, and hand on records,
// only under the lifecycle lock and only for a reading begun since the
// latest enabling (m_PollGeneration). Besides those the thread reads
// DeviceEnabled, CapPowerReporting, PowerNotify, m_Platform,
// m_PollInterval, m_PollBaseline, its two events and (for its trace lines)
// the freeze gates and the trace stream; records go out through
// DoQueueEvents, which takes them over. Its port access is its own: one
// driver handle kept for the poller's life, so a reading is two driver
// requests and no open or close, reopened after a failed request (the
// service object's CPortIo, which any thread may use, opens the driver for
// each request).
#include <windows.h>

#include <cassert>
#include <new>

#include "events/EventRecord.h"
#include "hardware/PortIo.h"
#include "opos/Opos.h"
#include "service/Keylock.h"
#include "trace/Trace.h"

namespace {

// A status update record of Number, or NULL when memory is short.
CEventRecord* NewStatusUpdate(LONG Number) {
  CEventRecord* record = new (std::nothrow) CEventRecord;
  if (record == nullptr) return nullptr;
  record->m_Type = STATUS_UPDATE_EVENT;
  record->m_Number = Number;
  record->m_Data = 1;
  return record;
}

// One reading on the poller's kept handle. A refused request closes that
// handle; one more reading on a fresh one then tells a driver that went
// away (it cannot be opened) from one that is there and refuses.
CKeySwitchReading PollerReading(LONG platform, CPortIo& io) {
  CKeySwitchReading reading = ReadKeySwitchReach(platform, io);
  if (reading.Status.Step == PORT_REQUEST_FAILED) reading = ReadKeySwitchReach(platform, io);
  return reading;
}

}  // namespace

const char* CKeylock::FreezeNote() const {
  // Only trace lines name it: with tracing off the gates are not looked at.
  if (m_TraceFile == NULL) return "";
  // The gates live from before the poller starts until after it ends.
  const bool property = GateClosed(m_hFreezeGate.load()), co = GateClosed(m_hCOFreezeGate.load());
  if (property && co) return "queued, held by FreezeEvents and COFreezeEvents";
  if (property) return "queued, held by FreezeEvents";
  if (co) return "queued, held by COFreezeEvents";
  return "queued";
}

void CKeylock::TraceChange(LONG From, LONG To, const char* Fate) const {
  TraceBasic(m_TraceFile, "%s: Key switch %s -> %s: %s\n", TracePositionName(From), TracePositionName(To), Fate);
}

BOOL CKeylock::StartPoller() {
  // m_PollBaseline and m_hPollStop are written only while no poller runs.
  assert(m_hPollThread == NULL);
  // One reading, synchronously: a position that decodes is the service's
  // position from the start and the poller's first comparison is against
  // it; one that does not leaves m_KeyPosition as it was, and the first
  // reading that decodes then counts as a change.
  const CKeySwitchReading baseline = ReadKeySwitchReach(m_Platform, m_PortIo);
  NoteSwitchReach(baseline);
  if (baseline.Position != 0) m_KeyPosition = baseline.Position;
  // Into the store at once: a turn another service counts later must find it.
  NoteStartingPosition(baseline.Position);
  FlushStatistics();
  m_PollBaseline = baseline.Position;

  m_hPollStop = CreateEventA(NULL, TRUE, FALSE, NULL);
  m_hPollWake = CreateEventA(NULL, FALSE, FALSE, NULL);
  m_hPollThread = CreateThread(NULL, 0, KeylockPollThread, this, 0, NULL);
  return m_hPollThread != NULL ? TRUE : FALSE;
}

LONG CKeylock::PowerStateFor(LONG Reach) const {
  if (Reach == KEYSWITCH_READABLE) return OPOS_PS_ONLINE;
  // Standard reporting knows only "off or offline"; advanced tells a driver
  // that is gone (off) from a switch that does not answer (offline).
  if (CapPowerReporting != OPOS_PR_ADVANCED) return OPOS_PS_OFF_OFFLINE;
  return Reach == KEYSWITCH_NO_DRIVER ? OPOS_PS_OFF : OPOS_PS_OFFLINE;
}

void CKeylock::NoteSwitchReach(const CKeySwitchReading& Reading) {
  if (Reading.Reach != KEYSWITCH_READABLE) CountStatistic(KEYLOCK_STAT_COMMUNICATION_ERROR);
  const LONG before = m_SwitchReach.exchange(Reading.Reach);
  const bool readable = Reading.Reach == KEYSWITCH_READABLE;
  if (readable == (before == KEYSWITCH_READABLE)) return;
  if (readable) {
    TraceBasic(m_TraceFile, "%s: key switch can be read again\n");
    return;
  }
  char cause[160];
  DescribeKeySwitchReading(Reading, cause, sizeof(cause));
  TraceBasic(m_TraceFile, "%s: key switch cannot be read: %s\n", cause);
}

BOOL CKeylock::QueueStatusUpdate(LONG Number) {
  CEventRecord* record = NewStatusUpdate(Number);
  if (record == nullptr) return FALSE;
  DoQueueEvents(record);
  return TRUE;
}

DWORD WINAPI KeylockPollThread(LPVOID pParam) {
  CKeylock* keylock = static_cast<CKeylock*>(pParam);
  if (keylock == nullptr) return 0;

  // Closed when the poller ends, before Close returns.
  CPortIo io;
  io.KeepDeviceOpen();
  const DWORD period = keylock->m_PollInterval;
  const HANDLE stop = keylock->m_hPollStop;
  const HANDLE wake = keylock->m_hPollWake.load();

  // The position last taken note of: the baseline, 0 when it did not
  // decode; taken again from each enabling.
  LONG generation = keylock->m_PollGeneration;
  LONG lastReported = keylock->m_PollBaseline;

  for (;;) {
    if (keylock->DeviceEnabled == 0) {
      // Asleep until enabled: the enabling reads the switch itself, and the
      // first reading here comes a period after it.
      HANDLE waits[2] = {stop, wake};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    } else {
      const LONG seen = keylock->m_PollGeneration;
      if (seen != generation) {
        generation = seen;
        lastReported = keylock->m_PollBaseline;
      }
      const CKeySwitchReading reading = PollerReading(keylock->m_Platform, io);
      keylock->NoteSwitchReach(reading);
      bool turned = false;
      {
        CKeylock::CLifeGuard guard(*keylock);
        // A reading begun before the latest enabling is stale: the
        // enabling's own reading is the starting point.
        if (keylock->m_PollGeneration == generation) {
          const bool enabled = keylock->DeviceEnabled != 0;
          // The state first: a switch that comes back tells so before the
          // turn made while it could not be read.
          if (enabled && keylock->CapPowerReporting != OPOS_PR_NONE && keylock->PowerNotify == OPOS_PN_ENABLED) {
            const LONG state = keylock->PowerStateFor(reading.Reach);
            const LONG before = keylock->PowerState.exchange(state);
            if (before != state) {
              TraceBasic(keylock->m_TraceFile, "%s: PowerState %d -> %d: %s\n", static_cast<int>(before),
                         static_cast<int>(state), keylock->FreezeNote());
              if (!keylock->QueueStatusUpdate(state))
                TraceBasic(keylock->m_TraceFile, "%s: PowerState %d not reported: out of memory\n",
                           static_cast<int>(state));
            }
          }
          // Only a reading that decodes counts: a failed or undecodable one
          // neither moves m_KeyPosition nor reports whatever it held before.
          if (reading.Position != 0) {
            keylock->m_KeyPosition = reading.Position;  // stored before any record is made
            if (reading.Position != lastReported) {
              CEventRecord* record = enabled ? NewStatusUpdate(reading.Position) : nullptr;
              if (!enabled) {
                keylock->TraceChange(lastReported, reading.Position,
                                     "not reported: the device is disabled (DeviceEnabled 0)");
              } else if (record == nullptr) {
                keylock->TraceChange(lastReported, reading.Position, "not reported: out of memory");
              } else {
                keylock->TraceChange(lastReported, reading.Position, keylock->FreezeNote());
                // Counted before the record can reach anyone, so that a
                // statistics method called once it arrived finds the turn.
                keylock->CountTurn(reading.Position);
                keylock->DoQueueEvents(record);
                turned = true;
              }
              // Noted whether reported or not: a change seen while disabled is never reported later.
              lastReported = reading.Position;
            }
          }
        }
      }
      // Outside the lock, which is never held across a registry change: a
      // turn's count goes to the store at once, failed readings' now and then.
      if (turned)
        keylock->FlushStatistics();
      else if (reading.Reach != KEYSWITCH_READABLE)
        keylock->FlushStatisticsNowAndThen();
    }
    // The pause ends early when the stop event is signaled (or cannot be waited on).
    if (WaitForSingleObject(stop, period) != WAIT_TIMEOUT) break;
  }
  return 0;
}
