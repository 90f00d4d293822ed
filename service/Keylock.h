// CKeylock: the OPOS Keylock service object.
//
// Threads: every method runs on the caller's thread (normally the control
// object's). An open service adds the event thread (EventThreadProc) and the
// poller thread (KeylockPollThread); the event window runs on the thread that
// called OpenService. The event thread uses what its CEventThreadLink holds
// and reaches this object only through the link while the service holds on to
// it, so it may outlive Close. Fields that one thread may write while another
// reads them are atomic 32-bit values or pointers (m_Terminating, m_pEventWnd,
// DeviceEnabled, m_KeyPosition, PowerState, the poller's starting point and
// wake event, the gate handles). The trace state, m_Platform and m_PortIo are
// written only during construction; m_hPollStop only before the poller starts
// and after it has ended; those threads only read them. Everything else is
// touched only on the caller's thread.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdio>

#include "mfclite/mfclite.h"
#include "events/CODispatchDriver.h"
#include "events/EventOwner.h"
#include "hardware/PortIo.h"
#include "opos/Opos.h"
#include "trace/Trace.h"

// The poller's period and WaitForKeylockChange's step, in milliseconds: the
// device entry's "PollInterval" value when it lies in the accepted range,
// else the default.
constexpr DWORD KEYLOCK_POLL_DEFAULT_MS = 500;
constexpr DWORD KEYLOCK_POLL_MIN_MS = 20;
constexpr DWORD KEYLOCK_POLL_MAX_MS = 5000;
// The period the installer and `keylock register --device` give a device
// entry they create without being told one: a turn shows within 100 ms at a
// cost that stays small (two driver requests per reading).
constexpr DWORD KEYLOCK_POLL_NEW_ENTRY_MS = 100;
// How long Close waits for the event thread to end (dispatching messages)
// before it goes on without it, in milliseconds.
constexpr DWORD KEYLOCK_CLOSE_BOUND_MS = 5000;

// The statistics a device keeps at the UnifiedPOS 1.16 level, in the order
// of their stored numbers (service/KeylockStatistics.cpp).
constexpr LONG KEYLOCK_STAT_HOURS_POWERED = 0;
constexpr LONG KEYLOCK_STAT_COMMUNICATION_ERROR = 1;
constexpr LONG KEYLOCK_STAT_LOCK_POSITION_CHANGE = 2;
constexpr LONG KEYLOCK_STAT_LOCK_POSITION = 3;  // then normal, supervisor
constexpr LONG KEYLOCK_STATISTIC_COUNT = 6;

class CEventInterface;
class CEventRecord;
class CEventThreadLink;
class CKeylock;
namespace keylock_test {
class KeylockProbe;
}

// The event thread's procedure (AfxBeginThread); the parameter is the
// service's CEventThreadLink, on which the thread holds a reference.
UINT EventThreadProc(LPVOID pParam);
// The key position poller (CreateThread); the parameter is the CKeylock.
DWORD WINAPI KeylockPollThread(LPVOID pParam);

// One row of the property table (CKeylock::Properties): what
// GetPropertyNumber, SetPropertyNumber, GetPropertyString and the keylock
// tool know of a property index. A number row has Number, a string row Text.
struct CKeylockProperty {
  LONG Index;
  const char* Name;
  // A number property's value as GetPropertyNumber hands it out; NULL for a
  // string property.
  LONG (*Number)(CKeylock& Keylock);
  // A string property's text; NULL for a number property.
  CString (*Text)(CKeylock& Keylock);
  // The number setter, which records its own result in ResultCode; NULL: the
  // property is read-only and SetPropertyNumber ignores it.
  LONG (CKeylock::*Set)(LONG Number);
  // NULL: served by every object at every device level. Otherwise whether
  // the object serves the row now (a row that exists only at some level, or
  // only for some open device); a row not served answers as an unknown index.
  BOOL (*Served)(const CKeylock& Keylock);
};

// The rows of the table, in index order within each kind.
struct CKeylockProperties {
  const CKeylockProperty* First;
  size_t Count;
  const CKeylockProperty* begin() const { return First; }
  const CKeylockProperty* end() const { return First + Count; }
};

