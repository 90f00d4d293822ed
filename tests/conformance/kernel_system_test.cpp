// Time, version, modules and interlocked operations as Windows defines them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_test_support.h"

namespace {

using conformance::TestThread;

// ---- Time ------------------------------------------------------------------------

TEST(Time, TickCountAdvancesAcrossASleep) {
  // The 64-bit count is read first on both sides of the sleep, so before64 and after64 bracket at
  // least the 50 ms asked for, less the clock's step.
  const ULONGLONG before64 = GetTickCount64();
  const DWORD before32 = GetTickCount();
  Sleep(50);
  const ULONGLONG after64 = GetTickCount64();
  EXPECT_GT(after64, before64);
  EXPECT_GE(after64 - before64, 30u);  // coarse ticks on Windows
  // The cast keeps the difference modulo 2^32, so a wrap of the 32-bit count during the sleep does
  // no harm: from 0xFFFFFFF0 to 0x00000022 is still 50.
  EXPECT_GT(static_cast<DWORD>(GetTickCount() - before32), 0u);
  // Both read the same clock: the low 32 bits agree within a few ticks.
  EXPECT_LE(static_cast<DWORD>(GetTickCount() - static_cast<DWORD>(GetTickCount64())), 100u);
}

// Day of the week by Zeller's congruence, 0 = Sunday, as SYSTEMTIME counts.
int DayOfWeek(int y, int m, int d) {
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  if (m < 3) {
    m += 12;
    y -= 1;
  }
  // For 1 January 2024, m is 13 and y is 2023: 1 + 36 + 2023 + 505 - 20 + 5 = 2550, and 2550 % 7 =
  // 2. The next line turns that into (2 + 6) % 7 = 1, Monday.
  const int h = (d + 13 * (m + 1) / 5 + y + y / 4 - y / 100 + y / 400) % 7;  // 0 = Saturday
  return (h + 6) % 7;
}

TEST(Time, LocalAndSystemTimeAreWellFormedDates) {
  SYSTEMTIME times[2];
  GetLocalTime(&times[0]);
  GetSystemTime(&times[1]);
  for (const SYSTEMTIME& t : times) {
    EXPECT_GE(t.wYear, 2020);
    EXPECT_GE(t.wMonth, 1);
    EXPECT_LE(t.wMonth, 12);
    EXPECT_GE(t.wDay, 1);
    EXPECT_LE(t.wDay, 31);
    // The time fields are unsigned words, so an upper bound is enough for them.
    EXPECT_LE(t.wHour, 23);
    EXPECT_LE(t.wMinute, 59);
    EXPECT_LE(t.wSecond, 59);
    EXPECT_LE(t.wMilliseconds, 999);
    // Range checks would accept a weekday that belongs to another date, so it is recomputed from
    // the date fields.
    EXPECT_EQ(t.wDayOfWeek, DayOfWeek(t.wYear, t.wMonth, t.wDay));
  }
  // Local time is UTC shifted by whole quarter hours, at most 14 hours.
  const int local = times[0].wHour * 60 + times[0].wMinute;
  const int utc = times[1].wHour * 60 + times[1].wMinute;
  // Minutes of the day lose the date, so the difference is taken modulo one day. Local 01:00
  // against UTC 23:00 gives 60 - 1380 + 1440 = 120, two hours ahead.
  int shift = (local - utc + 24 * 60) % (24 * 60);
  // Differences above half a day are read as zones behind UTC: local 20:00 against UTC 01:00 gives
  // 1140, which becomes -300, five hours behind.
  if (shift > 12 * 60) shift -= 24 * 60;
  EXPECT_LE(shift, 14 * 60);
  EXPECT_GE(shift, -12 * 60);
}

// ---- Version and modules ----------------------------------------------------------

TEST(Version, ReportsAnNtPlatform) {
  // Windows clears the top bit on NT systems and keeps the major version in the lowest byte, so a
  // low word of 0x0106 means 6.1.
  const DWORD version = GetVersion();
  EXPECT_EQ(version & 0x80000000u, 0u);
  EXPECT_GE(LOBYTE(LOWORD(version)), 5);  // major version: Windows 2000 or later
}

using TickFunction = DWORD(WINAPI*)(void);

TEST(Modules, Kernel32IsLoadedAndExportsItsFunctions) {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(kernel, static_cast<HMODULE>(NULL));
  FARPROC proc = GetProcAddress(kernel, "GetTickCount");
  ASSERT_NE(proc, static_cast<FARPROC>(NULL));
  // The step through void* avoids compiler warnings about casts between unrelated function types.
  auto tick = reinterpret_cast<TickFunction>(reinterpret_cast<void*>(proc));
  const DWORD viaProc = tick();
  // The direct read comes second, so the unsigned difference is small and positive if the
  // looked-up function reads the same clock.
  EXPECT_LE(static_cast<DWORD>(GetTickCount() - viaProc), 1000u);

  // Clearing the last error first proves that the code read below was set by the failing lookup
  // and not left by an earlier call.
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(kernel, "NoSuchFunctionAnywhere"), static_cast<FARPROC>(NULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  // The module that holds an exported function is the module itself.
  HMODULE holder = NULL;
  // FROM_ADDRESS makes the second argument an address instead of a name, and UNCHANGED_REFCOUNT
  // means that holder needs no FreeLibrary.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(proc)), &holder));
  EXPECT_EQ(holder, kernel);
}

TEST(Modules, UnknownModulesAreNotFound) {
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleA("no-such-module-here.dll"), static_cast<HMODULE>(NULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // Cleared again, or the LoadLibraryA check could pass on the code that GetModuleHandleA left.
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("no-such-module-here.dll"), static_cast<HMODULE>(NULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Modules, AddressInTheProgramFindsTheProgramAndItsFile) {
  HMODULE program = GetModuleHandleA(NULL);
  ASSERT_NE(program, static_cast<HMODULE>(NULL));
  HMODULE holder = NULL;
  // DayOfWeek is compiled into this program, so its address must lie in the executable's own
  // image.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&DayOfWeek), &holder));
  EXPECT_EQ(holder, program);

  char byHandle[MAX_PATH] = {};
  char byNull[MAX_PATH] = {};
  // When the path fits, the return value is its length without the terminator, which the strlen
  // check confirms.
  const DWORD n = GetModuleFileNameA(holder, byHandle, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(n, std::strlen(byHandle));
  ASSERT_EQ(GetModuleFileNameA(NULL, byNull, MAX_PATH), n);
  EXPECT_STREQ(byHandle, byNull);
  // This ties the test to the executable's name; building it under another name fails here.
  EXPECT_NE(std::string(byHandle).find("conformance_tests"), std::string::npos) << byHandle;
  std::FILE* f = std::fopen(byHandle, "rb");
  EXPECT_NE(f, nullptr) << "the path names no file: " << byHandle;
  if (f != nullptr) std::fclose(f);
}

TEST(Modules, FileNameIsTruncatedToAShortBuffer) {
  char full[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(NULL, full, MAX_PATH);
  // The path must be longer than the five characters offered below, or nothing would be truncated.
  ASSERT_GT(n, 5u);
  // One byte more than the size passed to the call; the last one stays 'x' unless the call writes
  // too far.
  char shortBuffer[6];
  std::memset(shortBuffer, 'x', sizeof shortBuffer);
  SetLastError(0);
  // On truncation the return value is the buffer size given, not the length that would have been
  // needed.
  EXPECT_EQ(GetModuleFileNameA(NULL, shortBuffer, 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(shortBuffer, 4), std::string(full, 4));
  // Windows since Vista ends the truncated text with a terminator (the
  // stand-in too); XP and Wine leave the fifth path character there.
  EXPECT_TRUE(shortBuffer[4] == '\0' || shortBuffer[4] == full[4]);
  EXPECT_EQ(shortBuffer[5], 'x') << "wrote past the buffer";
}

// ---- Interlocked -------------------------------------------------------------------

struct CompareExchangeCase {
  LONG initial;
  LONG exchange;
  LONG comparand;
  // What the target must hold after the call: exchange if initial equals comparand, otherwise
  // initial unchanged.
  LONG final;
};

class CompareExchangeTest : public ::testing::TestWithParam<CompareExchangeCase> {};

TEST_P(CompareExchangeTest, ReturnsThePreviousValueAndStoresOnlyOnAMatch) {
  const CompareExchangeCase& c = GetParam();
  LONG volatile target = c.initial;
  // The old value comes back whether or not the store happened; a caller learns of success by
  // comparing it with the comparand.
  EXPECT_EQ(InterlockedCompareExchange(&target, c.exchange, c.comparand), c.initial);
  EXPECT_EQ(target, c.final);
}

INSTANTIATE_TEST_SUITE_P(Interlocked, CompareExchangeTest,
                         ::testing::Values(CompareExchangeCase{5, 9, 5, 9}, CompareExchangeCase{5, 9, 4, 5},
                                           CompareExchangeCase{-1, 0, -1, 0},
                                           CompareExchangeCase{0x7FFFFFFF, 1, 0, 0x7FFFFFFF}));

TEST(Interlocked, IncrementDecrementAndExchangeReturnWhatWindowsReturns) {
  // Starts one below the largest LONG, so the first increment reaches the limit and the second
  // crosses it.
  LONG volatile v = 0x7FFFFFFE;
  EXPECT_EQ(InterlockedIncrement(&v), 0x7FFFFFFF);
  EXPECT_EQ(InterlockedIncrement(&v), static_cast<LONG>(0x80000000u));  // wraps like a 32-bit value
  EXPECT_EQ(InterlockedDecrement(&v), 0x7FFFFFFF);
  EXPECT_EQ(InterlockedExchange(&v, -3), 0x7FFFFFFF);
  EXPECT_EQ(v, -3);
}

TEST(Interlocked, ConcurrentIncrementsAreNotLost) {
  LONG volatile counter = 0;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  {
    // TestThread can be neither copied nor moved, because its thread holds a pointer to it, so the
    // vector stores pointers.
    std::vector<TestThread*> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.push_back(new TestThread([&] {
        for (int j = 0; j < kEach; ++j) InterlockedIncrement(&counter);
      }));
    // Deleting a TestThread waits for its thread, so all 80000 increments are done before counter
    // is read, and no thread outlives the locals it captured by reference.
    for (TestThread* t : threads) delete t;
  }
  EXPECT_EQ(counter, kThreads * kEach);
}

}  // namespace
