// CWnd on a hidden window: message map, OnCommand, destruction from inside a
// handler with PostNcDestroy deleting the object, nested message pumping.
#include <gtest/gtest.h>

#include <stdexcept>

#include "mfc_test_util.h"

namespace {

// Numbers from WM_APP up are free for an application's own messages, so the system sends none of
// these itself.
const UINT WM_PING = WM_APP + 1;
const UINT WM_PUMP = WM_APP + 2;
const UINT WM_UNMAPPED = WM_APP + 3;
const WPARAM CMD_COUNT = 0xFF35;
const WPARAM CMD_DESTROY = 0xFF36;

// What happened to windows that may already be deleted.
struct Log {
  int pings = 0;
  int commands = 0;
  int unhandledCommands = 0;
  int postNcDestroy = 0;
  int destructed = 0;
  int pumpDepth = 0;
  int maxPumpDepth = 0;
  // Starts non-null, so reading null later proves both that PostNcDestroy ran and that the window
  // was already detached.
  HWND hWndInPostNcDestroy = reinterpret_cast<HWND>(1);
};

class CTestWnd : public CWnd {
 public:
  // The log is not owned and must outlive the window object, since PostNcDestroy and the
  // destructor still write to it. Pass true for bDeleteSelf only for objects made with new.
  CTestWnd(Log* pLog, bool bDeleteSelf) : m_pLog(pLog), m_bDeleteSelf(bDeleteSelf) {}
  ~CTestWnd() override { ++m_pLog->destructed; }

  HWND Create() {
    // The style is 0, without WS_VISIBLE, so the window stays hidden. The result is read from
    // m_hWnd, which is null when creation failed.
    CreateEx(0, AfxRegisterWndClass(0), nullptr, 0, 1, 1, 1, 1, nullptr, nullptr);
    return m_hWnd;
  }

  LRESULT OnPing(WPARAM wParam, LPARAM lParam) {
    ++m_pLog->pings;
    // Weights the parameters differently so that a swap shows: 2 and 3 give 23, not 32. The value
    // also differs from the 0 of an unhandled message.
    return static_cast<LRESULT>(wParam * 10 + lParam);
  }

  // Pumps while handling, so the next WM_PUMP arrives inside this one.
  LRESULT OnPump(WPARAM wParam, LPARAM) {
    ++m_pLog->pumpDepth;
    if (m_pLog->pumpDepth > m_pLog->maxPumpDepth) m_pLog->maxPumpDepth = m_pLog->pumpDepth;
    // Posted before the loop below, so that loop finds it and nests one level deeper. At 0 nothing
    // more is posted and the nesting ends.
    if (wParam > 0) PostMessageA(m_hWnd, WM_PUMP, wParam - 1, 0);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    --m_pLog->pumpDepth;
    return 0;
  }

  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
    // Compares all of wParam and not just its low word, where a control or menu identifier
    // normally sits.
    if (wParam == CMD_COUNT) {
      ++m_pLog->commands;
      return TRUE;
    }
    if (wParam == CMD_DESTROY) {
      // As a control object call that ends in closing the window.
      DestroyWindow();
      // With m_bDeleteSelf set the object is already gone here, so nothing after DestroyWindow may
      // touch a member.
      return TRUE;
    }
    ++m_pLog->unhandledCommands;
    return CWnd::OnCommand(wParam, lParam);
  }

  void PostNcDestroy() override {
    // The log must be written before the delete, because m_pLog is itself a member.
    ++m_pLog->postNcDestroy;
    m_pLog->hWndInPostNcDestroy = m_hWnd;
    // Has to stay the last statement, as no member may be used after it.
    if (m_bDeleteSelf) delete this;
  }

  Log* m_pLog;
  bool m_bDeleteSelf;

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestWnd, CWnd)
  ON_MESSAGE(WM_PING, OnPing)
  ON_MESSAGE(WM_PUMP, OnPump)
END_MESSAGE_MAP()

// A derived class with no map of its own reaches its base's entries.
class CDerivedWnd : public CTestWnd {
 public:
  using CTestWnd::CTestWnd;
  // The map declared here has no entries, so WM_PING sent to this class is found only if the
  // search goes on to the map of CTestWnd.
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDerivedWnd, CTestWnd)
END_MESSAGE_MAP()

