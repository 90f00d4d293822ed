// Conversions where the stand-in takes the sound answer on purpose: values
// that fit no integer are overflows (never a clamped success), dates do not
// pass through text, and a NULL object has no value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../conformance/com_test_util.h"

namespace {

TEST(VariantChangeTypeStandin, RefusesWhatHasNoSoundValue) {
  struct Case {
    const char* name;
    VARTYPE from;
    double number;  // VT_R8 / VT_DATE sources
    VARTYPE to;
    HRESULT hr;
  } cases[] = {
      {"NaN to I4", VT_R8, std::numeric_limits<double>::quiet_NaN(), VT_I4, DISP_E_OVERFLOW},
      {"infinity to I4", VT_R8, std::numeric_limits<double>::infinity(), VT_I4, DISP_E_OVERFLOW},
      {"NaN to CY", VT_R8, std::numeric_limits<double>::quiet_NaN(), VT_CY, DISP_E_OVERFLOW},
      {"date to text", VT_DATE, 2.5, VT_BSTR, DISP_E_TYPEMISMATCH},
      {"date to I4 as a number", VT_DATE, 2.5, VT_I4, S_OK},
      {"number beyond the calendar to date", VT_R8, 1e9, VT_DATE, DISP_E_OVERFLOW},
      {"NULL object to I4", VT_DISPATCH, 0, VT_I4, DISP_E_TYPEMISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    comtest::Var src, dst;
    src.v.vt = c.from;
    if (c.from == VT_DISPATCH) {
      src.v.pdispVal = nullptr;
    } else {
      src.v.dblVal = c.number;
    }
    EXPECT_EQ(VariantChangeType(&dst.v, &src.v, 0, c.to), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(dst.v.vt, c.to);
      if (c.to == VT_I4) {
        EXPECT_EQ(dst.v.lVal, 2);  // 2.5 rounds to even
      }
    } else {
      EXPECT_EQ(dst.v.vt, VT_EMPTY);
    }
  }
}

TEST(WideCharToMultiByteStandin, Utf8RefusesDefaultCharacterArguments) {
  // The documented rule for CP_UTF8: both default-character arguments NULL.
  WCHAR text[] = {'a', 0};
  char out[8];
  BOOL used = FALSE;
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Where every character is representable, nothing is defaulted.
  used = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof out, nullptr, &used), 2);
  EXPECT_FALSE(used);
}

}  // namespace
