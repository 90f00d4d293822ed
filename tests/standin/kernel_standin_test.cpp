// The stand-in's kernel and user services beyond what Win32 pins down: its
// test controls, its documented differences, and the promise that blocked
// waits cost no processor time.
#include <windows.h>
#include <winstandin/testing.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <atomic>

#include "keylock_test.h"

namespace {

using keylock_test::kBound;

// ---- Version and kernel32 controls --------------------------------------------

struct VersionCase {
  const char* name;
  const char* env;  // WINSTANDIN_VERSION, nullptr = unset
  // overrideValue is used only when this is set, so the 0 in the other cases is a mere filler.
  bool override;
  DWORD overrideValue;
  DWORD expected;
  DWORD afterReset;  // once the override is gone
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {
 protected:
  // The override belongs to the process and not to the test, so it is dropped here as well,
  // whatever way the case ended.
  void TearDown() override { WinStandinResetVersion(); }

 private:
  // Each case sets its own value; the one found comes back afterwards.
  keylock_test::EnvGuard m_Version{"WINSTANDIN_VERSION", nullptr};
};

TEST_P(VersionTest, AnswersOverrideThenEnvironmentThenTheNtDefault) {
  const VersionCase& c = GetParam();
  if (c.env != nullptr)
    setenv("WINSTANDIN_VERSION", c.env, 1);
  else
    unsetenv("WINSTANDIN_VERSION");
  if (c.override) WinStandinSetVersion(c.overrideValue);
  EXPECT_EQ(GetVersion(), c.expected);
  // Reset within the case, so that the same environment is asked once with the override and once
  // without it.
  WinStandinResetVersion();
  EXPECT_EQ(GetVersion(), c.afterReset) << "reset did not restore the environment's answer";
}

// 2147483652 is 0x80000004 written in decimal, so both notations are read. 0x100000000 needs 33
// bits and does not fit a DWORD. It falls back to the default and is not cut down to 0.
INSTANTIATE_TEST_SUITE_P(
    StandinVersion, VersionTest,
    ::testing::Values(VersionCase{"Default", nullptr, false, 0, 0x23F00206u, 0x23F00206u},
                      VersionCase{"Hex", "0x80000A04", false, 0, 0x80000A04u, 0x80000A04u},
                      VersionCase{"Decimal", "2147483652", false, 0, 0x80000004u, 0x80000004u},
                      VersionCase{"NotANumberFallsBack", "win95", false, 0, 0x23F00206u, 0x23F00206u},
                      VersionCase{"EmptyHexFallsBack", "0x", false, 0, 0x23F00206u, 0x23F00206u},
                      VersionCase{"TooWideFallsBack", "0x100000000", false, 0, 0x23F00206u, 0x23F00206u},
                      VersionCase{"OverrideBeatsEnvironment", "0x80000A04", true, 0xC0000003u, 0xC0000003u, 0x80000A04u},
                      VersionCase{"OverrideWithoutEnvironment", nullptr, true, 0x80000004u, 0x80000004u, 0x23F00206u}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST(StandinKernel32, PresenceControlDecidesWhatGetModuleHandleAnswers) {
  // The switch acts on the whole process and is set back further down. The checks in between are
  // EXPECTs, which carry on after a failure, so that line is still reached.
  WinStandinSetKernel32Present(FALSE);
  // The lookup ignores case and takes the name with or without its extension, so the switch has to
  // cover all three spellings.
  for (const char* name : {"kernel32.dll", "KERNEL32.DLL", "kernel32"}) {
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA(name), static_cast<HMODULE>(NULL)) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << name;
  }
  // Starts as something other than NULL, to show that the failing call itself clears the result.
  HMODULE byEx = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(GetModuleHandleExA(0, "kernel32.dll", &byEx));
  EXPECT_EQ(byEx, static_cast<HMODULE>(NULL));
  WinStandinSetKernel32Present(TRUE);
  for (const char* name : {"kernel32.dll", "KERNEL32.DLL", "kernel32"})
    EXPECT_NE(GetModuleHandleA(name), static_cast<HMODULE>(NULL)) << name;
}

TEST(StandinCounters, CountEveryCallUntilReset) {
  // Earlier tests in the same process may have made these calls already, so the counts start from
  // a reset.
  WinStandinResetCallCounts();
  EXPECT_EQ(WinStandinGetVersionCallCount(), 0);
  EXPECT_EQ(WinStandinGetModuleHandleCallCount(), 0);
  GetVersion();
  GetVersion();
  GetModuleHandleA("kernel32.dll");
  GetModuleHandleA("no-such.dll");
  // NULL asks for the program's own module. It counts like the lookup that failed before it, which
  // makes three calls.
  GetModuleHandleA(NULL);
  EXPECT_EQ(WinStandinGetVersionCallCount(), 2);
  EXPECT_EQ(WinStandinGetModuleHandleCallCount(), 3);
  WinStandinResetCallCounts();
  EXPECT_EQ(WinStandinGetVersionCallCount(), 0);
  EXPECT_EQ(WinStandinGetModuleHandleCallCount(), 0);
}

// The MFC-like layer finds its own module's file this way for COM
// registration; for code in the stand-in that file is the shared library.
TEST(StandinModules, AddressInTheLibraryNamesTheLibrarysFile) {
  HMODULE module = NULL;
  // With the FROM_ADDRESS flag the second argument is an address inside a module and not a name.
  // The other flag leaves the reference count alone, so no FreeLibrary has to follow.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&CreateEventA), &module));
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(path[0], '/');
  const std::string p(path);
  // Only the end of the path is compared, because the folder depends on where the library was
  // built or installed.
  EXPECT_EQ(p.substr(p.size() - std::strlen("libwinstandin.so")), "libwinstandin.so") << p;
  // The library also answers to the name kernel32.dll, and both ways must lead to the same handle.
  EXPECT_EQ(module, GetModuleHandleA("kernel32.dll"));
}

TEST(StandinModules, HandlesOfNoLoadedModuleFailInsteadOfCrashing) {
  // Its address can be read but belongs to no module, so the calls have to look the handle up
  // before using it.
  int notAModule = 0;
  const HMODULE bogus = reinterpret_cast<HMODULE>(&notAModule);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(bogus, "GetTickCount"), static_cast<FARPROC>(NULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FreeLibrary(bogus));
  char path[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameA(bogus, path, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // A real one still answers.
  EXPECT_NE(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount"), static_cast<FARPROC>(NULL));
}

// ---- Threads and handles ----------------------------------------------------------

struct Tracker {
  // Points to a flag outside the object, because the flag is read after the object has gone.
  bool* destroyed;
  ~Tracker() { *destroyed = true; }
};

struct ExitContext {
  bool destroyed = false;
};

// There is no return statement because ExitThread does not come back. The tracker is destroyed
// only if the stack is unwound on the way out.
DWORD WINAPI ExitsFromInside(LPVOID p) {
  auto* ctx = static_cast<ExitContext*>(p);
  Tracker tracker{&ctx->destroyed};
  ExitThread(31);
}

TEST(StandinThreads, ExitThreadUnwindsTheStackAndKeepsItsCode) {
  ExitContext ctx;
  HANDLE thread = CreateThread(NULL, 0, ExitsFromInside, &ctx, 0, NULL);
  ASSERT_NE(thread, static_cast<HANDLE>(NULL));
  // The wait comes before ctx is read, so the thread has finished with it. It also keeps ctx alive
  // for as long as the thread uses it.
  ASSERT_EQ(WaitForSingleObject(thread, kBound), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 31u);
  EXPECT_TRUE(ctx.destroyed) << "the thread's stack objects were not destroyed";
  CloseHandle(thread);
}

TEST(StandinThreads, MutexOfAThreadNotMadeByCreateThreadIsAbandonedAtItsEnd) {
  HANDLE mutex = CreateMutexA(NULL, FALSE, NULL);
  // The thread takes the mutex and ends without releasing it. It comes from std::thread, so the
  // layer has to notice the end of a thread it did not start.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
  // An abandoned mutex still passes to the waiter, which is why the release on the next line must
  // succeed.
  EXPECT_EQ(WaitForSingleObject(mutex, kBound), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST(StandinHandles, ClosedHandleValuesAreNeverHandedOutAgain) {
  HANDLE first = CreateEventA(NULL, TRUE, TRUE, NULL);
  ASSERT_TRUE(CloseHandle(first));
  // Each new event is closed at once, so a scheme that reused free values would soon hand out the
  // first one again.
  for (int i = 0; i < 100; ++i) {
    HANDLE next = CreateEventA(NULL, TRUE, TRUE, NULL);
    EXPECT_NE(next, first);
    CloseHandle(next);
  }
  // The old value stays invalid and does not come to name one of the later events.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
}

// Values are never reused here, so the closed source can be told apart from
// the copy (on Windows the copy may take the source's value).
TEST(StandinHandles, DuplicateWithCloseSourceClosesTheSourceEvenWhenItFails) {
  struct Case {
    const char* name;
    bool withTarget;
    BOOL expected;
  } cases[] = {{"Duplicated", true, TRUE}, {"NoTargetPointer", false, FALSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE source = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(source, static_cast<HANDLE>(NULL));
    HANDLE copy = NULL;
    // Without a target pointer there is nowhere to put the copy and the call fails, but the
    // request to close the source is carried out all the same.
    EXPECT_EQ(DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), c.withTarget ? &copy : NULL, 0,
                              FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE),
              c.expected);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(source));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    if (c.withTarget) {
      // Differs from the source because values are not reused, so the failed close above really
      // concerned the source.
      EXPECT_NE(copy, source);
      EXPECT_TRUE(CloseHandle(copy));
    }
  }
}

TEST(StandinHandles, WaitOutlivesTheCloseOfItsHandle) {
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  // A second handle to the same event. It keeps the object alive after the first one is closed and
  // lets the test signal it.
  HANDLE alias = NULL;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &alias, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  HANDLE started = CreateEventA(NULL, TRUE, FALSE, NULL);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] {
    // Tells that the thread is running, not that it is already waiting. The close can therefore
    // fall before or after the lookup in the next call.
    SetEvent(started);
    result = WaitForSingleObject(event, kBound);
  });
  ASSERT_EQ(WaitForSingleObject(started, kBound), WAIT_OBJECT_0);
  // Closing the waited handle must neither crash nor strand the waiter: the
  // object lives on through the alias.
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(SetEvent(alias));
  // After the join the result can be read without a race.
  waiter.join();
  // WAIT_FAILED only if the close came before the waiter's lookup; never
  // stranded until the bound.
  EXPECT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_FAILED) << result;
  CloseHandle(alias);
  CloseHandle(started);
}

// A child forked while another thread keeps the layer's locks busy must find
// them free: it makes and waits on objects and posts a message at once.
TEST(StandinFork, ChildOfABusyProcessCanUseTheLayer) {
  std::atomic<bool> stop{false};
  HANDLE busyEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
  // Runs through events, waits, the message queue and handle creation in turn, to keep the locks
  // behind them in use. Each round removes the message it posted, so the queue does not grow.
  std::thread busy([&] {
    MSG msg;
    while (!stop.load()) {
      SetEvent(busyEvent);
      WaitForSingleObject(busyEvent, 0);
      PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0);
      PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE);
      CloseHandle(CreateEventA(NULL, TRUE, FALSE, NULL));
    }
  });
  // Whether a fork falls into a moment when a lock is held is chance, so it is tried 50 times.
  for (int round = 0; round < 50; ++round) {
    // Only the calling thread exists in the child. A lock the busy thread held at this moment
    // would have no owner there to release it.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
      MSG msg;
      // Each step runs only if the one before succeeded, and the exit status carries the joint
      // result to the parent.
      const bool ok = SetEvent(e) && WaitForSingleObject(e, 1000) == WAIT_OBJECT_0 && CloseHandle(e) &&
                      PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0) &&
                      PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE);
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    // Polls every 10 ms, at most 500 times, which is about the 5000 ms of kBound. A blocking
    // waitpid would hang along with a stuck child.
    for (int waited = 0; waited < static_cast<int>(kBound) && done == 0; waited += 10) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) Sleep(10);
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "child of round " << round << " hung";
      // Leaves the loop and not the function, so that the busy thread is still stopped and joined
      // below.
      break;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }
  stop.store(true);
  busy.join();
  CloseHandle(busyEvent);
}

