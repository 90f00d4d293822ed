// Window classes, hidden windows, thread message queues and the wait that
// includes the queue, as Windows defines them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_test_support.h"

namespace {

using conformance::DrainQueue;
using conformance::Handle;
using conformance::kBound;
using conformance::PumpUntil;
using conformance::TestThread;

// These numbers lie at WM_USER and above, where Windows sends nothing to this class by itself, so
// each one in a log comes from a test and passes Interesting(). kOrdered and kOther have no case
// in RecordingProc: they are recorded and then get DefWindowProcA's answer, 0.
constexpr UINT kOrdered = WM_USER + 1;   // wParam: sequence number
constexpr UINT kQuit = WM_USER + 2;      // handler calls PostQuitMessage(wParam)
constexpr UINT kEcho = WM_USER + 3;      // handler answers wParam * 2
constexpr UINT kOther = WM_USER + 4;     // recorded only
// Example: wParam 5 makes the other window answer kEcho with 10, and the sender gets 11.
constexpr UINT kSendBack = WM_USER + 5;  // handler sends kEcho(wParam) to the window lParam, answers that + 1

// One call of the window procedure. The thread id is taken inside the call, so it names the thread
// that ran the procedure and not the one that posted or sent the message.
struct Seen {
  UINT msg;
  WPARAM wParam;
  DWORD tid;
};

// What one window's procedure saw; lives in the test, the window finds it
// through GWLP_USERDATA (set from lpCreateParams at WM_NCCREATE).
struct WindowLog {
  // There is no lock. Only the window's own thread appends, so a test whose window lives on
  // another thread reads this after joining that thread.
  std::vector<Seen> seen;
  // Both answers must be set before the window is made, because WM_NCCREATE and WM_CREATE arrive
  // inside CreateWindowExA. FALSE here refuses the window, as does -1 in createResult.
  LRESULT ncCreateResult = TRUE;
  LRESULT createResult = 0;
  LPVOID createParams = nullptr;

  // The messages the tests reason about; Windows sends others (sizing,
  // activation) that the tests leave out.
  std::vector<UINT> Interesting() const {
    std::vector<UINT> out;
    for (const Seen& s : seen)
      if (s.msg == WM_NCCREATE || s.msg == WM_CREATE || s.msg == WM_DESTROY || s.msg == WM_NCDESTROY ||
          s.msg >= WM_USER)
        out.push_back(s.msg);
    return out;
  }
};

// Records each message in the window's log and then answers as the log or the message says.
// Because the log is found through the window and not through a global, several windows on several
// threads can share this procedure.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
    // Stored before the lookup below, so that WM_NCCREATE itself is already recorded. A message
    // that reaches the window earlier finds a null pointer and goes to DefWindowProcA unrecorded.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* log = reinterpret_cast<WindowLog*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (log != nullptr) {
    log->seen.push_back(Seen{msg, wParam, GetCurrentThreadId()});
    switch (msg) {
      case WM_NCCREATE:
        return log->ncCreateResult;
      case WM_CREATE:
        // Kept apart from GWLP_USERDATA, so a test can check that WM_CREATE carries the same
        // pointer as WM_NCCREATE.
        log->createParams = reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams;
        return log->createResult;
      case kQuit:
        // The quit goes to the thread that runs this procedure. That is how a test ends another
        // thread's message loop: it posts kQuit to a window of that thread.
        PostQuitMessage(static_cast<int>(wParam));
        return 0;
      case kEcho:
        return static_cast<LRESULT>(wParam * 2);
      case kSendBack:
        // A send from within a procedure: this thread now waits for the window in lParam, whose
        // thread may itself be waiting for this answer.
        return SendMessageA(reinterpret_cast<HWND>(lParam), kEcho, wParam, 0) + 1;
      default:
        break;
    }
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Registers the class on first use. The static initializer runs once even when several threads
// come here together, and the class then stays registered for the rest of the process. If
// registration fails, MakeWindow returns NULL.
const char* RecorderClass() {
  static const char* name = [] {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = RecordingProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "ConformanceRecorder";
    RegisterClassA(&wc);
    return "ConformanceRecorder";
  }();
  return name;
}

// Makes the window on the calling thread, which then owns it and must be the one to destroy it.
// The window keeps the bare log pointer, so the log has to outlive it. The default parent makes a
// message-only window, which is never shown and gets no broadcasts.
HWND MakeWindow(WindowLog* log, HWND parent = HWND_MESSAGE) {
  return CreateWindowExA(0, RecorderClass(), "", 0, 1, 1, 1, 1, parent, NULL, GetModuleHandleA(NULL), log);
}

// Each test starts and ends with an empty queue on the test thread.
class Queue : public ::testing::Test {
 protected:
  // The queue belongs to the thread and outlives a test, so a message or quit left behind by one
  // test would turn up in the next.
  void SetUp() override { DrainQueue(); }
  void TearDown() override { DrainQueue(); }
};

// ---- Creation ------------------------------------------------------------------------

struct CreateCase {
  const char* name;
  bool messageOnly;
  LRESULT ncCreateResult;
  LRESULT createResult;
  bool created;
};

class CreationTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreationTest, CreateMessagesDecideTheOutcome) {
  const CreateCase& c = GetParam();
  WindowLog log;
  log.ncCreateResult = c.ncCreateResult;
  log.createResult = c.createResult;
  // A NULL parent makes a top-level window; HWND_MESSAGE makes a message-only one.
  HWND hwnd = MakeWindow(&log, c.messageOnly ? HWND_MESSAGE : NULL);
  // Copied before any DestroyWindow, so for a window that was created the list holds the creation
  // messages alone.
  const std::vector<UINT> seen = log.Interesting();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), static_cast<UINT>(WM_NCCREATE));
  if (!c.created) {
    EXPECT_EQ(hwnd, static_cast<HWND>(NULL));
    // The half-made window is torn down before CreateWindowExA returns, and
    // WM_NCDESTROY is the last message it gets: a class library that frees
    // its window object there has freed it by the time NULL comes back.
    // After a refused WM_CREATE, Windows sends WM_DESTROY before it; Wine 8
    // does not.
    if (c.ncCreateResult == FALSE) {
      EXPECT_EQ(seen, (std::vector<UINT>{WM_NCCREATE, WM_NCDESTROY}));
    } else {
      // The iterator arithmetic below needs two messages at the front and one at the back. With
      // three messages the range between them is empty; with four it holds the one that must be
      // WM_DESTROY.
      ASSERT_GE(seen.size(), 3u);
      EXPECT_EQ(std::vector<UINT>(seen.begin(), seen.begin() + 2), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
      EXPECT_EQ(seen.back(), static_cast<UINT>(WM_NCDESTROY));
      const std::vector<UINT> between(seen.begin() + 2, seen.end() - 1);
      EXPECT_TRUE(between.empty() || between == std::vector<UINT>{WM_DESTROY});
    }
    return;
  }
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  EXPECT_EQ(seen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(log.createParams, &log);
  EXPECT_TRUE(IsWindow(hwnd));
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_TRUE(DestroyWindow(hwnd));
}

// Each refusal changes one answer from the good pair TRUE and 0. NcCreateRefuses never gets as far
// as WM_CREATE, so its createResult plays no part.
INSTANTIATE_TEST_SUITE_P(
    Windows, CreationTest,
    ::testing::Values(CreateCase{"MessageOnly", true, TRUE, 0, true}, CreateCase{"TopLevel", false, TRUE, 0, true},
                      CreateCase{"NcCreateRefuses", true, FALSE, 0, false},
                      CreateCase{"CreateRefuses", true, TRUE, -1, false}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

TEST(Windows, UnknownClassCreatesNothing) {
  // Cleared first, so that an error left by an earlier call cannot pass for this one's.
  SetLastError(0);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchConformanceClass", "", 0, 0, 0, 1, 1, HWND_MESSAGE, NULL,
                            GetModuleHandleA(NULL), NULL),
            static_cast<HWND>(NULL));
  // Windows answers ERROR_CANNOT_FIND_WND_CLASS; Wine the class error of
  // UnregisterClassA.
  const DWORD error = GetLastError();
  EXPECT_TRUE(error == static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS) ||
              error == static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST))
      << error;
}

