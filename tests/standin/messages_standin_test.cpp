// The stand-in's FormatMessageA where it knowingly differs from Windows: it
// serves system texts into the caller's buffer only, fills no inserts, and
// of the line widths knows only "no line breaks".
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Refusal {
  const char* what;
  DWORD flags;
  LPCVOID source;
  DWORD code;
  DWORD error;
};

struct NamedCode {
  DWORD code;
  const char* name;
};

// Every code the stand-in can set as the last error or return has a text,
// so a caller that prints it never prints a bare number.
TEST(StandinMessages, EveryErrorCodeOfTheHeadersHasAText) {
  const NamedCode codes[] = {
#include "standin_error_codes.inc"
  };
  ASSERT_GT(sizeof codes / sizeof codes[0], 40u);
  for (const NamedCode& c : codes) {
    char buf[256] = {};
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code, 0, buf,
                             sizeof buf, nullptr),
              0u)
        << c.name << " (" << c.code << ")";
  }
}

TEST(StandinMessages, RequestsBeyondSystemTextsIntoABufferAreRefused) {
  static const char kSource[] = "a message of the caller's own";
  const Refusal rows[] = {
      {"a buffer to allocate", FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
       ERROR_FILE_NOT_FOUND, ERROR_NOT_SUPPORTED},
      {"a string as the source", FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_STRING, kSource,
       ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER},
      {"a module as the source", FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE, kSource,
       ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER},
      {"inserts to fill", FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_MR_MID_NOT_FOUND, ERROR_INVALID_PARAMETER},
  };
  for (const Refusal& row : rows) {
    char buf[256] = {};
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(row.flags, row.source, row.code, 0, buf, sizeof buf, nullptr), 0u) << row.what;
    EXPECT_EQ(GetLastError(), row.error) << row.what;
  }
}

TEST(StandinMessages, InsertsStayAsTheyAreAndNoLineBreakMeansASpace) {
  char buf[256] = {};
  ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_MR_MID_NOT_FOUND,
                           0, buf, sizeof buf, nullptr),
            0u);
  EXPECT_NE(std::strstr(buf, "0x%1"), nullptr) << buf;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                     FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                 nullptr, ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buf,
                                 sizeof buf, nullptr);
  ASSERT_GT(n, 1u);
  EXPECT_EQ(std::string(buf + n - 1), " ");
  EXPECT_EQ(std::strchr(buf, '\n'), nullptr);
}

}  // namespace