// ---- Blocked waits use no processor time ---------------------------------------------

double ThreadCpuMs() {
  // This clock runs only while the calling thread is on a processor, so time asleep and the work
  // of other threads do not count. One second and 500000000 ns give 1500.0 ms.
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct IdleCase {
  const char* name;
  std::function<DWORD(HANDLE)> wait;  // blocks 300 ms on an unsignaled event, then times out
};

class IdleWaitTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleWaitTest, SpendsNoProcessorTimeWhileBlocked) {
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  double spent = -1;
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] {
    // Both readings are taken inside the waiting thread, since the clock belongs to the thread
    // that asks.
    const double start = ThreadCpuMs();
    result = GetParam().wait(event);
    spent = ThreadCpuMs() - start;
  });
  waiter.join();
  // Checked first, because a wait that returned early would also have used little processor time
  // and would prove nothing.
  ASSERT_EQ(result, static_cast<DWORD>(WAIT_TIMEOUT)) << "the wait did not block until its time-out";
  // A polling or spinning wait burns most of the 300 ms; a sleeping one
  // almost nothing.
  EXPECT_LT(spent, 30.0) << "ms of processor time while blocked";
  CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(
    StandinIdle, IdleWaitTest,
    ::testing::Values(IdleCase{"WaitForSingleObject", [](HANDLE e) { return WaitForSingleObject(e, 300); }},
                      IdleCase{"WaitForMultipleObjectsAll",
                               [](HANDLE e) {
                                 // This event is signaled from the start, so the wait for both is
                                 // held up by e alone and has to last the full 300 ms.
                                 HANDLE other = CreateEventA(NULL, TRUE, TRUE, NULL);
                                 HANDLE both[2] = {e, other};
                                 const DWORD r = WaitForMultipleObjects(2, both, TRUE, 300);
                                 CloseHandle(other);
                                 return r;
                               }},
                      IdleCase{"MsgWaitForMultipleObjects",
                               [](HANDLE e) { return MsgWaitForMultipleObjects(1, &e, FALSE, 300, QS_ALLINPUT); }}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// ---- Documented differences of the user part -------------------------------------

struct Counts {
  int destroy = 0;
  int ncDestroy = 0;
  int other = 0;
};

LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // WM_NCCREATE brings the pointer given to CreateWindowExA, which is stored with the window for
  // later messages. Until then the lookup gives null, hence the check before counting.
  if (msg == WM_NCCREATE)
    SetWindowLongPtrA(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams));
  auto* counts = reinterpret_cast<Counts*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (counts != nullptr) {
    if (msg == WM_DESTROY) ++counts->destroy;
    if (msg == WM_NCDESTROY) ++counts->ncDestroy;
    if (msg == WM_USER) ++counts->other;
  }
  // Each message goes on to the default procedure, WM_NCCREATE included, whose answer decides
  // whether the window is created at all.
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Makes a message-only window that counts into the given struct, so the struct must outlive the
// window. The window belongs to the thread that calls this.
HWND MakeCountingWindow(Counts* counts) {
  // A class can be registered only once under its name. The static makes the first call do it, and
  // is initialized safely even if two threads arrive together.
  static const ATOM atom = [] {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = CountingProc;
    wc.lpszClassName = "StandinCounting";
    return RegisterClassA(&wc);
  }();
  EXPECT_NE(atom, 0);
  return CreateWindowExA(0, "StandinCounting", "", 0, 0, 0, 1, 1, HWND_MESSAGE, NULL, NULL, counts);
}

TEST(StandinWindows, ThreadEndDestroysItsWindowsWithoutMessages) {
  Counts counts;
  HWND hwnd = NULL;
  // The thread ends without calling DestroyWindow, so whatever removes the window is the layer's
  // own clean-up.
  std::thread([&] {
    hwnd = MakeCountingWindow(&counts);
    PostMessageA(hwnd, WM_USER, 0, 0);  // dropped with the queue
  }).join();
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  EXPECT_FALSE(IsWindow(hwnd));
  // All three counters stay at 0: the window is gone, yet its procedure saw neither the destroy
  // messages nor the posted one.
  EXPECT_EQ(counts.destroy, 0);
  EXPECT_EQ(counts.ncDestroy, 0);
  EXPECT_EQ(counts.other, 0);
}

TEST(StandinWindows, CrossThreadDispatchIsRefused) {
  Counts counts;
  HWND hwnd = NULL;
  HANDLE ready = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE done = CreateEventA(NULL, TRUE, FALSE, NULL);
  std::thread owner([&] {
    hwnd = MakeCountingWindow(&counts);
    SetEvent(ready);
    // Keeps the owner alive and its window in place until the other thread has tried the dispatch.
    // DestroyWindow then runs here because only the owning thread may destroy a window.
    WaitForSingleObject(done, kBound);
    DestroyWindow(hwnd);
  });
  ASSERT_EQ(WaitForSingleObject(ready, kBound), WAIT_OBJECT_0);
  // The message is filled in by hand and passed straight to the dispatch, so no queue is involved
  // and only the ownership of the window matters.
  MSG msg = {};
  msg.hwnd = hwnd;
  msg.message = WM_USER;
  EXPECT_EQ(DispatchMessageA(&msg), 0);
  SetEvent(done);
  owner.join();
  EXPECT_EQ(counts.other, 0) << "the procedure ran on a thread that does not own the window";
  // Shows that the counters were really connected to the window, so the 0 above means that the
  // dispatch was refused.
  EXPECT_EQ(counts.ncDestroy, 1);
  CloseHandle(ready);
  CloseHandle(done);
}

}  // namespace