// Follows one class through its life: registered, refused a second time, found under another
// spelling, held by a living window, removed, and then unknown. It uses a name of its own because
// removing the shared recorder class would break the other tests.
TEST(Windows, ClassRegistrationIsUniqueAndGuardedByItsWindows) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = RecordingProc;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "ConformanceOnce";
  ASSERT_NE(RegisterClassA(&wc), 0);
  SetLastError(0);
  EXPECT_EQ(RegisterClassA(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

  WNDCLASSA info = {};
  ASSERT_TRUE(GetClassInfoA(GetModuleHandleA(NULL), "conformanceonce", &info));  // names ignore case
  EXPECT_EQ(info.lpfnWndProc, &RecordingProc);

  WindowLog log;
  HWND hwnd = CreateWindowExA(0, "ConformanceOnce", "", 0, 0, 0, 1, 1, HWND_MESSAGE, NULL, GetModuleHandleA(NULL),
                              &log);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  SetLastError(0);
  // A class cannot go while one of its windows exists. The same call succeeds below once the
  // window is destroyed.
  EXPECT_FALSE(UnregisterClassA("ConformanceOnce", GetModuleHandleA(NULL)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  ASSERT_TRUE(DestroyWindow(hwnd));
  EXPECT_TRUE(UnregisterClassA("ConformanceOnce", GetModuleHandleA(NULL)));

  // Once the class is gone, looking it up (call 0) and removing it again (call 1) must fail with
  // the same error.
  for (int call = 0; call < 2; ++call) {
    SetLastError(0);
    const BOOL ok = call == 0 ? GetClassInfoA(GetModuleHandleA(NULL), "ConformanceOnce", &info)
                              : UnregisterClassA("ConformanceOnce", GetModuleHandleA(NULL));
    EXPECT_FALSE(ok) << call;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST)) << call;
  }
}

// ---- Destruction ---------------------------------------------------------------------

TEST_F(Queue, DestroyWindowEndsWithNcDestroyAndDropsWhatWasQueued) {
  WindowLog log;
  HWND hwnd = MakeWindow(&log);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  // Nothing pumps the queue before DestroyWindow, so both messages are still waiting when the
  // window goes.
  ASSERT_TRUE(PostMessageA(hwnd, kOrdered, 1, 0));
  ASSERT_TRUE(PostMessageA(hwnd, kOrdered, 2, 0));
  ASSERT_TRUE(DestroyWindow(hwnd));

  const std::vector<UINT> seen = log.Interesting();
  ASSERT_GE(seen.size(), 2u);
  // The full list would be WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY, so index 4 - 2 is
  // WM_DESTROY. A queued kOrdered delivered during destruction would appear in this list too,
  // since it is above WM_USER.
  EXPECT_EQ(seen[seen.size() - 2], static_cast<UINT>(WM_DESTROY));
  EXPECT_EQ(log.seen.back().msg, static_cast<UINT>(WM_NCDESTROY)) << "a message came after WM_NCDESTROY";
  // The unfiltered count; the check at the end shows that neither the pumping nor the failed post
  // reached the procedure again.
  const size_t seenAtDestroy = log.seen.size();

  EXPECT_FALSE(IsWindow(hwnd));
  MSG msg;
  // Messages for other windows of the thread may be in the queue, so they are dispatched and only
  // those for the dead window count as failures.
  while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
    EXPECT_NE(msg.hwnd, hwnd) << "message " << msg.message << " survived the window";
    DispatchMessageA(&msg);
  }
  SetLastError(0);
  EXPECT_FALSE(PostMessageA(hwnd, kOrdered, 3, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(log.seen.size(), seenAtDestroy);
}

// A window can be destroyed only by the thread that created it. The owner makes it and waits while
// the test thread tries and fails, then destroys it itself.
TEST(Windows, DestroyWindowFromAnotherThreadFailsAndChangesNothing) {
  WindowLog log;
  HWND hwnd = NULL;
  Handle ready(CreateEventA(NULL, TRUE, FALSE, NULL));
  Handle done(CreateEventA(NULL, TRUE, FALSE, NULL));
  BOOL ownerDestroyed = FALSE;
  TestThread owner([&] {
    hwnd = MakeWindow(&log);
    // Signalled after hwnd is written, so the test thread sees the finished value once its wait
    // returns. The other tests with an owner thread hand over their window the same way.
    SetEvent(ready.get());
    WaitForSingleObject(done.get(), kBound);
    // Kept in a variable and checked on the test thread after the join.
    ownerDestroyed = DestroyWindow(hwnd);
  });
  ASSERT_EQ(WaitForSingleObject(ready.get(), kBound), WAIT_OBJECT_0);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  SetLastError(0);
  EXPECT_FALSE(DestroyWindow(hwnd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(IsWindow(hwnd));
  ASSERT_TRUE(SetEvent(done.get()));
  ASSERT_TRUE(owner.Join());
  EXPECT_TRUE(ownerDestroyed);
  // WM_DESTROY came once, from the owner's own call, on the owner's thread.
  int destroys = 0;
  for (const Seen& s : log.seen)
    if (s.msg == WM_DESTROY) {
      ++destroys;
      EXPECT_EQ(s.tid, owner.id());
    }
  EXPECT_EQ(destroys, 1);
}

// The owner never calls DestroyWindow: the end of the thread alone has to remove both its window
// and its queue.
TEST(Windows, WindowsAndQueueOfAnEndedThreadAreGone) {
  WindowLog log;
  HWND hwnd = NULL;
  DWORD tid = 0;
  {
    TestThread owner([&] {
      hwnd = MakeWindow(&log);
      MSG msg;
      PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);  // make sure the thread has a queue
    });
    // The thread must have ended before its window and id are tried, or the posts below could
    // still succeed.
    ASSERT_TRUE(owner.Join());
    tid = owner.id();
  }
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  EXPECT_FALSE(IsWindow(hwnd));
  SetLastError(0);
  EXPECT_FALSE(PostMessageA(hwnd, kOrdered, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageA(tid, kOrdered, 0, 0));
  // Windows documents ERROR_INVALID_THREAD_ID; Wine answers
  // ERROR_INVALID_PARAMETER.
  const DWORD error = GetLastError();
  EXPECT_TRUE(error == static_cast<DWORD>(ERROR_INVALID_THREAD_ID) ||
              error == static_cast<DWORD>(ERROR_INVALID_PARAMETER))
      << error;
}

// ---- Posting and dispatching -------------------------------------------------------

TEST(Messages, PostedMessagesAreDispatchedInOrderOnlyOnTheWindowsThread) {
  constexpr WPARAM kCount = 200;
  WindowLog log;
  HWND hwnd = NULL;
  bool quit = false;
  Handle ready(CreateEventA(NULL, TRUE, FALSE, NULL));
  TestThread owner([&] {
    hwnd = MakeWindow(&log);
    SetEvent(ready.get());
    // The condition never holds, so the loop is meant to end through the quit that kQuit posts;
    // the flag tells that it did.
    PumpUntil([] { return false; }, &quit);
    DestroyWindow(hwnd);
  });
  ASSERT_EQ(WaitForSingleObject(ready.get(), kBound), WAIT_OBJECT_0);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  for (WPARAM i = 0; i < kCount; ++i) ASSERT_TRUE(PostMessageA(hwnd, kOrdered, i, 0)) << i;
  ASSERT_TRUE(PostMessageA(hwnd, kQuit, 0, 0));
  ASSERT_TRUE(owner.Join());
  EXPECT_TRUE(quit);

  std::vector<WPARAM> order;
  for (const Seen& s : log.seen) {
    // Covers every recorded message, including those of creation and destruction, and not just the
    // posted ones.
    EXPECT_EQ(s.tid, owner.id()) << "message " << s.msg << " ran on another thread";
    if (s.msg == kOrdered) order.push_back(s.wParam);
  }
  ASSERT_EQ(order.size(), kCount);
  for (WPARAM i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i);
}

// Four threads post 500 messages each to one window. Messages of different senders may mix in any
// way, but each sender's own must arrive complete and in order.
TEST(Messages, ConcurrentPostersLoseNothingAndKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr WPARAM kEach = 500;
  WindowLog log;
  HWND hwnd = NULL;
  Handle ready(CreateEventA(NULL, TRUE, FALSE, NULL));
  Handle go(CreateEventA(NULL, TRUE, FALSE, NULL));
  TestThread owner([&] {
    hwnd = MakeWindow(&log);
    SetEvent(ready.get());
    PumpUntil([] { return false; });
    DestroyWindow(hwnd);
  });
  ASSERT_EQ(WaitForSingleObject(ready.get(), kBound), WAIT_OBJECT_0);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  {
    std::vector<TestThread*> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.push_back(new TestThread([&, s] {
        WaitForSingleObject(go.get(), kBound);
        // The sender goes in the high bits and the sequence number in the low 16: sender 2's
        // message 7 is 0x20007. The numbers stop at 499, so they never run into the sender's bits.
        // A failed post is not reported here; it shows up as a gap in the check below.
        for (WPARAM i = 0; i < kEach; ++i) PostMessageA(hwnd, kOrdered, (static_cast<WPARAM>(s) << 16) | i, 0);
      }));
    ASSERT_TRUE(SetEvent(go.get()));  // all start together
    // The kQuit below must be the last post, so it counts on each delete returning only after that
    // sender has ended.
    for (TestThread* t : senders) delete t;
  }
  ASSERT_TRUE(PostMessageA(hwnd, kQuit, 0, 0));  // after every sender's last post
  ASSERT_TRUE(owner.Join());

  // The sequence number expected next from each sender. After 0x20007, next[2] is 8, and a 9
  // coming then would be reported as a gap.
  WPARAM next[kSenders] = {};
  for (const Seen& s : log.seen) {
    if (s.msg != kOrdered) continue;
    const int sender = static_cast<int>(s.wParam >> 16);
    // Stops before a bad sender number could index outside the array.
    ASSERT_LT(sender, kSenders);
    EXPECT_EQ(s.wParam & 0xFFFF, next[sender]) << "sender " << sender;
    next[sender] = (s.wParam & 0xFFFF) + 1;
  }
  // Catches what the loop cannot: messages lost at the end of a sender's run leave no later one to
  // show the gap.
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kEach) << "sender " << s;
}

TEST_F(Queue, PeekRemoveTakesEachMessageOnceAndNoRemoveLeavesIt) {
  for (UINT i = 0; i < 3; ++i) ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP + i, i, 0));
  MSG msg;
  // Two looks without removal must both show the first message, and the loop below still finds all
  // three.
  for (int look = 0; look < 2; ++look) {
    ASSERT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP));
  }
  for (UINT i = 0; i < 3; ++i) {
    ASSERT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) << i;
    EXPECT_EQ(msg.message, WM_APP + i);
    EXPECT_EQ(msg.wParam, static_cast<WPARAM>(i));
    EXPECT_EQ(msg.hwnd, static_cast<HWND>(NULL));
  }
  EXPECT_FALSE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE));
}

