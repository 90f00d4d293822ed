// The event window on its own: commands posted to it, what it delivers into
// the control object, what it deletes, and its trace lines. No event thread
// runs here: the test posts FIRE_EVENT_TO_CO itself, the way that thread does.
#include <gtest/gtest.h>

#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "keylock_probe.h"
#include "keylock_test.h"
#include "test_co.h"
#include "events/EventInterface.h"
#include "service/Keylock.h"

using namespace keylock_test;

namespace {

// A service object that is not opened, with just what the window needs of
// it: the gates and a bound control object.
class EventWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }

  // Kept apart from SetUp so that a test can build a second window after taking down the first,
  // and so that the trace tests can put it off until their capture exists.
  void Build() {
    keylock = std::make_unique<CKeylock>();
    ASSERT_TRUE(KeylockProbe(*keylock).CreateGates());
    ASSERT_EQ(OPOS_SUCCESS, keylock->BindCOCallbacks(&co));
    wnd = KeylockProbe(*keylock).CreateWindowHere();
    ASSERT_NE(nullptr, wnd);
  }
  bool EventsPending() { return KeylockProbe(*keylock).GateSignaled(Gate::EventsPending); }
  // Wraps whatever wnd points at now, so a probe taken after a second Build sees the new window.
  EventWindowProbe Window() { return EventWindowProbe(wnd); }

  // The service object's destructor takes down the window and the event.
  void TearDown() override { keylock.reset(); }

  // Posting just queues the command on this thread. The window acts on it when Drain dispatches,
  // so state checked between Post and Drain is still the old one.
  void Post(WPARAM command, LPARAM lParam) {
    ASSERT_TRUE(PostMessageA(Window().Handle(), WM_COMMAND, command, lParam));
  }
  // The pointer travels as a plain integer and the window takes the record over. The test must not
  // delete it or use it once the queue has been drained.
  void Add(CEventRecord* record) { Post(ADD_EVENT_TO_QUEUE, reinterpret_cast<LPARAM>(record)); }
  // Every posted command is in this thread's queue already: one drain runs
  // them all, in order.
  static void Drain() {
    // The NULL window filter takes messages for every window of this thread, and PeekMessageA
    // returns at once when none is left, so a drain never blocks. A message posted by a handler
    // during the drain is run by the same drain.
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  std::vector<LONG> QueuedTypes() { return Window().QueuedTypes(); }

  TestCO co;
  std::unique_ptr<CKeylock> keylock;
  // Borrowed from keylock: it dangles from keylock.reset() until Build sets it again.
  CEventInterface* wnd = nullptr;
  // Declared after keylock, so it would be destroyed first. TearDown therefore resets keylock
  // explicitly, while records that are still queued can count their deletion here.
  std::atomic<int> deleted{0};
};

TEST_F(EventWindowTest, RecordsReachTheControlObjectInPostingOrderAndAreDeleted) {
  // The numbers are out of order on purpose: a queue sorted by number would deliver 1, 2, 3 and
  // fail the check below.
  for (LONG n : {3, 1, 2}) Add(new CountedRecord(deleted, STATUS_UPDATE_EVENT, n));
  Drain();
  EXPECT_FALSE(Window().QueueEmpty());
  EXPECT_TRUE(EventsPending());
  EXPECT_EQ(0, deleted.load());
  // One FIRE_EVENT_TO_CO takes at most one record, so three records need three posts. The
  // parameter is the DataEventEnabled value, which does not hold back status updates.
  for (int i = 0; i < 3; ++i) Post(FIRE_EVENT_TO_CO, 1);
  Drain();
  EXPECT_EQ((std::vector<LONG>{3, 1, 2}), co.StatusUpdates());
  EXPECT_EQ(3, deleted.load());
  EXPECT_TRUE(Window().QueueEmpty());
  EXPECT_TRUE(Window().FireCompleteSignaled());
  EXPECT_EQ(0, co.BadShapes());
}

struct SelectionCase {
  const char* name;
  std::vector<LONG> queued;  // types, in order; status updates carry 10 + index
  LONG dataEventEnabled;
  std::vector<LONG> delivered;
  std::vector<LONG> remaining;
  // False when the fire found nothing it could take, even if records remain: two data events with
  // data events disabled stay queued, yet the gate is reset. After a fire that took a record it
  // stays signaled, and the next fire finds out whether there is more.
  bool pendingAfter;  // events-pending state after one FIRE_EVENT_TO_CO
};
std::ostream& operator<<(std::ostream& os, const SelectionCase& c) { return os << c.name; }