// The service object. Any client thread may call any method (the class is
// registered ThreadingModel=Both). OpenService and Close run one at a time
// (a transition; the destructor's close is one too). State, FreezeEvents,
// CheckHealthText and the gate handles change only under the lifecycle
// lock, which is held for loads, stores and a gate's SetEvent/ResetEvent and
// never across a call into the control object or a wait. The poller writes
// m_KeyPosition (atomic) and posts records to the window; the event thread
// sees the gates through its link; only the window's thread calls into the
// control object.
class CKeylock : public CCmdTarget, public CEventOwner, private CTraceState {
  DECLARE_DYNCREATE(CKeylock)

 public:
  CKeylock();
  virtual ~CKeylock();
  virtual void OnFinalRelease();

  // Property access, driven by the property table.
  LONG GetPropertyNumber(LONG PropIndex);
  void SetPropertyNumber(LONG PropIndex, LONG Number);
  BSTR GetPropertyString(LONG PropIndex);
  void SetPropertyString(LONG PropIndex, LPCSTR String);
  // Every row of the table, served or not.
  static CKeylockProperties Properties();
  // The row for PropIndex if this object serves it now, else NULL.
  const CKeylockProperty* ServedProperty(LONG PropIndex) const;
  LONG COFreezeEvents(BOOL Freeze);
  LONG DoDeviceEnabled(LONG Enabled);
  LONG DoFreezeEvents(LONG Freeze);
  LONG DoBinaryConversion(LONG Value);
  LONG DoPowerNotify(LONG Number);
  LONG SetResult(LONG rc);
  LONG CheckEnabled();

  // Lifecycle and methods.
  LONG OpenService(LPCSTR DeviceClass, LPCSTR DeviceName, LPDISPATCH pDispatch);
  LONG Close();
  LONG Claim(LONG Timeout);
  LONG Release();
  LONG CheckHealth(LONG Level);
  // CheckHealth's test for levels 1 to 3: one key switch reading; puts the
  // outcome for CheckHealthText into Text and returns 0 or OPOS_E_NOHARDWARE.
  LONG CheckKeySwitch(LONG Level, CString& Text);
  LONG DirectIO(LONG Command, LONG* pData, BSTR* pString);
  void PosEventMessage(LONG Message, LONG wParam, LONG lParam) override;
  LONG StartThread();
  // Reads the key switch once on the calling thread (the poller's baseline,
  // into m_KeyPosition when it decodes), then starts the poller. TRUE when
  // the poller runs.
  BOOL StartPoller();
  LONG WaitForKeylockChange(LONG KeyPosition, LONG Timeout);

  // The UnifiedPOS 1.16 level: statistics (the counts of the device, kept in
  // its device entry) and firmware (none: both give 106).
  LONG ResetStatistics(LPCSTR StatisticsBuffer);
  LONG RetrieveStatistics(BSTR* pStatisticsBuffer);
  LONG UpdateStatistics(LPCSTR StatisticsBuffer);
  LONG CompareFirmwareVersion(LPCSTR FirmwareFileName, LONG* pResult);
  LONG UpdateFirmware(LPCSTR FirmwareFileName);
  // Whether the device opened last works at the 1.16 level.
  BOOL AtUpos116() const;

  // Event delivery.
  LONG BindCOCallbacks(LPDISPATCH pDispatch);
  // Hands a record to the event window; takes ownership.
  void DoQueueEvents(CEventRecord* pEvent);
  // The event thread's passes, run on the calling thread over a link of its
  // own, until m_Terminating is set or a gate cannot be waited on (the event
  // thread runs the same passes over the service's link).
  void DoEventThread();
  DWORD WaitWithMessages(HANDLE hObject, LONG Timeout);

  // What the event window asks of its owner (window thread only).
  LONG IsTerminating() const override { return m_Terminating.load(); }
  HANDLE EventsPendingEvent() const override { return m_hEventsPending.load(); }
  CCODispatchDriver& CODispatch() override { return m_CODispatch; }
  BOOL EventsFrozen() const override;
  void LockFreezes() override { LockLife(); }
  void UnlockFreezes() override { UnlockLife(); }

