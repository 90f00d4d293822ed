// The generic port I/O driver as the service object uses it: `\\.\GpdDev`
// opened with CreateFileA, six buffered port requests, offset 0 the index
// port and offset 1 the data port of the keylock. Win32 names only, so the
// same cases run against the Linux stand-in and against the kernel driver
// under Wine.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpd_control.h"

namespace {

constexpr const char* kGpd = "\\\\.\\GpdDev";
constexpr BYTE kKeyRegister = KEYLOCK_REGISTER;
constexpr BYTE kKeyNormal = KEYLOCK_KEY_NORMAL;

struct Reply {
  BOOL ok;
  DWORD error;
  DWORD bytes;
  DWORD value;
};

class GpdDev : public ::testing::Test {
 protected:
  void SetUp() override {
    rw_ = CreateFileA(kGpd, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      0, nullptr);
    ASSERT_NE(rw_, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  }

  // Every test leaves the driver as it found it: no fault, key at normal.
  void TearDown() override {
    if (rw_ == INVALID_HANDLE_VALUE) return;
    SetFault(GPD_FAULT_NONE);
    Write(rw_, IOCTL_GPD_WRITE_BYTE, 0, kKeyRegister, 1);
    Write(rw_, IOCTL_GPD_WRITE_BYTE, 1, kKeyNormal, 1);
    CloseHandle(rw_);
  }

  static Reply Request(HANDLE h, DWORD code, const BYTE* in, DWORD inLen, DWORD outLen) {
    BYTE out[8];
    std::memset(out, 0xCC, sizeof out);
    Reply r{};
    r.bytes = 0xDEAD;
    SetLastError(0);
    r.ok = DeviceIoControl(h, code, const_cast<BYTE*>(in), inLen, outLen ? out : nullptr, outLen, &r.bytes, nullptr);
    r.error = r.ok ? 0 : GetLastError();
    const DWORD n = r.ok && r.bytes <= 4 ? r.bytes : 0;
    for (DWORD i = 0; i < n; ++i) r.value |= static_cast<DWORD>(out[i]) << (8 * i);
    return r;
  }

  static Reply Write(HANDLE h, DWORD code, DWORD offset, DWORD data, DWORD width) {
    BYTE in[8];
    for (int i = 0; i < 4; ++i) in[i] = static_cast<BYTE>(offset >> (8 * i));
    for (int i = 0; i < 4; ++i) in[4 + i] = static_cast<BYTE>(data >> (8 * i));
    return Request(h, code, in, 4 + width, 0);
  }

  static Reply Read(HANDLE h, DWORD code, DWORD offset, DWORD outLen) {
    BYTE in[4];
    for (int i = 0; i < 4; ++i) in[i] = static_cast<BYTE>(offset >> (8 * i));
    return Request(h, code, in, 4, outLen);
  }

  // The byte in register `reg`, read the way the service object reads it.
  BYTE Register(BYTE reg) {
    EXPECT_TRUE(Write(rw_, IOCTL_GPD_WRITE_BYTE, 0, reg, 1).ok);
    Reply r = Read(rw_, IOCTL_GPD_READ_BYTE, 1, 1);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 1u);
    return static_cast<BYTE>(r.value);
  }

  void SetRegister(BYTE reg, BYTE value) {
    ASSERT_TRUE(Write(rw_, IOCTL_GPD_WRITE_BYTE, 0, reg, 1).ok);
    ASSERT_TRUE(Write(rw_, IOCTL_GPD_WRITE_BYTE, 1, value, 1).ok);
  }

  void SetFault(DWORD mode) {
    BYTE in[4] = {static_cast<BYTE>(mode), 0, 0, 0};
    Reply r = Request(rw_, IOCTL_GPD_STANDIN_SET_FAULT, in, 4, 0);
    ASSERT_TRUE(r.ok) << "error " << r.error;
  }

