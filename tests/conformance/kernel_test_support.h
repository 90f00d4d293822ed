// Helpers of the kernel and user conformance tests: Win32 names and standard
// C++ only, so they build with MinGW (whose default thread model has no
// std::thread) and run under Wine as well as on the stand-in.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "test_timing.h"

namespace conformance {

// The bound of every wait that a correct platform ends at once; reaching it
// means the platform lost a wake-up.
using keylock_test::kBound;

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = other.release();
    }
    return *this;
  }
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(h_, static_cast<HANDLE>(NULL)); }
  void Close() {
    if (h_ != NULL) CloseHandle(h_);
    h_ = NULL;
  }

 private:
  HANDLE h_ = NULL;
};

// Runs a function on a thread made by CreateThread. The destructor waits for
// it within kBound; a thread that has not ended by then still uses the test's
// stack, so the process stops rather than run on.
class TestThread {
 public:
  explicit TestThread(std::function<void()> body, DWORD flags = 0) : body_(std::move(body)) {
    handle_ = Handle(CreateThread(NULL, 0, &TestThread::Entry, this, flags, &id_));
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  ~TestThread() {
    if (handle_.get() != NULL && !Join()) {
      std::fprintf(stderr, "test thread %lu did not end within %lu ms\n", static_cast<unsigned long>(id_),
                   static_cast<unsigned long>(kBound));
      std::abort();
    }
  }
  // True when the thread has ended within the bound.
  bool Join(DWORD ms = kBound) { return WaitForSingleObject(handle_.get(), ms) == WAIT_OBJECT_0; }
  HANDLE handle() const { return handle_.get(); }
  DWORD id() const { return id_; }

 private:
  static DWORD WINAPI Entry(LPVOID self) {
    static_cast<TestThread*>(self)->body_();
    return 0;
  }
  std::function<void()> body_;
  DWORD id_ = 0;
  Handle handle_;
};

// Removes whatever the calling thread's queue holds.
inline void DrainQueue() {
  MSG msg;
  while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
  }
}

// Dispatches the calling thread's messages until `done` returns true or no
// input arrives within kBound. Returns `done()`. A WM_QUIT taken here is
// remembered in *sawQuit (when given) and ends the pump.
inline bool PumpUntil(const std::function<bool()>& done, bool* sawQuit = nullptr) {
  while (!done()) {
    const DWORD r = MsgWaitForMultipleObjects(0, NULL, FALSE, kBound, QS_ALLINPUT);
    if (r != WAIT_OBJECT_0) return done();
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        if (sawQuit != nullptr) *sawQuit = true;
        return done();
      }
      DispatchMessageA(&msg);
    }
  }
  return true;
}

// True in a process that Wine runs (its ntdll names its version), where a
// case marks what Wine knowingly does otherwise than Windows.
inline bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

}  // namespace conformance