// A filter for PeekMessageA and the message it should pick from a fixed queue of three. low and
// high both 0 mean no limit on the message number.
struct FilterCase {
  const char* name;
  bool windowFilter;  // filter on the test's window
  bool threadOnly;    // filter (HWND)-1: thread messages only
  UINT low;
  UINT high;
  UINT expected;
  bool forWindow;     // the expected message is the window's
};

class PeekFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PeekFilterTest, TakesTheFirstMatchingMessage) {
  const FilterCase& c = GetParam();
  DrainQueue();
  WindowLog log;
  HWND hwnd = MakeWindow(&log);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  // Queue: thread WM_APP+1, window WM_USER+1, thread WM_USER+2.
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP + 1, 0, 0));
  ASSERT_TRUE(PostMessageA(hwnd, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 2, 0, 0));
  // A window handle limits the look to that window, -1 to messages posted to the thread with no
  // window, and NULL to nothing. windowFilter wins if both flags are set.
  HWND filter = c.windowFilter ? hwnd : c.threadOnly ? reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)) : NULL;
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, filter, c.low, c.high, PM_REMOVE));
  EXPECT_EQ(msg.message, c.expected);
  EXPECT_EQ(msg.hwnd, c.forWindow ? hwnd : static_cast<HWND>(NULL));
  EXPECT_TRUE(DestroyWindow(hwnd));
  // Two of the three messages were not taken and must not reach the next case.
  DrainQueue();
}

