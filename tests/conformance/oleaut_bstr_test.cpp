// BSTR layout and allocation: the 32-bit byte count before the text, the
// terminator after it, embedded NULs, and re-allocation from a string's own
// characters.
#include <gtest/gtest.h>

#include <cstring>

#include "com_test_util.h"

using comtest::Narrow;
using comtest::Wide;
using comtest::WString;

namespace {

DWORD PrefixOf(BSTR b) {
  DWORD count = 0;
  std::memcpy(&count, reinterpret_cast<const BYTE*>(b) - sizeof(DWORD), sizeof count);
  return count;
}

TEST(BstrLayout, LengthPrefixHoldsByteCountAndTextIsTerminated) {
  struct Case {
    const char* text;
    UINT chars;
  } cases[] = {{"", 0}, {"a", 1}, {"Keylock", 7}, {"\xC3\xA9t\xC3\xA9", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WString w = Wide(c.text);
    BSTR b = SysAllocString(w.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), c.chars);
    EXPECT_EQ(SysStringByteLen(b), c.chars * sizeof(OLECHAR));
    EXPECT_EQ(PrefixOf(b), c.chars * sizeof(OLECHAR));
    EXPECT_EQ(b[c.chars], 0);
    EXPECT_EQ(Narrow(b), c.text);
    SysFreeString(b);
  }
}

TEST(BstrLayout, EmbeddedNulsCountAndSurviveCopy) {
  WString w = Wide("ab");
  w.insert(w.begin() + 1, WCHAR(0));  // "a\0b"
  BSTR b = SysAllocStringLen(w.data(), 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(PrefixOf(b), 3 * sizeof(OLECHAR));
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], w[2]);
  EXPECT_EQ(b[3], 0);

  // A VARIANT copy keeps the whole string, not just up to the first NUL.
  comtest::Var src, dst;
  src.v.vt = VT_BSTR;
  src.v.bstrVal = b;  // owned by src from here
  ASSERT_EQ(VariantCopy(&dst.v, &src.v), S_OK);
  ASSERT_EQ(dst.v.vt, VT_BSTR);
  EXPECT_NE(dst.v.bstrVal, b);
  EXPECT_EQ(SysStringLen(dst.v.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(dst.v.bstrVal, w.data(), 3 * sizeof(OLECHAR)), 0);
}

TEST(BstrLayout, ByteLengthAllocationKeepsOddCountAndAddsTerminator) {
  BSTR b = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  EXPECT_EQ(SysStringLen(b), 3 / sizeof(OLECHAR));
  const char* bytes = reinterpret_cast<const char*>(b);
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
  EXPECT_EQ(bytes[3], 0);
  // The first whole character after the bytes is a NUL as well.
  EXPECT_EQ(b[(3 + sizeof(OLECHAR) - 1) / sizeof(OLECHAR)], 0);
  SysFreeString(b);
}

TEST(BstrLayout, LengthOnlyAllocationIsTerminated) {
  BSTR b = SysAllocStringLen(nullptr, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(b[5], 0);
  SysFreeString(b);

  BSTR empty = SysAllocStringLen(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  SysFreeString(empty);
}

TEST(BstrLayout, NullStringsAreAccepted) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);  // must not crash
}

TEST(BstrRealloc, ReplacesFromItsOwnText) {
  BSTR b = comtest::MakeBstr("service");
  ASSERT_NE(b, nullptr);
  // The new text is part of the old string, which is freed by the call.
  ASSERT_TRUE(SysReAllocString(&b, b + 3));
  EXPECT_EQ(Narrow(b), "vice");
  EXPECT_EQ(SysStringLen(b), 4u);

  WString w = Wide("lock");
  ASSERT_TRUE(SysReAllocStringLen(&b, w.data(), 2));
  EXPECT_EQ(Narrow(b), "lo");
  EXPECT_EQ(b[2], 0);
  SysFreeString(b);
}

}  // namespace