  // The lifecycle lock, a critical section. Held only for loads and stores of
  // the fields it guards (State, FreezeEvents, CheckHealthText, the creation
  // and closing of the gates, the transition below) and the gate's
  // SetEvent/ResetEvent, and by the event window from its look at the gates
  // until its call into the control object begins (LockFreezes); never
  // across a call into the control object or any wait but the transition's
  // sleep, which leaves it; never taken twice by one thread (checked in
  // debug builds).
  class CLifeGuard {
   public:
    explicit CLifeGuard(CKeylock& k) : m_k(k) { k.LockLife(); }
    ~CLifeGuard() { m_k.UnlockLife(); }
    CLifeGuard(const CLifeGuard&) = delete;
    CLifeGuard& operator=(const CLifeGuard&) = delete;

   private:
    CKeylock& m_k;
  };
  void LockLife();
  void UnlockLife();
  // Whether the calling thread holds the lifecycle lock.
  bool HoldsLifeLock() const { return m_LifeOwner.load() == GetCurrentThreadId(); }
  // OpenService and Close run one at a time: a transition begun on another
  // thread is waited for (a sleep on m_Settled, which leaves the lock while
  // it sleeps, without dispatching messages). FALSE for a call made on the thread of the
  // transition under way, from inside it (the control object's code that
  // OpenService calls): that call must not wait for itself. FALSE too for a
  // call from inside a delivery of this object's window while a transition
  // runs on another thread: a Close there waits for the delivery to end.
  BOOL BeginTransition();
  void EndTransition();

 protected:
  DECLARE_DISPATCH_MAP()
  DECLARE_INTERFACE_MAP()
  DECLARE_MESSAGE_MAP()

 private:
  friend class CEventThreadLink;
  friend class keylock_test::KeylockProbe;
  friend DWORD WINAPI KeylockPollThread(LPVOID pParam);

  static const CKeylockProperty s_Properties[];
  static const size_t s_PropertyCount;

  // Whether anything of an open period exists (a window, a link, a gate, a
  // thread or the poller's stop event).
  bool HasMachinery() const;
  // Takes down what OpenService started, in an order in which no thread ever
  // uses something already gone: the poller first (it posts to the window),
  // then the event thread (it reads the window), then the window, then the
  // gates, and lets go of the control object. Runs on the thread that calls
  // Close (or OpenService); touches only what exists. Writes no trace line
  // and changes no property.
  void TearDownService();

