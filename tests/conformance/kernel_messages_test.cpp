// FormatMessageA with FORMAT_MESSAGE_FROM_SYSTEM, as the keylock tool uses it
// to name every error code it prints. Windows, Wine and the stand-in word
// their texts differently, so the cases check only what they share: one line
// of text closed by "\r\n" and the NUL right after it, the same text for a
// Win32 code and its HRESULT, and the failures.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// The text for code, or "" with *error set to GetLastError() on failure.
std::string Text(DWORD code, DWORD* error = nullptr, DWORD size = 512) {
  char buf[512];
  std::memset(buf, '#', sizeof buf);
  SetLastError(0xDEADu);
  const DWORD n = FormatMessageA(kFlags, nullptr, code, 0, buf, size, nullptr);
  if (error != nullptr) *error = n == 0 ? GetLastError() : 0;
  if (n == 0) return std::string();
  // The count is the text's length: a NUL right after it, nothing left over.
  EXPECT_EQ(std::strlen(buf), n) << code;
  return std::string(buf, n);
}

TEST(SystemMessages, KnownCodesHaveOneLineOfText) {
  const DWORD codes[] = {ERROR_INVALID_FUNCTION,  ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                         ERROR_INVALID_HANDLE,    ERROR_GEN_FAILURE,    ERROR_INVALID_PARAMETER,
                         ERROR_MOD_NOT_FOUND,     ERROR_PROC_NOT_FOUND, static_cast<DWORD>(E_INVALIDARG),
                         static_cast<DWORD>(E_OUTOFMEMORY)};
  for (const DWORD code : codes) {
    DWORD error = 0;
    const std::string text = Text(code, &error);
    ASSERT_GT(text.size(), 2u) << std::hex << code << " error " << std::dec << error;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << code;
    const std::string line = text.substr(0, text.size() - 2);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << code;
    EXPECT_NE(line.front(), ' ') << code;
    EXPECT_NE(line.back(), ' ') << code;
  }
}

TEST(SystemMessages, ADifferentCodeHasADifferentText) {
  EXPECT_NE(Text(ERROR_FILE_NOT_FOUND), Text(ERROR_ACCESS_DENIED));
  EXPECT_NE(Text(ERROR_INVALID_PARAMETER), Text(ERROR_GEN_FAILURE));
}

TEST(SystemMessages, AnHResultOfAWin32CodeReadsAsTheCode) {
  EXPECT_EQ(Text(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))), Text(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Text(static_cast<DWORD>(E_INVALIDARG)), Text(ERROR_INVALID_PARAMETER));
}

TEST(SystemMessages, ACodeWithoutTextFails) {
  for (const DWORD code : {0x2FFFFFFFu, 0xE0001234u, 0x20004567u}) {
    DWORD error = 0;
    EXPECT_EQ(Text(code, &error), "") << std::hex << code;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND)) << std::hex << code;
  }
}

TEST(SystemMessages, ABufferWithoutRoomForTheNulFails) {
  const std::string text = Text(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  const DWORD sizes[] = {0, 1, 4, static_cast<DWORD>(text.size())};
  for (const DWORD size : sizes) {
    DWORD error = 0;
    EXPECT_EQ(Text(ERROR_FILE_NOT_FOUND, &error, size), "") << size;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << size;
  }
  EXPECT_EQ(Text(ERROR_FILE_NOT_FOUND, nullptr, static_cast<DWORD>(text.size() + 1)), text);
}

TEST(SystemMessages, NoSourceIsRefused) {
  char buf[64];
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND, 0, buf, sizeof buf, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
