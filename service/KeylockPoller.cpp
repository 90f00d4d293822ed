// The key position poller: one thread per open service. Its baseline is
// read by StartPoller on the thread that opens the service, before the
// poller starts, so the key position is known when OpenService returns;
// from then on the poller thread is the only writer of m_KeyPosition. The
// thread reads DeviceEnabled, m_Platform, m_PollInterval, m_PollBaseline,
// m_hPollStop and (for its trace line) the freeze gates and the trace
// stream of its service object, nothing else; records go out through
// DoQueueEvents, which takes them over. Its port access is its own: one
// driver handle kept for the poller's life, so a reading is two driver
// requests and no open or close (the service object's CPortIo, which any
// thread may use, opens the driver for each request).
#include <windows.h>

#include <cassert>
#include <new>

#include "events/EventRecord.h"
#include "hardware/PortIo.h"
#include "opos/Opos.h"
#include "service/Keylock.h"
#include "trace/Trace.h"

LONG CKeylock::ReadPosition(CPortIo& Io) const { return DecodeKeySwitch(ReadKeySwitch(m_Platform, Io)); }

const char* CKeylock::FreezeNote() const {
  // The gates live from before the poller starts until after it ends.
  auto closed = [](HANDLE gate) { return gate != NULL && WaitForSingleObject(gate, 0) == WAIT_TIMEOUT; };
  const bool property = closed(m_hFreezeGate.load()), co = closed(m_hCOFreezeGate.load());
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
  const LONG baseline = ReadPosition(m_PortIo);
  if (baseline != 0) m_KeyPosition = baseline;
  m_PollBaseline = baseline;

  m_hPollStop = CreateEventA(NULL, TRUE, FALSE, NULL);
  m_hPollThread = CreateThread(NULL, 0, KeylockPollThread, this, 0, NULL);
  return m_hPollThread != NULL ? TRUE : FALSE;
}

DWORD WINAPI KeylockPollThread(LPVOID pParam) {
  CKeylock* keylock = static_cast<CKeylock*>(pParam);
  if (keylock == nullptr) return 0;

  // Closed when the poller ends, before Close returns.
  CPortIo io;
  io.KeepDeviceOpen();
  const DWORD period = keylock->m_PollInterval;

  // The position last taken note of: the baseline, 0 when it did not decode.
  LONG lastReported = keylock->m_PollBaseline;

  for (;;) {
    const LONG position = keylock->ReadPosition(io);
    // Only a reading that decodes counts: a failed or undecodable reading
    // neither moves m_KeyPosition nor reports whatever it held before.
    if (position != 0) {
      keylock->m_KeyPosition = position;  // stored before any record is made
      if (position != lastReported) {
        if (keylock->DeviceEnabled != 0) {
          CEventRecord* record = new (std::nothrow) CEventRecord;
          if (record != nullptr) {
            record->m_Type = STATUS_UPDATE_EVENT;
            record->m_Number = position;
            record->m_Data = 1;
            keylock->TraceChange(lastReported, position, keylock->FreezeNote());
            keylock->DoQueueEvents(record);
          } else {
            keylock->TraceChange(lastReported, position, "not reported: out of memory");
          }
        } else {
          keylock->TraceChange(lastReported, position, "not reported: the device is disabled (DeviceEnabled 0)");
        }
        // Noted whether reported or not: a change seen while disabled is never reported later.
        lastReported = position;
      }
    }
    // The pause ends early when the stop event is signaled (or cannot be waited on).
    if (WaitForSingleObject(keylock->m_hPollStop, period) != WAIT_TIMEOUT) break;
  }
  return 0;
}