// Range skips WM_APP + 1 because it lies above WM_USER + 0xFF, and takes the window's message.
// ThreadOnlyInRange skips the first message for its number and the second for its window, which
// leaves WM_USER + 2.
INSTANTIATE_TEST_SUITE_P(
    Messages, PeekFilterTest,
    ::testing::Values(FilterCase{"Anything", false, false, 0, 0, WM_APP + 1, false},
                      FilterCase{"Range", false, false, WM_USER, WM_USER + 0xFF, WM_USER + 1, true},
                      FilterCase{"Window", true, false, 0, 0, WM_USER + 1, true},
                      FilterCase{"ThreadOnly", false, true, 0, 0, WM_APP + 1, false},
                      FilterCase{"ThreadOnlyInRange", false, true, WM_USER, WM_USER + 0xFF, WM_USER + 2, false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST_F(Queue, ThreadMessagesAreNotDispatchedToAnyWindow) {
  WindowLog log;
  HWND hwnd = MakeWindow(&log);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  const size_t before = log.seen.size();
  // The window has the procedure that would record kOther, but a thread message carries no window
  // handle, so DispatchMessageA has nowhere to deliver it and answers 0.
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kOther, 5, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, static_cast<HWND>(NULL));
  EXPECT_EQ(DispatchMessageA(&msg), 0);
  EXPECT_EQ(log.seen.size(), before);
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(Queue, DispatchReturnsTheProceduresAnswer) {
  WindowLog log;
  HWND hwnd = MakeWindow(&log);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  ASSERT_TRUE(PostMessageA(hwnd, kEcho, 21, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, hwnd, 0, 0, PM_REMOVE));
  // The procedure doubles wParam: 21 gives 42 through the queue, and the direct send of 50 below
  // gives 100. Neither answer is one DefWindowProcA would give.
  EXPECT_EQ(DispatchMessageA(&msg), 42);
  EXPECT_EQ(SendMessageA(hwnd, kEcho, 50, 0), 100);
  EXPECT_TRUE(DestroyWindow(hwnd));
}

LRESULT CALLBACK EchoSevenProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The procedure that EchoSevenProc replaced. It is a global because a window procedure gets no
// context pointer, and it must be set before the first message that EchoSevenProc forwards.
WNDPROC g_subclassed = nullptr;

LRESULT CALLBACK EchoSevenProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kEcho) return 7;
  return CallWindowProcA(g_subclassed, hwnd, msg, wParam, lParam);
}

TEST_F(Queue, SubclassedProcedureAnswersAndForwardsTheRest) {
  WindowLog log;
  HWND hwnd = MakeWindow(&log);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  // The assignment happens after the new procedure is in place. That works because the window
  // belongs to this thread, which handles no message in between.
  g_subclassed = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EchoSevenProc)));
  EXPECT_EQ(g_subclassed, &RecordingProc);
  EXPECT_EQ(GetWindowLongPtrA(hwnd, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&EchoSevenProc));
  EXPECT_EQ(SendMessageA(hwnd, kEcho, 50, 0), 7);
  // EchoSevenProc does not answer kOther, so it reaches RecordingProc, which logs it and passes it
  // to DefWindowProcA for the 0. kEcho above was stopped at 7, where RecordingProc would have said
  // 100.
  EXPECT_EQ(SendMessageA(hwnd, kOther, 9, 0), 0);
  ASSERT_FALSE(log.seen.empty());
  EXPECT_EQ(log.seen.back().msg, kOther);
  EXPECT_EQ(log.seen.back().wParam, static_cast<WPARAM>(9));
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST(Messages, SendMessageToAnotherThreadsWindowRunsThereAndAnswers) {
  WindowLog log;
  HWND hwnd = NULL;
  Handle ready(CreateEventA(NULL, TRUE, FALSE, NULL));
  TestThread owner([&] {
    hwnd = MakeWindow(&log);
    SetEvent(ready.get());
    PumpUntil([] { return false; });
    DestroyWindow(hwnd);
  });
  ASSERT_EQ(WaitForSingleObject(ready.get(), kBound), WAIT_OBJECT_0);
  // Blocks until the owner's loop looks at its queue and runs the procedure there; 4 comes back as
  // 8.
  EXPECT_EQ(SendMessageA(hwnd, kEcho, 4, 0), 8);
  ASSERT_TRUE(PostMessageA(hwnd, kQuit, 0, 0));
  ASSERT_TRUE(owner.Join());
  for (const Seen& s : log.seen) EXPECT_EQ(s.tid, owner.id());
}

