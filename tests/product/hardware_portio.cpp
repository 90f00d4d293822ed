// CPortIo against the port driver, the key switch read on both paths, and the
// decoding of a register byte.
#include <gtest/gtest.h>

#include <windows.h>

#include "hardware/PortIo.h"
#include "opos/Opos.h"
#include "keylock_probe.h"
#include "keylock_test.h"

#ifndef _WIN32
#include "winstandin/testing_devices.h"
#endif

using namespace keylock_test;

namespace {

// Needs the port driver; puts its fault mode and the key back to normal
// afterwards (the driver may be shared, as under Wine).
class PortIo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_Device.Present()) GTEST_SKIP() << "the port driver " GPD_DEVICE_NAME " is not installed";
    ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_NONE));
  }
  void TearDown() override {
    if (m_Device.Present()) {
      m_Device.SetFault(GPD_FAULT_NONE);
      m_Device.SetKey(KEY_NORMAL);
    }
  }
  GpdDevice m_Device;
  CPortIo m_PortIo;
};

TEST_F(PortIo, IndexedByteReadsTheSelectedRegister) {
  for (BYTE raw : {KEY_SUPERVISOR, KEY_LOCK, BYTE{0xA5}, KEY_NORMAL}) {
    ASSERT_TRUE(m_Device.SetKey(raw));
    ASSERT_TRUE(m_Device.SetRegister(0x10, 0x3C));  // leaves another register selected
    BYTE value = 0;
    m_PortIo.ReadIndexedByte(KEYLOCK_REGISTER, &value);
    EXPECT_EQ(value, raw);
  }
}

TEST_F(PortIo, WritePortSendsTheLowBytesOfEachWidth) {
  EXPECT_TRUE(m_PortIo.WritePort(0, 1, 0x10));
  EXPECT_TRUE(m_PortIo.WritePort(1, 1, 0x77));
  BYTE selected = 0, value = 0;
  ASSERT_TRUE(m_Device.SelectedIndex(&selected));
  EXPECT_EQ(selected, 0x10);
  ASSERT_TRUE(m_Device.ReadByte(1, &value));
  EXPECT_EQ(value, 0x77);

  // A byte write sends only the low eight bits of the data.
  EXPECT_TRUE(m_PortIo.WritePort(0, 1, 0x1226));
  ASSERT_TRUE(m_Device.SelectedIndex(&selected));
  EXPECT_EQ(selected, 0x26);
  // A word write at offset 0 covers the index and the data port.
  EXPECT_TRUE(m_PortIo.WritePort(0, 2, 0xAB11));
  ASSERT_TRUE(m_Device.SelectedIndex(&selected));
  EXPECT_EQ(selected, 0x11);
  ASSERT_TRUE(m_Device.ReadByte(1, &value));
  EXPECT_EQ(value, 0xAB);
  EXPECT_TRUE(m_PortIo.WritePort(4, 4, 0xFFFFFFFFu)) << "a dword write within the driver's range";
}

TEST_F(PortIo, ReadPortDeliversEachWidthZeroExtended) {
  ASSERT_TRUE(m_Device.SetKey(KEY_SUPERVISOR));  // leaves register 0x26 selected
  ULONG value = 0xDEADBEEF;
  EXPECT_TRUE(m_PortIo.ReadPort(1, 1, &value));
  EXPECT_EQ(value, 0x0Du);
  value = 0xDEADBEEF;
  EXPECT_TRUE(m_PortIo.ReadPort(0, 2, &value));
  EXPECT_EQ(value, 0x0D26u) << "index port low, data port high";
  value = 0;
  EXPECT_TRUE(m_PortIo.ReadPort(0, 4, &value));
  EXPECT_EQ(value & 0xFFFFu, 0x0D26u);
}

TEST_F(PortIo, IndexIsSentAsOneByte) {
  ASSERT_TRUE(m_Device.SetKey(KEY_LOCK));
  ASSERT_TRUE(m_Device.SetRegister(0x01, 0x55));
  ULONG value = 0xDEADBEEF;
  m_PortIo.ReadIndexedPort(0x126, 1, &value);
  BYTE selected = 0;
  ASSERT_TRUE(m_Device.SelectedIndex(&selected));
  EXPECT_EQ(selected, 0x26) << "index 0x126 selects register 0x26";
  EXPECT_EQ(value, static_cast<ULONG>(KEY_LOCK));
}

TEST_F(PortIo, SizesWithoutARequestAreRefused) {
  ULONG value = 0x12345678;
  for (ULONG size : {0u, 3u, 8u}) {
    EXPECT_FALSE(m_PortIo.WritePort(0, size, 0x26)) << size;
    EXPECT_FALSE(m_PortIo.ReadPort(1, size, &value)) << size;
    EXPECT_EQ(value, 0x12345678u);
  }
}