class FireSelectionTest : public EventWindowTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(FireSelectionTest, OneFireTakesTheFirstEligibleRecord) {
  const SelectionCase& c = GetParam();
  // The number gives away the position in the queue: with a data event at index 0 and a status
  // update at index 1, a delivery of 11 proves that the second record went out.
  for (size_t i = 0; i < c.queued.size(); ++i)
    Add(new CountedRecord(deleted, c.queued[i], static_cast<LONG>(10 + i)));
  Drain();
  // With an empty queue no add has signaled the gate, so without this line the expected false
  // would hold even if the fire never reset it.
  KeylockProbe(*keylock).SetGate(Gate::EventsPending, true);  // as the event thread sees it
  // Reset first, so that the signal checked below can come from this fire alone.
  Window().SetFireComplete(false);
  Post(FIRE_EVENT_TO_CO, c.dataEventEnabled);
  Drain();
  EXPECT_EQ(c.delivered, co.StatusUpdates());
  EXPECT_EQ(c.remaining, QueuedTypes());
  // Counts records taken without a call too: an enabled data event ahead of a status update gives
  // 2 - 1 = 1 deleted, while nothing is delivered.
  EXPECT_EQ(static_cast<int>(c.queued.size() - c.remaining.size()), deleted.load());
  EXPECT_EQ(c.remaining.empty(), Window().QueueEmpty());
  EXPECT_EQ(c.pendingAfter, EventsPending());
  EXPECT_TRUE(Window().FireCompleteSignaled());
}