// True once the calling thread's queue holds all the kinds of input asked
// for, within kBound. GetQueueStatus runs nothing, so a sent message stays
// pending.
bool QueueHolds(UINT kinds) {
  // Polls every 5 ms and gives up after about kBound of sleeping. Sleep handles no messages
  // either, so nothing is delivered between looks.
  for (DWORD waited = 0; waited < kBound; waited += 5) {
    // The high word holds the kinds now in the queue, the low word only those new since the last
    // look. Comparing with kinds asks for all of them: with a send and a post wanted, a post alone
    // is not enough. Each look also marks the input as seen, so a later wait without
    // MWMO_INPUTAVAILABLE may not wake for it.
    if ((HIWORD(GetQueueStatus(kinds)) & kinds) == kinds) return true;
    Sleep(5);
  }
  return false;
}

TEST(Messages, SenderRunsWhatIsSentToItWhileItWaits) {
  // The main thread's window gets a send from the owner's procedure while the
  // main thread itself waits in SendMessageA for that procedure's answer.
  WindowLog mine, theirs;
  HWND myWindow = MakeWindow(&mine);
  ASSERT_NE(myWindow, static_cast<HWND>(NULL));
  HWND hwnd = NULL;
  Handle ready(CreateEventA(NULL, TRUE, FALSE, NULL));
  TestThread owner([&] {
    hwnd = MakeWindow(&theirs);
    SetEvent(ready.get());
    PumpUntil([] { return false; });
    DestroyWindow(hwnd);
  });
  ASSERT_EQ(WaitForSingleObject(ready.get(), kBound), WAIT_OBJECT_0);
  // The owner's procedure sends kEcho with 5 back to myWindow and gets 10, then answers 11. If
  // this thread did not run incoming sends while it waits, the two threads would block each other.
  EXPECT_EQ(SendMessageA(hwnd, kSendBack, 5, reinterpret_cast<LPARAM>(myWindow)), 11);
  ASSERT_TRUE(PostMessageA(hwnd, kQuit, 0, 0));
  ASSERT_TRUE(owner.Join());
  const DWORD me = GetCurrentThreadId();
  bool echoed = false;
  for (const Seen& s : mine.seen) {
    if (s.msg != kEcho) continue;
    echoed = true;
    EXPECT_EQ(s.tid, me);
  }
  EXPECT_TRUE(echoed);
  EXPECT_TRUE(DestroyWindow(myWindow));
}