  // ---- OpenService's phases, in order (StartPoller and BindCOCallbacks
  // follow), and TearDownService's, in the reverse order. Each runs on the
  // thread of the transition; each touches only what exists.
  // The three gates (events pending not signaled, both freeze gates open),
  // created under the lifecycle lock, and m_Terminating cleared. FALSE when
  // one of them could not be created (the others stay, for the teardown).
  BOOL CreateGates();
  // The event thread over a new link, started; FALSE when there is none.
  BOOL StartEventThread();
  // The event window, created on the calling thread and attached; NULL when
  // it could not be created (then none is attached).
  CEventInterface* OpenEventWindow();
  // Signals the poller's stop event and waits up to BoundMs for the thread
  // to end, then closes its handles. FALSE when it had not ended by then:
  // its handles stay, for a later wait.
  BOOL StopPoller(DWORD BoundMs);
  // Raises the stop flags and opens the gates (under the lifecycle lock),
  // wakes the event thread, waits a bounded while for it to end, then lets
  // go of it and its link; a thread still running reaches neither this
  // object nor the window any more.
  void StopEventThread();
  // Detaches the window and destroys it (on its own thread: by a request
  // posted there).
  void CloseEventWindow();
  // Takes the gates out under the lifecycle lock and closes them.
  void CloseGates();
  // The device's poll period: its "PollInterval" value (REG_DWORD,
  // milliseconds) when that lies in the accepted range; otherwise the
  // default, and a value that is there but unusable is traced.
  DWORD ReadPollInterval(LPCSTR DeviceName);
  // Ends every WaitForKeylockChange of the open period that just ended: each
  // sees the count of Closes move and returns OPOS_E_CLOSED.
  void EndWaits();
  // The poller's line for a change it sees: the old and the new position and
  // what became of it (Fate), and what the freeze gates do to a record
  // queued now.
  void TraceChange(LONG From, LONG To, const char* Fate) const;
  void TracePropertyName(const char* Method, LONG PropIndex, const CKeylockProperty* Served, bool Setting) const;
  // A freeze gate that holds events back: made, and not signaled.
  static bool GateClosed(HANDLE gate) { return gate != NULL && WaitForSingleObject(gate, 0) == WAIT_TIMEOUT; }
  const char* FreezeNote() const;
  // The device's power reporting: its "PowerReporting" value (REG_DWORD, 0
  // none, 1 standard, 2 advanced); none when it is absent, and, traced, when
  // it holds anything else.
  LONG ReadPowerReporting(LPCSTR DeviceName);
  // The power state that a reading which came out as Reach stands for, by
  // the device's CapPowerReporting.
  LONG PowerStateFor(LONG Reach) const;
  // Takes note of whether a reading could be read: the first that cannot
  // after one that could, and the first that can after one that could not,
  // write a basic trace line each.
  void NoteSwitchReach(const CKeySwitchReading& Reading);
  // A status update carrying Number (a position or a power state) handed to
  // the event window; dropped when no record can be made.
  BOOL QueueStatusUpdate(LONG Number);
  // The device's level: its "UposVersion" value (REG_SZ) "1.4" or "1.16",
  // as the release part of ServiceObjectVersion; 1.4 when it is absent, and,
  // traced, when it holds anything else.
  LONG ReadUposVersion(LPCSTR DeviceName);
  // Counting at the 1.16 level (no effect at 1.4): one more of a statistic,
  // and a reported turn to Position. Any thread.
  void CountStatistic(LONG Statistic);
  void CountTurn(LONG Position);
  // A position read as a starting point (OpenService, enabling): the next
  // turn counts from it. Any thread.
  void NoteStartingPosition(LONG Position);
  // Adds what was counted since the last flush (and the time open) to the
  // device's store; FALSE when the store could not be written (traced).
  BOOL FlushStatistics();
  // The same, at most once a second (the poller, while readings fail).
  void FlushStatisticsNowAndThen();
  // The statistics methods' checks, and their ending: ResultCodeExtended
  // 280 with 114, else 0.
  LONG StatisticsAllowed() const;
  LONG StatisticsResult(LONG rc);
  // ResetStatistics (names) and UpdateStatistics (name=value pairs): all or
  // nothing.
  LONG ChangeStatistics(const char* Method, LPCSTR Buffer, bool Update);

  // ---- The caller's properties (the OPOS fields). Read and written on the
  // caller's thread through the property table and the methods; State,
  // FreezeEvents and CheckHealthText change under the lifecycle lock, and
  // DeviceEnabled, read by the poller, is atomic.
  CString CheckHealthText;
  LONG Claimed;
  std::atomic<LONG> DeviceEnabled;
  std::atomic<LONG> FreezeEvents;
  std::atomic<LONG> ResultCode;
  LONG ResultCodeExtended;
  std::atomic<LONG> State;
  std::atomic<LONG> BinaryConversion;
  // The device entry's power reporting, from OpenService on; read by the
  // poller.
  std::atomic<LONG> CapPowerReporting;
  std::atomic<LONG> PowerNotify;
  // Written by the poller and by DoDeviceEnabled, under the lifecycle lock.
  std::atomic<LONG> PowerState;
  CString ServiceObjectDescription;
  // By the level of the device opened last (OpenService); any thread reads it.
  std::atomic<LONG> ServiceObjectVersion;
  CString DeviceDescription;
  CString DeviceName;

  // ---- The device: fixed at construction; any thread reads them. The
  // position is the poller's (its only writer once the service runs).
  LONG m_Platform;
  CPortIo m_PortIo;
  std::atomic<LONG> m_KeyPosition;

  // ---- Timing, fixed at construction (KeylockProbe may shorten both before
  // an open): the poll period used when the device entry sets none or an
  // unusable one, and Close's wait for the event thread.
  DWORD m_PollDefault;
  DWORD m_CloseBound;

