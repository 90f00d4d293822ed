// UTF-8 <-> wide conversion with the Windows size and terminator rules, and
// the lstr* helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com_test_util.h"

namespace {

// Checks conversion between UTF-8 and wide text in both directions, along with the lstr* length
// and compare helpers. A table pairs UTF-8 bytes with code points, which are expanded to the units
// expected for the target's WCHAR width and compared with what the calls return. Other tests cover
// buffers that are too small, malformed text and bad arguments. Failure checks clear the thread's
// last error first, so a stale code cannot satisfy them.
struct Utf8Case {
  const char* name;
  const char* utf8;
  // Holds whole code points, not WCHAR units, so one table serves both WCHAR widths.
  std::vector<unsigned long> codePoints;
};

const Utf8Case kUtf8Cases[] = {
    {"ascii", "Keylock", {'K', 'e', 'y', 'l', 'o', 'c', 'k'}},
    {"two-byte", "\xC3\xA9t\xC3\xA9", {0x00E9, 't', 0x00E9}},
    {"three-byte", "\xE2\x82\xAC", {0x20AC}},
    {"outside the BMP", "\xF0\x9F\x98\x80", {0x1F600}},
};

// The units a WCHAR string holds for the code points: UTF-16 where WCHAR is
// 16 bits wide (Windows), one unit per code point where it is 32 (Linux).
std::vector<WCHAR> Units(const std::vector<unsigned long>& codePoints) {
  std::vector<WCHAR> units;
  for (unsigned long cp : codePoints) {
    // Code points past the BMP need a surrogate pair in 16 bits. For 0x1F600 the offset is 0xF600:
    // its top bits give 0x3D, hence 0xD83D, and its low ten bits give 0x200, hence 0xDE00.
    if (cp >= 0x10000 && sizeof(WCHAR) == 2) {
      units.push_back(static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<WCHAR>(cp));
    }
  }
  return units;
}

TEST(MultiByteToWideChar, ConvertsUtf8AndCountsTheTerminatorOnlyWhenAsked) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    const std::vector<WCHAR> wide = Units(c.codePoints);
    // Bytes and units differ: the "two-byte" case has len 5 and n 3, so its size queries must
    // answer 3 and 4.
    int len = static_cast<int>(std::strlen(c.utf8));
    int n = static_cast<int>(wide.size());
    // Size queries: with an explicit length no terminator; with -1 one more.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.utf8, len, nullptr, 0), n);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.utf8, -1, nullptr, 0), n + 1);

    // The non-zero fill means the zero checked at index n must have been written by the call.
    std::vector<WCHAR> out(static_cast<size_t>(n) + 1, WCHAR(0x5A5A));
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.utf8, -1, out.data(), n + 1), n + 1);
    EXPECT_EQ(std::vector<WCHAR>(out.begin(), out.begin() + n), wide);
    EXPECT_EQ(out[static_cast<size_t>(n)], 0);

    // And back.
    std::string back(static_cast<size_t>(len) + 1, 'Z');
    // Passing n leaves the terminator out of the input, so the count is exactly len and the spare
    // last byte of back must stay 'Z'.
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr), len);
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, &back[0], len, nullptr, nullptr), len);
    EXPECT_EQ(back.substr(0, static_cast<size_t>(len)), c.utf8);
    EXPECT_EQ(back[static_cast<size_t>(len)], 'Z');  // nothing written past the count
  }
}

TEST(WideCharToMultiByte, SurrogatePairIsOneCharacterOnEitherWidth) {
  // UTF-16 text, as it comes from a 16-bit source, converts whole even where
  // one WCHAR could hold the character by itself.
  const WCHAR pair[] = {0xD83D, 0xDE00, 'x', 0};
  char out[8] = {};
  // Six bytes are four for the pair, one for 'x' and one for the NUL.
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, -1, out, sizeof out, nullptr, nullptr), 6);
  EXPECT_STREQ(out, "\xF0\x9F\x98\x80x");
  // A surrogate alone is no character.
  const WCHAR lone[] = {0xDE00, 0};
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, out, sizeof out, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(MultiByteToWideChar, TooSmallBufferFailsWithInsufficientBuffer) {
  WCHAR out[4];
  SetLastError(0);
  // "Keylock" needs eight units with its terminator, twice what out holds.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "Keylock", -1, out, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  char narrow[3];
  WCHAR wide[] = {'a', 'b', 'c', 'd', 0};
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(MultiByteToWideChar, MalformedUtf8IsRefusedOnlyWhenAsked) {
  // In order: a stray continuation byte, a lead byte alone, a three-byte sequence missing its last
  // byte, an overlong '/', and an encoded surrogate (0xD800). The first literal is split because
  // "\x80b" would be read as one longer hex escape.
  const char* bad[] = {"a\x80" "b", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80"};
  for (const char* s : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(s)));
    int len = static_cast<int>(std::strlen(s));
    WCHAR out[16];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, len, out, 16), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // Without the flag the conversion goes on with replacement characters.
    int n = MultiByteToWideChar(CP_UTF8, 0, s, len, out, 16);
    ASSERT_GT(n, 0);
    bool replaced = false;
    // One replacement anywhere is enough; how many a bad sequence yields is left open.
    for (int i = 0; i < n; ++i) replaced = replaced || out[i] == 0xFFFD;
    EXPECT_TRUE(replaced);
  }
}

TEST(MultiByteToWideChar, RefusesBadArguments) {
  WCHAR out[4];
  struct Case {
    const char* name;
    const char* src;
    int srcLen;
    int outLen;
  } cases[] = {{"NULL input", nullptr, 3, 4}, {"zero length", "abc", 0, 4}, {"negative output", "abc", 3, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.src, c.srcLen, out, c.outLen), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(WideCharToMultiByte, AnsiCodePageConvertsAscii) {
  comtest::WString w = comtest::Wide("OpenService");
  char out[32];
  // Eleven letters plus the terminator, which -1 includes in the count.
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, out, sizeof out, nullptr, nullptr), 12);
  EXPECT_STREQ(out, "OpenService");
}

TEST(LstrHelpers, LengthAndCaseInsensitiveCompare) {
  EXPECT_EQ(lstrlenA("Keylock"), 7);
  EXPECT_EQ(lstrlenA(""), 0);
  EXPECT_EQ(lstrlenA(nullptr), 0);
  comtest::WString w = comtest::Wide("\xC3\xA9t\xC3\xA9");
  // Three units from five UTF-8 bytes, since the length counts WCHARs.
  EXPECT_EQ(lstrlenW(w.c_str()), 3);
  EXPECT_EQ(lstrlenW(nullptr), 0);

  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"SODirectIO", "sodirectio", 0}, {"abc", "ABD", -1}, {"b", "A", 1}, {"abc", "ab", 1}, {"", "a", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int r = lstrcmpiA(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because only its sign matters: -5 becomes 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

}  // namespace