TEST(Messages, SentMessageWakesTheWaitAndRunsBeforePostedOnes) {
  WindowLog log;
  HWND hwnd = NULL;
  Handle ready(CreateEventA(NULL, TRUE, FALSE, NULL));
  Handle posted(CreateEventA(NULL, TRUE, FALSE, NULL));
  // Starting values that the checks below reject, so an owner thread that never gets that far
  // fails the test.
  DWORD woke = WAIT_FAILED;
  bool bothQueued = false;
  // Zeroed, so that a failed PeekMessageA leaves message 0 and not a random number.
  MSG taken{};
  TestThread owner([&] {
    hwnd = MakeWindow(&log);
    SetEvent(ready.get());
    WaitForSingleObject(posted.get(), kBound);
    // Only the send wakes a wait for QS_SENDMESSAGE; the posted message is
    // there already.
    woke = MsgWaitForMultipleObjects(0, NULL, FALSE, kBound, QS_SENDMESSAGE);
    // Shows that both messages are waiting before the look below, so the order found is the
    // system's choice and not the order of arrival.
    bothQueued = QueueHolds(QS_SENDMESSAGE | QS_POSTMESSAGE);
    // PeekMessageA first runs the pending send inside the call, which logs kEcho, and then returns
    // the posted message, which is logged only when it is dispatched.
    if (PeekMessageA(&taken, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&taken);
    DestroyWindow(hwnd);
  });
  ASSERT_EQ(WaitForSingleObject(ready.get(), kBound), WAIT_OBJECT_0);
  ASSERT_TRUE(PostMessageA(hwnd, kOrdered, 1, 0));
  SetEvent(posted.get());
  LRESULT answer = 0;
  TestThread sender([&] { answer = SendMessageA(hwnd, kEcho, 21, 0); });
  ASSERT_TRUE(sender.Join());
  ASSERT_TRUE(owner.Join());
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(woke, WAIT_OBJECT_0);
  EXPECT_TRUE(bothQueued);
  EXPECT_EQ(taken.message, kOrdered) << "PeekMessage returns the posted message, never the sent one";
  std::vector<UINT> order;
  for (const Seen& s : log.seen)
    if (s.msg == kEcho || s.msg == kOrdered) order.push_back(s.msg);
  EXPECT_EQ(order, (std::vector<UINT>{kEcho, kOrdered}));
}

// The owner waits until the send is pending and then ends without a message call, since any
// PeekMessageA would run it. The blocked sender must be released with 0 and the procedure must
// never see kEcho.
TEST(Messages, SendToAThreadThatEndsWithoutLookingFails) {
  WindowLog log;
  HWND hwnd = NULL;
  Handle ready(CreateEventA(NULL, TRUE, FALSE, NULL));
  bool sendArrived = false;
  TestThread owner([&] {
    hwnd = MakeWindow(&log);
    SetEvent(ready.get());
    // Ends with the message still pending: its windows go with it.
    sendArrived = QueueHolds(QS_SENDMESSAGE);
  });
  ASSERT_EQ(WaitForSingleObject(ready.get(), kBound), WAIT_OBJECT_0);
  // Not 0, so that the 0 checked below is known to come from SendMessageA.
  LRESULT answer = -1;
  TestThread sender([&] { answer = SendMessageA(hwnd, kEcho, 21, 0); });
  ASSERT_TRUE(sender.Join());
  ASSERT_TRUE(owner.Join());
  EXPECT_TRUE(sendArrived);
  EXPECT_EQ(answer, 0);
  for (const Seen& s : log.seen) EXPECT_NE(s.msg, kEcho);
  EXPECT_FALSE(IsWindow(hwnd));
}


// ---- WM_QUIT -------------------------------------------------------------------------

TEST_F(Queue, PostQuitMessageComesAfterThePostedMessages) {
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0));
  PostQuitMessage(3);
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP + 1, 0, 0));
  std::vector<UINT> order;
  MSG msg;
  while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
    order.push_back(msg.message);
    if (msg.message == WM_QUIT) {
      EXPECT_EQ(msg.wParam, static_cast<WPARAM>(3));
    }
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_APP, WM_APP + 1, WM_QUIT}));
}

// The filter only: the expected result is the same for every case.
struct QuitFilterCase {
  const char* name;
  bool windowFilter;
  bool threadOnly;
  UINT low;
  UINT high;
};

class QuitFilterTest : public ::testing::TestWithParam<QuitFilterCase> {};