  HANDLE rw_ = INVALID_HANDLE_VALUE;
};

TEST_F(GpdDev, KeyRegisterOfAFreshDeviceReadsNormal) { EXPECT_EQ(Register(kKeyRegister), kKeyNormal); }

// Each write request stores into register 0x26, each read request gets it
// back; a WORD or DWORD at offset 0 spans the index port (low byte), the
// data port, then ports that read as an empty bus.
struct RoundTrip {
  const char* name;
  DWORD writeCode, writeOffset, writeData, writeWidth;
  DWORD readCode, readOffset, readWidth;
  DWORD expected;
};

class GpdRoundTrip : public GpdDev, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(GpdRoundTrip, ValueWrittenThroughOneWidthReadsBackThroughAnother) {
  const RoundTrip& c = GetParam();
  // The byte write needs its register selected first; WORD and DWORD at
  // offset 0 select it themselves with their low byte.
  if (c.writeOffset == 1) {
    ASSERT_TRUE(Write(rw_, IOCTL_GPD_WRITE_BYTE, 0, kKeyRegister, 1).ok);
  }
  Reply w = Write(rw_, c.writeCode, c.writeOffset, c.writeData, c.writeWidth);
  ASSERT_TRUE(w.ok) << "error " << w.error;
  EXPECT_EQ(w.bytes, 0u);
  if (c.readOffset == 1) {
    ASSERT_TRUE(Write(rw_, IOCTL_GPD_WRITE_BYTE, 0, kKeyRegister, 1).ok);
  }
  Reply r = Read(rw_, c.readCode, c.readOffset, c.readWidth);
  ASSERT_TRUE(r.ok) << "error " << r.error;
  EXPECT_EQ(r.bytes, c.readWidth);
  EXPECT_EQ(r.value, c.expected) << std::hex << r.value;
}

INSTANTIATE_TEST_SUITE_P(
    SixRequests, GpdRoundTrip,
    ::testing::Values(
        RoundTrip{"ByteWriteByteRead", IOCTL_GPD_WRITE_BYTE, 1, 0xA5, 1, IOCTL_GPD_READ_BYTE, 1, 1, 0xA5},
        RoundTrip{"ByteWriteWordRead", IOCTL_GPD_WRITE_BYTE, 1, 0x5B, 1, IOCTL_GPD_READ_WORD, 0, 2, 0x5B26},
        RoundTrip{"ByteWriteDwordRead", IOCTL_GPD_WRITE_BYTE, 1, 0x3C, 1, IOCTL_GPD_READ_DWORD, 0, 4, 0xFFFF3C26},
        RoundTrip{"WordWriteSelectsAndStores", IOCTL_GPD_WRITE_WORD, 0, 0x7126, 2, IOCTL_GPD_READ_BYTE, 1, 1, 0x71},
        RoundTrip{"DwordWriteSelectsAndStores", IOCTL_GPD_WRITE_DWORD, 0, 0x12345D26, 4, IOCTL_GPD_READ_BYTE, 1, 1,
                  0x5D},
        RoundTrip{"DwordReadAtDataPort", IOCTL_GPD_WRITE_BYTE, 1, 0x0D, 1, IOCTL_GPD_READ_DWORD, 1, 4, 0xFFFFFF0D}),
    [](const ::testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.name); });

TEST_F(GpdDev, IndexPortSelectsWhichRegisterTheDataPortReaches) {
  SetRegister(kKeyRegister, 0x0D);
  SetRegister(0x30, 0x11);
  EXPECT_EQ(Register(kKeyRegister), 0x0D);
  EXPECT_EQ(Register(0x30), 0x11);
  // Reading the index port gives the selection back.
  ASSERT_TRUE(Write(rw_, IOCTL_GPD_WRITE_BYTE, 0, 0x30, 1).ok);
  Reply r = Read(rw_, IOCTL_GPD_READ_BYTE, 0, 1);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, 0x30u);
}

TEST_F(GpdDev, ReadOutputLargerThanTheWidthReturnsOnlyTheWidth) {
  SetRegister(kKeyRegister, 0x0F);
  Reply r = Read(rw_, IOCTL_GPD_READ_BYTE, 1, 4);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 1u);
  EXPECT_EQ(r.value, 0x0Fu);
}

