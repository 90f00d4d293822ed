// Platform detection for chosen GetVersion answers. The platform cache lives
// as long as the process, so each case runs in a fresh child process that
// sets the answer, detects twice and reports what it saw. Natively only: the
// answer can be chosen only on the stand-in.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hardware/PortIo.h"

#ifndef _WIN32
#include "winstandin/testing.h"
#endif

namespace {

struct PlatformCase {
  const char* label;
  DWORD version;
  BOOL kernel32;
  LONG expected;
  LONG moduleCalls;  // GetModuleHandleA calls that detection makes
};
void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.label; }

class DetectPlatformCase : public ::testing::TestWithParam<PlatformCase> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "GetVersion can be chosen only on the stand-in";
#endif
    // A re-executed child starts with an empty cache.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

#ifndef _WIN32
// Runs in the child: detects twice and prints both codes and the calls made.
[[noreturn]] void DetectAndReport(const PlatformCase& c) {
  WinStandinSetVersion(c.version);
  WinStandinSetKernel32Present(c.kernel32);
  WinStandinResetCallCounts();
  const LONG first = DetectPlatform();
  const LONG second = DetectPlatform();
  std::fprintf(stderr, "first=%d second=%d version_calls=%d module_calls=%d\n", static_cast<int>(first),
               static_cast<int>(second), static_cast<int>(WinStandinGetVersionCallCount()),
               static_cast<int>(WinStandinGetModuleHandleCallCount()));
  std::fflush(stderr);
  std::_Exit(0);
}
#endif

TEST_P(DetectPlatformCase, ClassifiesOnceAndCaches) {
#ifndef _WIN32
  const PlatformCase& c = GetParam();
  const std::string expected = "first=" + std::to_string(c.expected) + " second=" + std::to_string(c.expected) +
                               " version_calls=1 module_calls=" + std::to_string(c.moduleCalls);
  EXPECT_EXIT(DetectAndReport(c), ::testing::ExitedWithCode(0), expected);
#endif
}

const PlatformCase kPlatformCases[] = {
    {"NtDefault", 0x23F00206u, TRUE, PLATFORM_NT, 0},
    {"NtAnyVersionBytes", 0x7FFFFFFFu, TRUE, PLATFORM_NT, 0},
    {"NtMajor3", 0x00000003u, FALSE, PLATFORM_NT, 0},
    {"Win32sMajor3", 0x80000003u, TRUE, PLATFORM_WIN32S, 0},
    {"Win32sMajor0", 0x80000A00u, FALSE, PLATFORM_WIN32S, 0},
    {"Win9xMajor4", 0xC0000A04u, TRUE, PLATFORM_WIN9X, 1},
    {"Win9xMajor5", 0x80000005u, TRUE, PLATFORM_WIN9X, 1},
    // No kernel32: "other", and cached like any code.
    {"OtherMajor4", 0x80000004u, FALSE, PLATFORM_OTHER, 1},
};
INSTANTIATE_TEST_SUITE_P(Versions, DetectPlatformCase, ::testing::ValuesIn(kPlatformCases),
                         [](const ::testing::TestParamInfo<PlatformCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