TEST_P(QuitFilterTest, QuitIsTakenWhateverTheFilterAndOnlyOnceWithTheLastCode) {
  const QuitFilterCase& c = GetParam();
  DrainQueue();
  WindowLog log;
  HWND hwnd = MakeWindow(&log);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  PostQuitMessage(4);
  // A thread has one pending quit, so the second call replaces the code 4 with 5 and adds no
  // second WM_QUIT.
  PostQuitMessage(5);
  HWND filter = c.windowFilter ? hwnd : c.threadOnly ? reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)) : NULL;
  MSG msg;
  // A look that does not remove shows the quit and leaves it.
  ASSERT_TRUE(PeekMessageA(&msg, filter, c.low, c.high, PM_NOREMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, static_cast<WPARAM>(5));
  ASSERT_TRUE(PeekMessageA(&msg, filter, c.low, c.high, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, static_cast<WPARAM>(5));
  EXPECT_EQ(msg.hwnd, static_cast<HWND>(NULL));
  // An unfiltered look, so a second quit would be found whatever filter the case uses.
  EXPECT_FALSE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) << "a second WM_QUIT, message " << msg.message;
  EXPECT_TRUE(DestroyWindow(hwnd));
}

// WM_QUIT lies below WM_USER, so RangeWithoutQuit asks for a range that does not contain it. It
// also has no window, yet the Window case must get it too.
INSTANTIATE_TEST_SUITE_P(Messages, QuitFilterTest,
                         ::testing::Values(QuitFilterCase{"NoFilter", false, false, 0, 0},
                                           QuitFilterCase{"RangeWithoutQuit", false, false, WM_USER, WM_USER},
                                           QuitFilterCase{"Window", true, false, 0, 0},
                                           QuitFilterCase{"ThreadOnly", false, true, 0, 0}),
                         [](const ::testing::TestParamInfo<QuitFilterCase>& info) {
                           return std::string(info.param.name);
                         });

// A wait for input wakes for a quit posted by the thread itself, and a quit
// posted again after it was taken comes back with the new code.
TEST_F(Queue, AQuitWakesAWaitForInputAndCanBePostedAgain) {
  // Never signalled, so only input can end the waits below. With one handle, WAIT_OBJECT_0 would
  // mean the event and WAIT_OBJECT_0 + 1 means input.
  Handle event(CreateEventA(NULL, TRUE, FALSE, NULL));
  HANDLE h = event.get();
  PostQuitMessage(6);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, kBound, QS_ALLINPUT), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE));
  ASSERT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  // The first quit carried 6, so the second is posted with 7, which tells the two apart.
  PostQuitMessage(static_cast<int>(msg.wParam) + 1);
  // Only call the blocking GetMessageA once the quit is known to be there.
  ASSERT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, kBound, QS_ALLINPUT), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  EXPECT_EQ(GetMessageA(&msg, NULL, 0, 0), 0);
  EXPECT_EQ(msg.wParam, static_cast<WPARAM>(7));
}

TEST_F(Queue, GetMessageAnswersZeroForQuit) {
  PostQuitMessage(9);
  MSG msg;
  // Only call the blocking GetMessageA once the quit is known to be there.
  ASSERT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE));
  ASSERT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  // Zero is GetMessageA's answer for WM_QUIT, the one that ends a usual message loop. The message
  // is still filled in, and the call removes it, as the look below confirms.
  EXPECT_EQ(GetMessageA(&msg, NULL, 0, 0), 0);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, static_cast<WPARAM>(9));
  EXPECT_FALSE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE));
}

TEST_F(Queue, GetMessageWaitsForAPostFromAnotherThread) {
  const DWORD me = GetCurrentThreadId();
  TestThread poster([&] { PostThreadMessageA(me, kOther, 77, 0); });
  // After the join the post has been made, so the wait below has something to find.
  ASSERT_TRUE(poster.Join());
  MSG msg;
  // With no handles the index for input is 0, so input is reported as plain WAIT_OBJECT_0. The
  // wait is bounded, which keeps GetMessageA from blocking forever if the post failed.
  ASSERT_EQ(MsgWaitForMultipleObjects(0, NULL, FALSE, kBound, QS_ALLINPUT), WAIT_OBJECT_0);
  EXPECT_EQ(GetMessageA(&msg, NULL, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kOther);
  EXPECT_EQ(msg.wParam, static_cast<WPARAM>(77));
}

// ---- MsgWaitForMultipleObjects -------------------------------------------------------

struct MsgWaitCase {
  const char* name;
  bool eventSignaled;
  bool messagePosted;
  DWORD timeout;
  DWORD expected;
};

class MsgWaitTest : public ::testing::TestWithParam<MsgWaitCase> {};

TEST_P(MsgWaitTest, ObjectsComeFirstThenInputFromAnotherThread) {
  const MsgWaitCase& c = GetParam();
  DrainQueue();
  Handle event(CreateEventA(NULL, TRUE, c.eventSignaled ? TRUE : FALSE, NULL));
  const DWORD me = GetCurrentThreadId();
  // The post runs while this thread may already sleep in the wait.
  TestThread poster([&] {
    if (c.messagePosted) PostThreadMessageA(me, kOther, 1, 0);
  });
  HANDLE h = event.get();
  const DWORD r = MsgWaitForMultipleObjects(1, &h, FALSE, c.timeout, QS_ALLINPUT);
  ASSERT_TRUE(poster.Join());
  EXPECT_EQ(r, c.expected);
  MSG msg;
  // The wait only reports input and removes nothing, so a posted message is still here even when
  // the event ended the wait.
  EXPECT_EQ(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE) != FALSE, c.messagePosted);
  DrainQueue();
}