TEST(GpdDevOpen, UnknownDeviceIsNotFound) {
  SetLastError(0);
  HANDLE h = CreateFileA("\\\\.\\NoSuchKeylockDevice", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

TEST(GpdDevOpen, DeviceNameIgnoresCase) {
  HANDLE h = CreateFileA("\\\\.\\gpddev", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  EXPECT_TRUE(CloseHandle(h));
}

// QueryDosDeviceA tells what the device name stands for (a tool names it when
// the open fails): a list of strings ended by an extra NUL, counted whole;
// a name that is no device and a buffer too small fail.
TEST(GpdDevOpen, DosDeviceNameHasATargetListEndedByAnExtraNul) {
  char target[4096];
  std::memset(target, 'x', sizeof target);
  const DWORD n = QueryDosDeviceA("GpdDev", target, sizeof target);
  ASSERT_GT(n, 2u) << "error " << GetLastError();
  const size_t first = std::strlen(target);
  EXPECT_GT(first, 0u);
  EXPECT_EQ(target[n - 1], '\0');
  EXPECT_EQ(target[n - 2], '\0');
  EXPECT_LE(first + 2, static_cast<size_t>(n));

  SetLastError(0);
  EXPECT_EQ(QueryDosDeviceA("GpdDev", target, static_cast<DWORD>(first)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0);
  EXPECT_EQ(QueryDosDeviceA("NoSuchKeylockDevice", target, sizeof target), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Malformed requests fail and change nothing. (The byte count after a failed
// request is not defined by Windows, so it is not checked.)
struct BadRequest {
  const char* name;
  DWORD code;
  DWORD offset;
  DWORD inLen;
  DWORD outLen;
  DWORD error;
};

class GpdBadRequest : public GpdDev, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(GpdBadRequest, FailsWithTheDriversErrorAndLeavesTheKeyAlone) {
  const BadRequest& c = GetParam();
  SetRegister(kKeyRegister, 0x0D);
  // Data bytes that would turn the key to lock if a write slipped through.
  BYTE in[12] = {};
  for (int i = 0; i < 4; ++i) in[i] = static_cast<BYTE>(c.offset >> (8 * i));
  for (int i = 4; i < 12; ++i) in[i] = 0x0F;
  ASSERT_TRUE(Write(rw_, IOCTL_GPD_WRITE_BYTE, 0, kKeyRegister, 1).ok);
  Reply r = Request(rw_, c.code, in, c.inLen, c.outLen);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(Register(kKeyRegister), 0x0D);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, GpdBadRequest,
    ::testing::Values(
        BadRequest{"ReadInputShort", IOCTL_GPD_READ_BYTE, 1, 3, 1, ERROR_INVALID_PARAMETER},
        BadRequest{"ReadInputLong", IOCTL_GPD_READ_WORD, 0, 5, 2, ERROR_INVALID_PARAMETER},
        BadRequest{"ByteWriteWithoutData", IOCTL_GPD_WRITE_BYTE, 1, 4, 0, ERROR_INVALID_PARAMETER},
        BadRequest{"ByteWriteTooLong", IOCTL_GPD_WRITE_BYTE, 1, 6, 0, ERROR_INVALID_PARAMETER},
        BadRequest{"WordWriteShort", IOCTL_GPD_WRITE_WORD, 1, 5, 0, ERROR_INVALID_PARAMETER},
        BadRequest{"DwordWriteShort", IOCTL_GPD_WRITE_DWORD, 0, 6, 0, ERROR_INVALID_PARAMETER},
        BadRequest{"ByteReadNoOutput", IOCTL_GPD_READ_BYTE, 1, 4, 0, ERROR_INSUFFICIENT_BUFFER},
        BadRequest{"WordReadOneByteOutput", IOCTL_GPD_READ_WORD, 0, 4, 1, ERROR_INSUFFICIENT_BUFFER},
        BadRequest{"DwordReadThreeByteOutput", IOCTL_GPD_READ_DWORD, 0, 4, 3, ERROR_INSUFFICIENT_BUFFER},
        BadRequest{"ReadPastTheRange", IOCTL_GPD_READ_BYTE, GPD_PORT_COUNT, 4, 1, ERROR_INVALID_PARAMETER},
        BadRequest{"DwordReadCrossingTheEnd", IOCTL_GPD_READ_DWORD, GPD_PORT_COUNT - 3, 4, 4,
                   ERROR_INVALID_PARAMETER},
        BadRequest{"WriteAtHugeOffset", IOCTL_GPD_WRITE_BYTE, 0xFFFFFFFFu, 5, 0, ERROR_INVALID_PARAMETER},
        BadRequest{"UnknownFunction", CTL_CODE(GPD_DEVICE_TYPE, 0x903, METHOD_BUFFERED, FILE_READ_ACCESS), 1, 4, 4,
                   ERROR_INVALID_FUNCTION},
        BadRequest{"FaultModeOutOfRange", IOCTL_GPD_STANDIN_SET_FAULT, 7, 4, 0, ERROR_INVALID_PARAMETER},
        BadRequest{"FaultModeShortInput", IOCTL_GPD_STANDIN_SET_FAULT, 1, 3, 0, ERROR_INVALID_PARAMETER},
        BadRequest{"RequestCountWithoutRoomForIt", IOCTL_GPD_STANDIN_REQUESTS, 0, 0, 3, ERROR_INSUFFICIENT_BUFFER}),
    [](const ::testing::TestParamInfo<BadRequest>& i) { return std::string(i.param.name); });

TEST_F(GpdDev, RequestsNeedTheAccessTheirCodeNames) {
  SetRegister(kKeyRegister, 0x0D);
  HANDLE ro = CreateFileA(kGpd, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE wo = CreateFileA(kGpd, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  ASSERT_NE(wo, INVALID_HANDLE_VALUE);
  // The product's pattern: select through a write handle, read through a read handle.
  EXPECT_TRUE(Write(wo, IOCTL_GPD_WRITE_BYTE, 0, kKeyRegister, 1).ok);
  Reply good = Read(ro, IOCTL_GPD_READ_BYTE, 1, 1);
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.value, 0x0Du);

  Reply w = Write(ro, IOCTL_GPD_WRITE_BYTE, 1, 0x0F, 1);
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Reply r = Read(wo, IOCTL_GPD_READ_BYTE, 1, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Register(kKeyRegister), 0x0D);
  CloseHandle(ro);
  CloseHandle(wo);
}

TEST_F(GpdDev, DeviceTakesNoPlainReadsOrWrites) {
  BYTE buf[4] = {};
  DWORD n = 77;
  EXPECT_FALSE(ReadFile(rw_, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(n, 0u);
  n = 77;
  EXPECT_FALSE(WriteFile(rw_, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(n, 0u);
}

// Fault modes: REFUSE fails every port request, SHORT drops the last byte of
// every read; both hold until reset, and neither touches the fault request.
struct FaultCase {
  const char* name;
  DWORD code;
  DWORD offset;
  DWORD width;
  bool isWrite;
};

const FaultCase kFaultCases[] = {
    {"ReadByte", IOCTL_GPD_READ_BYTE, 1, 1, false},   {"ReadWord", IOCTL_GPD_READ_WORD, 0, 2, false},
    {"ReadDword", IOCTL_GPD_READ_DWORD, 0, 4, false}, {"WriteByte", IOCTL_GPD_WRITE_BYTE, 1, 1, true},
    {"WriteWord", IOCTL_GPD_WRITE_WORD, 0, 2, true},  {"WriteDword", IOCTL_GPD_WRITE_DWORD, 0, 4, true},
};

class GpdFault : public GpdDev, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(GpdFault, RefuseFailsThePortRequestAndChangesNothing) {
  const FaultCase& c = GetParam();
  SetRegister(kKeyRegister, 0x0D);
  SetFault(GPD_FAULT_REFUSE);
  // Data that would select 0x26 and store 0x0F in it.
  const DWORD data = c.offset == 1 ? 0x0Fu : 0x0F0F0F26u;
  Reply r = c.isWrite ? Write(rw_, c.code, c.offset, data, c.width) : Read(rw_, c.code, c.offset, c.width);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
  SetFault(GPD_FAULT_NONE);
  EXPECT_EQ(Register(kKeyRegister), 0x0D);
}

TEST_P(GpdFault, ShortAnswersReadsWithOneByteFewer) {
  const FaultCase& c = GetParam();
  SetRegister(kKeyRegister, 0x0D);
  ASSERT_TRUE(Write(rw_, IOCTL_GPD_WRITE_BYTE, 0, kKeyRegister, 1).ok);
  SetFault(GPD_FAULT_SHORT);
  if (c.isWrite) {
    // Writes go through untouched.
    const DWORD data = c.offset == 1 ? 0x0F : 0x0F0F0F26u;
    Reply w = Write(rw_, c.code, c.offset, data, c.width);
    EXPECT_TRUE(w.ok) << "error " << w.error;
    SetFault(GPD_FAULT_NONE);
    EXPECT_EQ(Register(kKeyRegister), 0x0F);
    return;
  }
  Reply r = Read(rw_, c.code, c.offset, c.width);
  EXPECT_TRUE(r.ok) << "error " << r.error;
  EXPECT_EQ(r.bytes, c.width - 1);
  const DWORD full = c.offset == 1 ? 0x0Du : (c.width == 2 ? 0x0D26u : 0xFFFF0D26u);
  const DWORD mask = c.width == 1 ? 0u : (1u << (8 * (c.width - 1))) - 1;
  EXPECT_EQ(r.value, full & mask);
}

INSTANTIATE_TEST_SUITE_P(PortRequests, GpdFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST_F(GpdDev, FaultModeHoldsUntilResetAndDoesNotBlockItsOwnRequest) {
  SetFault(GPD_FAULT_REFUSE);
  EXPECT_FALSE(Read(rw_, IOCTL_GPD_READ_BYTE, 1, 1).ok);
  EXPECT_FALSE(Read(rw_, IOCTL_GPD_READ_BYTE, 1, 1).ok);
  // A handle opened later sees the same mode.
  HANDLE other = CreateFileA(kGpd, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Read(other, IOCTL_GPD_READ_BYTE, 1, 1).ok);
  CloseHandle(other);
  SetFault(GPD_FAULT_NONE);
  EXPECT_TRUE(Read(rw_, IOCTL_GPD_READ_BYTE, 1, 1).ok);
}

// The request count a benchmark reads to know how often the key was read:
// every port request counts, refused and malformed ones too. Other
// processes of a Wine prefix share the kernel driver and may add theirs, so
// the count is only known to grow by at least this test's own.
TEST_F(GpdDev, RequestCountGrowsByEveryPortRequest) {
  const Reply before = Read(rw_, IOCTL_GPD_STANDIN_REQUESTS, 0, 4);
  ASSERT_TRUE(before.ok) << "error " << before.error;
  ASSERT_EQ(before.bytes, 4u);
  for (int i = 0; i < 3; ++i) Register(kKeyRegister);     // 2 each
  SetFault(GPD_FAULT_REFUSE);                              // not a port request
  EXPECT_FALSE(Read(rw_, IOCTL_GPD_READ_BYTE, 1, 1).ok);   // refused: 1
  SetFault(GPD_FAULT_NONE);
  EXPECT_FALSE(Write(rw_, IOCTL_GPD_WRITE_WORD, 1, 0, 1).ok);  // too short: 1
  const Reply after = Read(rw_, IOCTL_GPD_STANDIN_REQUESTS, 0, 4);
  ASSERT_TRUE(after.ok) << "error " << after.error;
  EXPECT_GE(after.value - before.value, 8u);
}

// Several pollers read the key at once, each with its own opens and
// requests, as several open service objects do: every reading is whole.
TEST_F(GpdDev, ConcurrentKeyReadsEachSeeTheKey) {
  SetRegister(kKeyRegister, 0x0D);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t)
    pollers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        HANDLE w = CreateFileA(kGpd, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        HANDLE r = CreateFileA(kGpd, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        Reply sel = Write(w, IOCTL_GPD_WRITE_BYTE, 0, kKeyRegister, 1);
        Reply got = Read(r, IOCTL_GPD_READ_BYTE, 1, 1);
        if (!sel.ok || !got.ok || got.bytes != 1) {
          ++failed;
        } else if (got.value != 0x0D) {
          ++wrong;
        }
        CloseHandle(w);
        CloseHandle(r);
      }
    });
  for (auto& p : pollers) p.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