TEST(CWndTest, MessageMapHandlersAndCommands) {
  Log log;
  CDerivedWnd* w = new CDerivedWnd(&log, true);
  HWND h = w->Create();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(h, w->GetSafeHwnd());
  EXPECT_EQ(w, CWnd::FromHandlePermanent(h));

  EXPECT_EQ(23, SendMessageA(h, WM_PING, 2, 3));
  EXPECT_EQ(0, SendMessageA(h, WM_UNMAPPED, 2, 3));  // DefWindowProc
  EXPECT_EQ(1, log.pings);

  ASSERT_TRUE(PostMessageA(h, WM_COMMAND, CMD_COUNT, 0));
  ASSERT_TRUE(PostMessageA(h, WM_COMMAND, 0x1234, 0));
  // The whole 32 bits of wParam count: this is not CMD_COUNT.
  ASSERT_TRUE(PostMessageA(h, WM_COMMAND, static_cast<WPARAM>(0x1FF35), 0));
  // Posted messages run only when this thread pumps. Of the three, 0xFF35 counts as a command,
  // while 0x1234 and 0x1FF35 do not; cut to 16 bits, the last would wrongly match.
  ASSERT_TRUE(mfctest::PumpUntil([&] { return log.commands + log.unhandledCommands == 3; }));
  EXPECT_EQ(1, log.commands);
  EXPECT_EQ(2, log.unhandledCommands);

  // From here on only h and the log may be used.
  EXPECT_TRUE(w->DestroyWindow());  // deletes w
  EXPECT_EQ(1, log.postNcDestroy);
  EXPECT_EQ(nullptr, log.hWndInPostNcDestroy);  // detached before PostNcDestroy
  EXPECT_EQ(1, log.destructed);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(nullptr, CWnd::FromHandlePermanent(h));
}

TEST(CWndTest, HandlerThatDestroysItsWindow) {
  Log log;
  CTestWnd* w = new CTestWnd(&log, true);
  HWND h = w->Create();
  ASSERT_NE(nullptr, h);
  // Posted and sent: the library must not touch the deleted object afterwards.
  ASSERT_TRUE(PostMessageA(h, WM_COMMAND, CMD_DESTROY, 0));
  ASSERT_TRUE(mfctest::PumpUntil([&] { return log.destructed == 1; }));
  EXPECT_EQ(1, log.postNcDestroy);
  EXPECT_FALSE(IsWindow(h));

  CTestWnd* w2 = new CTestWnd(&log, true);
  HWND h2 = w2->Create();
  ASSERT_NE(nullptr, h2);
  // A send within one thread runs the handler directly, so the object is deleted by the time this
  // returns and no pumping is needed.
  SendMessageA(h2, WM_COMMAND, CMD_DESTROY, 0);
  // Both windows share one log, so these totals include the posted case above.
  EXPECT_EQ(2, log.postNcDestroy);
  EXPECT_EQ(2, log.destructed);
  EXPECT_FALSE(IsWindow(h2));
}

TEST(CWndTest, KeptObjectIsDetachedAndCanBeDestroyedLater) {
  Log log;
  // The object is on the stack, so it must not delete itself in PostNcDestroy.
  CTestWnd w(&log, false);
  HWND h = w.Create();
  ASSERT_NE(nullptr, h);
  EXPECT_FALSE(w.CreateEx(0, AfxRegisterWndClass(0), nullptr, 0, 1, 1, 1, 1, nullptr, nullptr));  // already has one
  EXPECT_TRUE(w.DestroyWindow());
  EXPECT_EQ(1, log.postNcDestroy);
  EXPECT_EQ(nullptr, w.m_hWnd);
  EXPECT_FALSE(w.DestroyWindow());  // nothing left to destroy
  EXPECT_EQ(1, log.postNcDestroy);
}

TEST(CWndTest, DestructorDestroysAttachedWindowWithoutPostNcDestroy) {
  Log log;
  HWND h;
  {
    // The window is still attached when w goes out of scope. By the time the base destructor runs,
    // virtual calls no longer reach CTestWnd, so its PostNcDestroy is not counted.
    CTestWnd w(&log, false);
    h = w.Create();
    ASSERT_NE(nullptr, h);
  }
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(0, log.postNcDestroy);
  EXPECT_EQ(1, log.destructed);
}

TEST(CWndTest, HandlersMayPumpAndBeReentered) {
  Log log;
  CTestWnd w(&log, false);
  HWND h = w.Create();
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(PostMessageA(h, WM_PUMP, 3, 0));
  // Queued ahead of the WM_PUMP that the first handler posts, so this ping is handled inside that
  // handler's own loop.
  ASSERT_TRUE(PostMessageA(h, WM_PING, 1, 1));
  // Waits for depth 0 as well, so that all nested handlers have returned before the depth is
  // checked.
  ASSERT_TRUE(mfctest::PumpUntil([&] { return log.pings == 1 && log.pumpDepth == 0 && log.maxPumpDepth > 0; }));
  EXPECT_EQ(4, log.maxPumpDepth);  // 3, 2, 1, 0 nested in each other
  w.DestroyWindow();
}

