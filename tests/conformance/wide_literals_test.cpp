// Wide strings as Windows programs write them: L"..." literals handed to the
// OLE string types and compared with the run time's and kernel32's wide
// functions.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wchar.h>

#include <string>

namespace {

int Sign(int r) { return (r > 0) - (r < 0); }

struct CompareCase {
  const wchar_t* a;
  const wchar_t* b;
  size_t n;       // for the counted forms
  int exact;      // sign of wcscmp
  int folded;     // sign of _wcsicmp / lstrcmpiW
  int foldedN;    // sign of _wcsnicmp(a, b, n)
};

const CompareCase kCompareCases[] = {
    {L"OpenService", L"OpenService", 11, 0, 0, 0},
    {L"SOStatusUpdate", L"sostatusupdate", 14, -1, 0, 0},
    {L"abc", L"ABD", 2, 1, -1, 0},
    {L"Claim", L"Close", 1, -1, -1, 0},
    {L"b", L"A", 1, 1, 1, 1},
    {L"abc", L"ab", 3, 1, 1, 1},
    {L"", L"a", 1, -1, -1, -1},
    // '[' sorts after 'Z' but before 'z': the run time folds to lower case.
    {L"[", L"Z", 1, 1, -1, -1},
};

TEST(WideLiterals, CaseBlindAndExactComparisonsAgreeWithWindows) {
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.a)) + " vs " + testing::PrintToString(std::wstring(c.b)));
    EXPECT_EQ(Sign(wcscmp(c.a, c.b)), c.exact);
    EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.folded);
    EXPECT_EQ(Sign(lstrcmpiW(c.a, c.b)), c.folded);
    EXPECT_EQ(Sign(_wcsnicmp(c.a, c.b, c.n)), c.foldedN);
  }
  // lstrcmpW sorts by the locale on Windows: only cases on which that and
  // a comparison of code units agree.
  EXPECT_EQ(lstrcmpW(L"OpenService", L"OpenService"), 0);
  EXPECT_LT(lstrcmpW(L"Claim", L"Close"), 0);
  EXPECT_GT(lstrcmpW(L"abc", L"ab"), 0);
  EXPECT_EQ(_stricmp("SODirectIO", "sodirectio"), 0);
  EXPECT_LT(_strnicmp("abc", "ABD", 3), 0);
  EXPECT_EQ(_strnicmp("abc", "ABD", 2), 0);
}

TEST(WideLiterals, RunTimeStringFunctionsWorkOnOleStrings) {
  OLECHAR name[32] = L"Open";
  wcscat(name, L"Service");
  EXPECT_EQ(wcslen(name), 11u);
  EXPECT_EQ(lstrlenW(name), 11);
  EXPECT_EQ(wcsncmp(name, L"OpenSesame", 5), 0);
  EXPECT_EQ(wcschr(name, L'S'), name + 4);
  EXPECT_EQ(wcsstr(name, L"Serv"), name + 4);
  OLECHAR copy[32];
  wcscpy(copy, name);
  EXPECT_EQ(wcscmp(copy, L"OpenService"), 0);
  OLECHAR cut[5];
  EXPECT_EQ(lstrcpynW(cut, name, 5), cut);
  EXPECT_EQ(std::basic_string<OLECHAR>(cut), L"Open");

  std::basic_string<OLECHAR> text = L"Keylock";
  text += L" SO";
  EXPECT_EQ(text.size(), 10u);
  EXPECT_EQ(text.find(L"SO"), 8u);
}

TEST(WideLiterals, LiteralsPassAsBstrAndOleStringArguments) {
  BSTR b = SysAllocString(L"ZOROPOS.RIZEZ232.SO");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 19u);
  EXPECT_EQ(SysStringByteLen(b), 19 * sizeof(OLECHAR));
  EXPECT_EQ(wcscmp(b, L"ZOROPOS.RIZEZ232.SO"), 0);
  SysFreeString(b);
  BSTR part = SysAllocStringLen(L"Keylock", 3);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(wcscmp(part, L"Key"), 0);
  SysFreeString(part);

  CLSID id = CLSID_NULL;
  EXPECT_EQ(CLSIDFromString(L"{00020400-0000-0000-C000-000000000046}", &id), S_OK);
  EXPECT_TRUE(IsEqualGUID(id, IID_IDispatch));
  LPCOLESTR braced = OLESTR("{00000000-0000-0000-C000-000000000046}");
  EXPECT_EQ(IIDFromString(braced, &id), S_OK);
  EXPECT_TRUE(IsEqualGUID(id, IID_IUnknown));
  OLECHAR back[39];
  ASSERT_EQ(StringFromGUID2(IID_IUnknown, back, 39), 39);
  EXPECT_EQ(_wcsicmp(back, braced), 0);
  EXPECT_EQ(CLSIDFromProgID(L"No.Such.ProgID.Anywhere", &id), CO_E_CLASSSTRING);
}

TEST(WideLiterals, WideConversionRoundTripsALiteral) {
  const wchar_t* literal = L"Keylock \u00e9t\u00e9";
  char utf8[32];
  const int n = WideCharToMultiByte(CP_UTF8, 0, literal, -1, utf8, sizeof utf8, nullptr, nullptr);
  ASSERT_EQ(n, 14);
  EXPECT_STREQ(utf8, "Keylock \xC3\xA9t\xC3\xA9");
  wchar_t wide[32];
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 32), 12);
  EXPECT_EQ(wcscmp(wide, literal), 0);
}

}  // namespace