// Nothing must run out its timeout, so it gets a short one; for the others kBound is only an upper
// limit. In EventBeforeMessage the event is signalled before the wait starts, so index 0 is
// returned whether or not the post has arrived.
INSTANTIATE_TEST_SUITE_P(
    MsgWait, MsgWaitTest,
    ::testing::Values(MsgWaitCase{"Nothing", false, false, 50, static_cast<DWORD>(WAIT_TIMEOUT)},
                      MsgWaitCase{"Event", true, false, kBound, WAIT_OBJECT_0},
                      MsgWaitCase{"Message", false, true, kBound, WAIT_OBJECT_0 + 1},
                      MsgWaitCase{"EventBeforeMessage", true, true, kBound, WAIT_OBJECT_0}),
    [](const ::testing::TestParamInfo<MsgWaitCase>& info) { return std::string(info.param.name); });

TEST_F(Queue, MsgWaitReportsAbandonedMutexAndFailsOnAClosedHandle) {
  Handle mutex(CreateMutexA(NULL, FALSE, NULL));
  {
    // The thread takes the mutex and ends without releasing it, which makes the mutex abandoned.
    TestThread quitter([&] { WaitForSingleObject(mutex.get(), kBound); });
    ASSERT_TRUE(quitter.Join());
  }
  HANDLE h = mutex.get();
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, kBound, QS_ALLINPUT), WAIT_ABANDONED_0);
  // An abandoned mutex still passes to the thread whose wait returned. The release succeeds only
  // because this thread now owns it.
  EXPECT_TRUE(ReleaseMutex(h));
  // h still holds the old handle value after this, and that is what the next wait is given.
  mutex.Close();
  SetLastError(0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Queue, MsgWaitIgnoresInputOutsideTheWakeMask) {
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kOther, 0, 0));
  // The posted message counts as QS_POSTMESSAGE, which the mask QS_KEY leaves out, so the wait
  // runs its full 20 ms with the message in the queue.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, NULL, FALSE, 20, QS_KEY), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(Queue, MsgWaitDoesNotWakeForAMessageAlreadySeen) {
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kOther, 0, 0));
  MSG msg;
  // The look leaves the message in the queue but marks it as seen, and the wait wakes only for
  // input that arrived since. Code that looks without removing and then waits can therefore sleep
  // on a queue that is not empty.
  ASSERT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects(0, NULL, FALSE, 50, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
}

struct SeenCase {
  const char* name;
  int look;     // 0: none, 1: PeekMessage (PM_NOREMOVE), 2: GetQueueStatus
  DWORD flags;  // MsgWaitForMultipleObjectsEx flags
  DWORD expected;
};

class SeenInputTest : public ::testing::TestWithParam<SeenCase> {};

// One message is posted, looked at in one of two ways or not at all, and then waited for. With
// flags 0 only the untouched message ends the wait; MWMO_INPUTAVAILABLE makes anything still
// queued count.
TEST_P(SeenInputTest, OnlyNewInputWakesUnlessInputAvailableIsAsked) {
  const SeenCase& c = GetParam();
  DrainQueue();
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kOther, 0, 0));
  MSG msg;
  if (c.look == 1) {
    ASSERT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE));
  } else if (c.look == 2) {
    // The status call marks the message as seen just as PeekMessageA does, though it returns only
    // flags.
    EXPECT_NE(HIWORD(GetQueueStatus(QS_ALLINPUT)) & QS_POSTMESSAGE, 0u);
  }
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, NULL, 50, QS_ALLINPUT, c.flags), c.expected);
  // The message is still there either way.
  EXPECT_TRUE(PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE));
  DrainQueue();
}

// New and SeenByPeek differ only in the look, and SeenByPeek and SeenButInputAvailable only in the
// flag, so each pair shows what one of them changes.
INSTANTIATE_TEST_SUITE_P(
    MsgWait, SeenInputTest,
    ::testing::Values(SeenCase{"New", 0, 0, WAIT_OBJECT_0},
                      SeenCase{"SeenByPeek", 1, 0, static_cast<DWORD>(WAIT_TIMEOUT)},
                      SeenCase{"SeenByQueueStatus", 2, 0, static_cast<DWORD>(WAIT_TIMEOUT)},
                      SeenCase{"SeenButInputAvailable", 1, MWMO_INPUTAVAILABLE, WAIT_OBJECT_0},
                      SeenCase{"NewInputAvailable", 0, MWMO_INPUTAVAILABLE, WAIT_OBJECT_0}),
    [](const ::testing::TestParamInfo<SeenCase>& info) { return std::string(info.param.name); });

// The high word tells what is in the queue and the low word what came since the last call. Each
// call clears the low word for the kinds it asks about, so two calls in a row differ although the
// queue does not.
TEST_F(Queue, QueueStatusTellsNewFromQueued) {
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kOther, 0, 0));
  const DWORD first = GetQueueStatus(QS_POSTMESSAGE);
  EXPECT_NE(HIWORD(first) & QS_POSTMESSAGE, 0u);
  EXPECT_NE(LOWORD(first) & QS_POSTMESSAGE, 0u);
  // Asked once, the message is queued but no longer new.
  const DWORD second = GetQueueStatus(QS_POSTMESSAGE);
  EXPECT_NE(HIWORD(second) & QS_POSTMESSAGE, 0u);
  EXPECT_EQ(LOWORD(second) & QS_POSTMESSAGE, 0u);
  // A further post sets the new bit again, even though an older message of the same kind is still
  // waiting.
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kOther, 1, 0));
  EXPECT_NE(LOWORD(GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE, 0u);
  DrainQueue();
  // Compares the whole value: with the queue empty, both the queued and the new half must be zero.
  EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE), 0u);
}

}  // namespace