const UINT WM_THROW_OLE = WM_APP + 4;
const UINT WM_THROW_STD = WM_APP + 5;

// Handlers that fail by throwing, as a handler whose allocation fails would;
// with bThrowOnCreate its WM_CREATE throws too.
class CThrowingWnd : public CTestWnd {
 public:
  CThrowingWnd(Log* pLog, bool bThrowOnCreate) : CTestWnd(pLog, false), m_bThrowOnCreate(bThrowOnCreate) {}
  LRESULT OnThrowOle(WPARAM, LPARAM) { AfxThrowOleException(E_FAIL); }
  LRESULT OnThrowStd(WPARAM, LPARAM) { throw std::runtime_error("handler failed"); }
  LRESULT OnCreate(WPARAM, LPARAM) {
    // Thrown while CreateEx is still running, so the exception strikes before the window is
    // complete.
    if (m_bThrowOnCreate) AfxThrowOleException(E_OUTOFMEMORY);
    // Zero lets creation go on; for WM_CREATE, -1 would refuse the window.
    return 0;
  }
  bool m_bThrowOnCreate;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CThrowingWnd, CTestWnd)
  ON_MESSAGE(WM_THROW_OLE, OnThrowOle)
  ON_MESSAGE(WM_THROW_STD, OnThrowStd)
  ON_MESSAGE(WM_CREATE, OnCreate)
END_MESSAGE_MAP()

TEST(CWndTest, HandlerExceptionEndsTheMessageAndTheWindowLivesOn) {
  Log log;
  CThrowingWnd w(&log, false);
  HWND h = w.Create();
  ASSERT_NE(nullptr, h);
  for (UINT message : {WM_THROW_OLE, WM_THROW_STD}) {
    SCOPED_TRACE(message);
    // The exception must not come out of SendMessageA; the sender just gets 0.
    EXPECT_EQ(0, SendMessageA(h, message, 1, 2));
    // Through the queue and DispatchMessageA as well.
    ASSERT_TRUE(PostMessageA(h, message, 1, 2));
    ASSERT_TRUE(PostMessageA(h, WM_PING, 1, 1));
    // Read after posting but before pumping, so neither posted message has run yet and the ping
    // adds exactly one.
    const int before = log.pings;
    ASSERT_TRUE(mfctest::PumpUntil([&] { return log.pings == before + 1; }));
    EXPECT_EQ(&w, CWnd::FromHandlePermanent(h));
    // 1 * 10 + 2 gives 12, so normal handling works again after the failure.
    EXPECT_EQ(12, SendMessageA(h, WM_PING, 1, 2));
  }
  EXPECT_TRUE(w.DestroyWindow());
  EXPECT_EQ(1, log.postNcDestroy);
}

TEST(CWndTest, ExceptionInCreateRefusesTheWindow) {
  Log log;
  CThrowingWnd w(&log, true);
  // The failure shows as a null handle and not as an exception in the caller.
  EXPECT_EQ(nullptr, w.Create());
  EXPECT_EQ(nullptr, w.m_hWnd);
  EXPECT_EQ(1, log.postNcDestroy);  // destroyed and detached at once
}

TEST(CWndTest, ClassRegisteredOncePerStyle) {
  LPCTSTR a = AfxRegisterWndClass(0);
  LPCTSTR b = AfxRegisterWndClass(0);
  LPCTSTR c = AfxRegisterWndClass(CS_DBLCLKS);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, c);
  // Compares the names as text, so the two calls need not return the same pointer.
  EXPECT_STREQ(a, b);
  EXPECT_STRNE(a, c);
  WNDCLASSA wc;
  // Window classes are looked up by name and instance, so this needs the handle the library
  // registered them under.
  ASSERT_TRUE(GetClassInfoA(AfxGetInstanceHandle(), c, &wc));
  // Both function pointers are cast to void* so that the test macro can compare and print them.
  EXPECT_EQ(reinterpret_cast<void*>(&AfxWndProc), reinterpret_cast<void*>(wc.lpfnWndProc));
  EXPECT_EQ(static_cast<UINT>(CS_DBLCLKS), wc.style);
}

}  // namespace
