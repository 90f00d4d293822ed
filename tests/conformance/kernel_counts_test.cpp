// GetProcessHandleCount, as Windows defines it: every handle the process
// opens counts while it is open. Tests use it to show that nothing was left
// behind.
#include <windows.h>

#include <gtest/gtest.h>

#include "kernel_test_support.h"

namespace {

// Wine 8 answers 0 for every process (its GetProcessHandleCount is a stub).
using conformance::UnderWine;

DWORD Count() {
  DWORD n = 0;
  EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &n));
  return n;
}

TEST(ProcessHandleCount, FollowsWhatIsOpenedDuplicatedAndClosed) {
  if (UnderWine()) GTEST_SKIP() << "known gap of Wine 8: GetProcessHandleCount always answers 0";
  const DWORD before = Count();
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(event, static_cast<HANDLE>(NULL));
  EXPECT_EQ(Count(), before + 1);
  HANDLE copy = NULL;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(Count(), before + 2);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(copy));
  EXPECT_EQ(Count(), before);
}

TEST(ProcessHandleCount, WantsSomewhereToPutTheCount) {
  SetLastError(0);
  EXPECT_FALSE(GetProcessHandleCount(GetCurrentProcess(), NULL));
}

}  // namespace