TEST_F(PortIo, RefusedRequestsGiveFalseAndAZeroByte) {
  ASSERT_TRUE(m_Device.SetKey(KEY_SUPERVISOR));
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_REFUSE));
  EXPECT_FALSE(m_PortIo.WritePort(0, 1, 0x26));
  ULONG value = 0xDEADBEEF;
  EXPECT_FALSE(m_PortIo.ReadPort(1, 1, &value));
  EXPECT_EQ(value, 0xDEADBEEFu) << "a refused read leaves the value alone";
  m_PortIo.ReadIndexedPort(KEYLOCK_REGISTER, 1, &value);
  EXPECT_EQ(value, 0xDEADBEEFu);
  BYTE byte = 0xAB;
  m_PortIo.ReadIndexedByte(KEYLOCK_REGISTER, &byte);
  EXPECT_EQ(byte, 0) << "the byte is 0 after any failure";
  EXPECT_EQ(ReadKeySwitch(PLATFORM_NT, m_PortIo), 0);
}

// The driver answers one byte fewer than asked: FALSE, yet what came back is delivered.
TEST_F(PortIo, ShortReadReturnsFalseButDeliversWhatCame) {
  ASSERT_TRUE(m_Device.SetKey(KEY_NORMAL));  // register 0x26 stays selected
  ASSERT_TRUE(m_Device.SetFault(GPD_FAULT_SHORT));
  const struct {
    ULONG offset, size;
    bool delivered;
    ULONG expected;
  } cases[] = {
      {1, 1, false, 0},       // nothing came back: untouched
      {0, 2, true, 0x26},     // one byte of two: zero-extended
      {0, 4, false, 0},       // three bytes of four: no such count, untouched
  };
  for (const auto& c : cases) {
    ULONG value = 0xDEADBEEF;
    EXPECT_FALSE(m_PortIo.ReadPort(c.offset, c.size, &value)) << "size " << c.size;
    EXPECT_EQ(value, c.delivered ? c.expected : 0xDEADBEEFu) << "size " << c.size;
  }
  BYTE byte = 0xAB;
  m_PortIo.ReadIndexedByte(KEYLOCK_REGISTER, &byte);
  EXPECT_EQ(byte, 0);
}

TEST_F(PortIo, DriverPathReadsTheRegisterOnlyOnNt) {
  ASSERT_TRUE(m_Device.SetKey(KEY_SUPERVISOR));
  EXPECT_EQ(ReadKeySwitch(PLATFORM_NT, m_PortIo), KEY_SUPERVISOR);
}

#ifndef _WIN32
// Natively the direct path reaches the same virtual keylock, so the path
// that a platform code takes shows once the driver is gone. (On Windows the
// direct instructions fault in user mode.)
TEST_F(PortIo, OnlyNtTakesTheDriverPath) {
  ASSERT_TRUE(m_Device.SetKey(KEY_LOCK));
  WinStandinSetGpdPresent(FALSE);
  EXPECT_EQ(ReadKeySwitch(PLATFORM_NT, m_PortIo), 0);
  for (LONG platform : {PLATFORM_WIN9X, PLATFORM_WIN32S, PLATFORM_OTHER, LONG{0}})
    EXPECT_EQ(ReadKeySwitch(platform, m_PortIo), KEY_LOCK) << "platform " << platform;
  WinStandinSetGpdPresent(TRUE);
}

TEST_F(PortIo, AbsentDriverFailsEveryRequest) {
  ASSERT_TRUE(m_Device.SetKey(KEY_SUPERVISOR));
  WinStandinSetGpdPresent(FALSE);
  EXPECT_FALSE(m_PortIo.WritePort(0, 1, 0x26));
  ULONG value = 0xDEADBEEF;
  EXPECT_FALSE(m_PortIo.ReadPort(1, 1, &value));
  EXPECT_EQ(value, 0xDEADBEEFu);
  m_PortIo.ReadIndexedPort(KEYLOCK_REGISTER, 1, &value);
  EXPECT_EQ(value, 0xDEADBEEFu) << "no read after the failed index write";
  BYTE byte = 0xAB;
  m_PortIo.ReadIndexedByte(KEYLOCK_REGISTER, &byte);
  EXPECT_EQ(byte, 0);
  WinStandinSetGpdPresent(TRUE);
}
#endif

TEST(KeySwitchDecoding, LowThreeBitsGiveThePosition) {
  const struct {
    BYTE raw;
    LONG position;
  } cases[] = {
      {0x0E, LOCK_KP_NORM}, {0xFE, LOCK_KP_NORM}, {0x06, LOCK_KP_NORM}, {0x0D, LOCK_KP_SUPR}, {0x85, LOCK_KP_SUPR},
      {0x0F, LOCK_KP_LOCK}, {0xFF, LOCK_KP_LOCK}, {0x00, 0},            {0x04, 0},            {0xF8, 0},
      {0x01, 0},            {0x02, 0},            {0x0B, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeKeySwitch(c.raw), c.position) << "raw 0x" << std::hex << int(c.raw);
}

}  // namespace