// Position decides, not type: a status update at the head goes out first even with data events
// enabled. A disabled data event is stepped over and keeps its place, whereas an enabled one, or a
// type the window does not know, uses up the fire without reaching the control object.
INSTANTIATE_TEST_SUITE_P(
    Cases, FireSelectionTest,
    ::testing::Values(
        SelectionCase{"EmptyQueue", {}, 1, {}, {}, false},
        SelectionCase{"DataEventPassedOverWhenDisabled", {DATA_EVENT, STATUS_UPDATE_EVENT}, 0, {11}, {DATA_EVENT}, true},
        SelectionCase{"DataEventTakenSilentlyWhenEnabled",
                      {DATA_EVENT, STATUS_UPDATE_EVENT},
                      1,
                      {},
                      {STATUS_UPDATE_EVENT},
                      true},
        SelectionCase{"OnlyDataEventsAndDisabled", {DATA_EVENT, DATA_EVENT}, 0, {}, {DATA_EVENT, DATA_EVENT}, false},
        SelectionCase{"UnknownTypeTakenWithoutCall", {3, STATUS_UPDATE_EVENT}, 0, {}, {STATUS_UPDATE_EVENT}, true},
        SelectionCase{"StatusAheadOfData", {STATUS_UPDATE_EVENT, DATA_EVENT}, 1, {10}, {DATA_EVENT}, true}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_F(EventWindowTest, DirectIOEventPassesNumberDataAndStringAndFreesWhatTheControlObjectLeft) {
  auto* record = new CountedRecord(deleted, DIRECTIO_EVENT, 9);
  record->m_Data = 4;
  OLECHAR abc[4];
  // The length -1 converts the terminating null as well, so three letters fill exactly four
  // elements and SysAllocString finds its end.
  MultiByteToWideChar(CP_ACP, 0, "abc", -1, abc, 4);
  record->m_String = SysAllocString(abc);
  // Both arguments are passed by pointer and may be changed. The handler frees the old string
  // before storing its own, which leaves exactly one string for the record to free.
  co.m_OnDirectIO = [](LONG, LONG* pData, BSTR* pString) {
    // The control object replaces both; the record must free the new string.
    *pData = 77;
    OLECHAR xyz[4];
    MultiByteToWideChar(CP_ACP, 0, "xyz", -1, xyz, 4);
    SysFreeString(*pString);
    *pString = SysAllocString(xyz);
  };
  Add(record);
  Post(FIRE_EVENT_TO_CO, 1);
  Drain();
  const auto calls = co.DirectIOCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(9, calls[0].number);
  // These are the values as they were passed in, 4 and "abc", not the 77 and "xyz" that the
  // handler left behind.
  EXPECT_EQ(4, calls[0].data);
  EXPECT_EQ("abc", calls[0].text);
  EXPECT_EQ(1, deleted.load());
  EXPECT_EQ(0, co.BadShapes());
}

TEST_F(EventWindowTest, AFailingControlObjectStillGetsEveryRecordAndFireCompletes) {
  co.m_InvokeResult = DISP_E_EXCEPTION;
  for (LONG n : {1, 2}) Add(new CountedRecord(deleted, STATUS_UPDATE_EVENT, n));
  Drain();
  // Fired one at a time with fire complete reset in between, so that each failed call has to
  // signal it anew. A single check after both fires could not tell which of them did.
  for (int i = 0; i < 2; ++i) {
    Window().SetFireComplete(false);
    Post(FIRE_EVENT_TO_CO, 1);
    Drain();
    EXPECT_TRUE(Window().FireCompleteSignaled()) << "fire " << i;
  }
  EXPECT_EQ((std::vector<LONG>{1, 2}), co.StatusUpdates());
  EXPECT_EQ(2, deleted.load());
}

struct RefusalCase {
  const char* name;
  bool nullRecord;
  // Must be exactly 1 for a record to be taken: the cases show 0 and 2 both refused, so this is
  // not a plain true or false test.
  LONG accepting;
  bool detached;
};
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class RefusalTest : public EventWindowTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ARefusedRecordIsDeletedAndEventsPendingUntouched) {
  const RefusalCase& c = GetParam();
  // Every case differs from a working window in one point. The null record, for example, meets an
  // accepting window with an owner, so nothing else can explain the refusal.
  Window().SetAccepting(c.accepting);
  if (c.detached) Window().SetOwner(NULL);
  if (c.nullRecord) {
    Post(ADD_EVENT_TO_QUEUE, 0);
  } else {
    // Its string goes with it (LeakSanitizer would see it otherwise).
    auto* record = new CountedRecord(deleted, DIRECTIO_EVENT, 1);
    OLECHAR text[8];
    MultiByteToWideChar(CP_ACP, 0, "dropped", -1, text, 8);
    record->m_String = SysAllocString(text);
    Add(record);
  }
  Drain();
  // A null record has nothing to delete. In the other cases the window already owns the record
  // when it refuses it, and would leak it if it merely returned.
  EXPECT_EQ(c.nullRecord ? 0 : 1, deleted.load());
  EXPECT_TRUE(QueuedTypes().empty());
  EXPECT_FALSE(EventsPending());
  // Gives the window its owner back before TearDown, so the teardown starts from the state Build
  // set up.
  Window().SetOwner(keylock.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest,
                         ::testing::Values(RefusalCase{"NullRecord", true, 1, false},
                                           RefusalCase{"NotYetAccepting", false, 0, false},
                                           RefusalCase{"AcceptingNotExactlyOne", false, 2, false},
                                           RefusalCase{"NoOwner", false, 1, true}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(EventWindowTest, ClearDeletesEverythingButLeavesEventsPendingSignaled) {
  for (int i = 0; i < 3; ++i) Add(new CountedRecord(deleted));
  Drain();
  ASSERT_TRUE(EventsPending());
  Post(CLEAR_EVENT_QUEUE, 0);
  Drain();
  EXPECT_EQ(3, deleted.load());
  EXPECT_TRUE(Window().QueueEmpty());
  // Clearing empties the queue without touching the gate. The signal left over costs one fire that
  // finds nothing, and that fire resets the gate, as the EmptyQueue case above shows.
  EXPECT_TRUE(EventsPending());
}

TEST_F(EventWindowTest, AddKeyQueuesAStatusUpdateWithStatusZeroWhateverItsParameter) {
  // A nonzero parameter, so that the status 0 expected below cannot simply be the parameter passed
  // through.
  Post(ADD_KEY_TO_QUEUE, 0x1234);
  Drain();
  ASSERT_EQ(std::vector<LONG>{STATUS_UPDATE_EVENT}, QueuedTypes());
  Post(FIRE_EVENT_TO_CO, 1);
  Drain();
  EXPECT_EQ(std::vector<LONG>{0}, co.StatusUpdates());
}

TEST_F(EventWindowTest, ACommandWithAHighHalfIsNotACommand) {
  Add(new CountedRecord(deleted, STATUS_UPDATE_EVENT, 2));
  Drain();
  // Both values have bit 16 set above a 16-bit low half. The window must compare the whole
  // parameter: one that looked at the low half alone could act on them and disturb the queued
  // record.
  Post(0x1FF35, 1);
  Post(0x1FF37, 0);
  Drain();
  EXPECT_TRUE(co.StatusUpdates().empty());
  EXPECT_EQ(std::vector<LONG>{STATUS_UPDATE_EVENT}, QueuedTypes());
  EXPECT_EQ(0, deleted.load());
}

TEST_F(EventWindowTest, DestroyingTheWindowDeletesQueuedAndStillPostedRecords) {
  for (int i = 0; i < 2; ++i) Add(new CountedRecord(deleted));
  Drain();
  Add(new CountedRecord(deleted));  // still in the thread's queue
  EXPECT_EQ(0, g_bWindowDestroying.load());
  keylock.reset();
  // Two records from the window's own queue and one whose add command was never dispatched. That
  // last one is reachable just through the posted message, so the teardown has to fetch it from
  // there.
  EXPECT_EQ(3, deleted.load());
  EXPECT_EQ(1, g_bWindowDestroying.load());
  // Nothing of the old window is left for a later drain to run.
  Drain();
  EXPECT_EQ(3, deleted.load());
  Build();
  // Building a window sets the flag back to 0, so a 1 seen later belongs to the latest window and
  // not to an earlier one.
  EXPECT_EQ(0, g_bWindowDestroying.load());
}

// Trace lines need the switches set before the window is constructed.
class EventWindowTraceTest : public EventWindowTest {
 protected:
  // Empty so that no window exists yet when the test body begins; each test calls Start with the
  // detail level it needs.
  void SetUp() override {}
  void Start(bool detail) {
    trace = std::make_unique<TraceCapture>(detail);
    Build();
  }
  // The window goes while the capture is still in place. Left to the destructors the order would
  // be reversed, since members of a derived class are destroyed before those of its base.
  void TearDown() override {
    keylock.reset();
    trace.reset();
  }
  std::unique_ptr<TraceCapture> trace;
};

TEST_F(EventWindowTraceTest, CommandsWriteTheirDetailLines) {
  Start(true);
  Post(ADD_KEY_TO_QUEUE, 0x1234);
  Post(FIRE_EVENT_TO_CO, 1);
  // The first fire takes the record that the key command queued. This one meets an empty queue and
  // accounts for the line with Event=0x0 and Empty=1.
  Post(FIRE_EVENT_TO_CO, 1);
  Post(CLEAR_EVENT_QUEUE, 0);
  Drain();
  for (const char* line : {": ADD_EVENT_TO_QUEUE: lParam=0x1234", ": AddKeyToQueue(0x1234) entered",
                           ": AddKeyToQueue(0x1234) returning", ": FIRE_EVENT_TO_CO: DataEventEnabled=1",
                           ": FireEventToCO() entered", ": FireEventToCO() Event=0x0, Empty=1",
                           ": FireEventToCO setting event processing complete", ": FireEventToCO() returning",
                           ": CLEAR_EVENT_QUEUE:"})
    EXPECT_TRUE(trace->Has(line)) << line;
  char created[64];
  // The line contains the address of the service object, which differs from run to run, so the
  // expected text is put together here.
  std::snprintf(created, sizeof(created), ": CEventInterface(0x%x) created", TracePtr(keylock.get()));
  EXPECT_TRUE(trace->Has(created));
}

TEST_F(EventWindowTraceTest, HighHalfCommandWritesNoCommandLine) {
  Start(true);
  Post(0x1FF35, 1);
  // A real command after it: its line shows the detail lines are being
  // written, so the missing one is not just an empty log.
  Post(CLEAR_EVENT_QUEUE, 0);
  Drain();
  ASSERT_TRUE(trace->Has(": CLEAR_EVENT_QUEUE:"));
  for (const std::string& l : trace->Lines()) EXPECT_EQ(std::string::npos, l.find("FIRE_EVENT_TO_CO")) << l;
}

struct PosmCase {
  const char* name;
  UINT message;
  WPARAM wParam;
  const char* basicLine;  // nullptr: none
  const char* entered;
};
std::ostream& operator<<(std::ostream& os, const PosmCase& c) { return os << c.name; }

class PosmTest : public EventWindowTraceTest, public ::testing::WithParamInterface<PosmCase> {};

TEST_P(PosmTest, DecodesIntoItsLinesAndAnswersOne) {
  const PosmCase& c = GetParam();
  Start(true);
  ASSERT_TRUE(PostMessageA(Window().Handle(), c.message, c.wParam, 5));
  Drain();
  if (c.basicLine != nullptr) {
    EXPECT_TRUE(trace->Has(c.basicLine)) << c.basicLine;
  }
  // Checked before the handler is called directly below, so the line must come from the posted
  // message.
  EXPECT_TRUE(trace->Has(c.entered)) << c.entered;
  // PostMessageA gives no access to the handler's result, so the handler is called a second time,
  // directly, to read it. The last branch takes any remaining message, so a new case with another
  // message needs its own branch.
  const LRESULT r = c.message == POSM_SYS_DEVICE_OFFLINE  ? wnd->OnSysDeviceOffline(c.wParam, 5)
                    : c.message == POSM_SYS_DEVICE_ONLINE ? wnd->OnSysDeviceOnline(c.wParam, 5)
                    : c.message == POSM_SYS_DEVICE_RELEASED ? wnd->OnSysDeviceReleased(c.wParam, 5)
                                                            : wnd->OnKbdStatusChange(c.wParam, 5);
  EXPECT_EQ(1, r);
  // The service was never opened, and a device message must neither change its state nor reach the
  // control object.
  EXPECT_EQ(OPOS_S_CLOSED, keylock->GetPropertyNumber(PIDX_State));
  EXPECT_TRUE(co.StatusUpdates().empty());
}

// The offline and online parameters split into four bytes from the top: 0x01020304 gives slot 1,
// port 2, device 3, subtype 4. They print in hex, and a0 to d0 also show that bytes with the high
// bit set are not sign-extended. The released handle is the low byte in decimal: 0x1234 gives
// 0x34, which is 52.
INSTANTIATE_TEST_SUITE_P(
    Cases, PosmTest,
    ::testing::Values(
        PosmCase{"Offline", POSM_SYS_DEVICE_OFFLINE, 0x01020304,
                 ": POSM_SYS_DEVICE_OFFLINE:  slot=1, port=2, device=3, subtype=4",
                 ": OnSysDeviceOffline(0x1020304, 0x5) Entered"},
        PosmCase{"Online", POSM_SYS_DEVICE_ONLINE, 0xA0B0C0D0,
                 ": POSM_SYS_DEVICE_ONLINE:  slot=a0, port=b0, device=c0, subtype=d0",
                 ": OnSysDeviceOnline(0xa0b0c0d0, 0x5) Entered"},
        PosmCase{"Released", POSM_SYS_DEVICE_RELEASED, 0x1234, ": POSM_SYS_DEVICE_RELEASED: devHandle=52",
                 ": OnSysDeviceReleased(0x1234, 0x5) Entered"},
        PosmCase{"KbdStatusChange", POSM_KBD_STATUS_CHANGE, 7, ": POSM_KBD_STATUS_CHANGE",
                 ": OnKbdStatusChange(0x7, 0x5) Entered"}),
    [](const ::testing::TestParamInfo<PosmCase>& info) { return std::string(info.param.name); });

TEST_F(EventWindowTraceTest, DecodeLinesAreBasicLines) {
  // With detail off, the decoded line for the released device is still written, while the keyboard
  // status line and the Entered lines are not.
  Start(false);
  ASSERT_TRUE(PostMessageA(Window().Handle(), POSM_SYS_DEVICE_RELEASED, 0x1234, 0));
  ASSERT_TRUE(PostMessageA(Window().Handle(), POSM_KBD_STATUS_CHANGE, 1, 0));
  Drain();
  std::vector<std::string> window;
  // Keeps just the lines about these messages, so that other basic lines, from building the window
  // for instance, cannot upset the exact comparison.
  for (const std::string& l : trace->Lines())
    if (l.find("POSM") != std::string::npos || l.find("OnKbd") != std::string::npos ||
        l.find("OnSys") != std::string::npos)
      window.push_back(l);
  EXPECT_EQ(std::vector<std::string>{": POSM_SYS_DEVICE_RELEASED: devHandle=52"}, window);
}

}  // namespace