  // ---- The open period's machinery: made by OpenService and taken down by
  // Close, both inside a transition on the thread that runs it; the gates
  // are created and closed under the lifecycle lock, which a freeze on any
  // thread takes to move one. The event thread reaches these only through
  // its link, the window only through CEventOwner.
  std::atomic<LONG> m_Terminating;
  std::atomic<CEventInterface*> m_pEventWnd;
  std::atomic<HANDLE> m_hEventsPending;
  std::atomic<HANDLE> m_hFreezeGate;
  std::atomic<HANDLE> m_hCOFreezeGate;
  CCODispatchDriver m_CODispatch;
  CWinThread* m_pEventThread;
  // A duplicate of the event thread's handle that outlives its thread object.
  HANDLE m_hEventThreadDone;
  // What the event thread uses, shared with it (see CEventThreadLink); from
  // OpenService until Close has let go of the thread.
  CEventThreadLink* m_pEventLink;
  // The poller's thread handle and the event that ends its pause at once.
  HANDLE m_hPollThread;
  HANDLE m_hPollStop;
  // The poll period of the open service, set by OpenService before the
  // poller starts; the poller and WaitForKeylockChange only read it.
  std::atomic<DWORD> m_PollInterval;
  // The poller's starting point: the position of the reading taken by
  // StartPoller, and again by each enabling (0: it did not decode), and the
  // number of enablings so far, which tells the poller that a reading it
  // began before the latest one is stale. Written by StartPoller before the
  // poller starts and by DoDeviceEnabled under the lifecycle lock; the
  // poller compares the generation under that lock.
  std::atomic<LONG> m_PollBaseline;
  std::atomic<LONG> m_PollGeneration;
  // Wakes the poller, which sleeps while the device is disabled (auto-reset;
  // from StartPoller until the poller has ended; signaled under the lock).
  std::atomic<HANDLE> m_hPollWake;
  // Whether the last reading of the key switch could be read
  // (KEYSWITCH_READABLE or what kept it from being read): a change is traced
  // once, by whichever thread's reading saw it.
  std::atomic<LONG> m_SwitchReach;

  // ---- The level and the statistics. m_UposRelease (0 until an
  // OpenService reads the device entry) and m_StatisticsDevice are set by
  // OpenService before the poller starts; the counts not yet in the store
  // are added by the poller and taken out by whichever thread flushes; the
  // powered clock (the tick of the last flush while open, 0 while closed)
  // and the last flush's tick are exchanged atomically.
  std::atomic<LONG> m_UposRelease;
  CString m_StatisticsDevice;
  std::atomic<LONG> m_PendingCounts[KEYLOCK_STATISTIC_COUNT];
  // The turn and the starting position not yet in the store (0: none): the
  // store keeps the position last counted, so that two services open on the
  // same device count a turn once.
  std::atomic<LONG> m_PendingTurn;
  std::atomic<LONG> m_PendingStart;
  std::atomic<ULONGLONG> m_PoweredSince;
  std::atomic<ULONGLONG> m_LastStatisticsFlush;
  // Held by a flush from taking the pending counts out to the store's
  // write, and by a statistics method over its flush and its own use of the
  // store: a turn counted before its record was queued is then in every
  // answer given once the record has arrived, whichever thread flushed it.
  // Taken last (nothing else is locked while it is held); recursive, as a
  // critical section is, so a method's flush takes it again.
  CRITICAL_SECTION m_StatisticsLock;

  // ---- The lifecycle: the lock itself and the thread that holds it (0:
  // none; written by the holder), whether OpenService or Close is under way
  // and on which thread (under the lock), and the condition variable that
  // the end of a transition wakes.
  CRITICAL_SECTION m_LifeLock;
  std::atomic<DWORD> m_LifeOwner;
  LONG m_bInTransition;
  DWORD m_TransitionThread;
  CONDITION_VARIABLE m_Settled;
  // Waits end with the service: the number of Closes so far, and the event
  // that Close signals and a successful OpenService resets (manual reset),
  // which WaitForKeylockChange's steps wait on.
  std::atomic<LONG> m_Closes;
  HANDLE m_hWaitsEnd;

  // ---- The trace state (m_TraceFile, m_bTraceAll, m_LogPath) is the
  // CTraceState base: opened by the constructor, closed by the destructor
  // after its last line, only read in between.
};
