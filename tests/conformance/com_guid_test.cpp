// GUID text forms, the well-known IIDs, ProgID look-up failures and the
// per-thread COM initialisation count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "com_test_util.h"

// With INITGUID, DEFINE_GUID defines the GUID here instead of declaring it.
#include <initguid.h>
DEFINE_GUID(GUID_ConformanceSample, 0x6F1D2A90, 0x3B7C, 0x4E21, 0x9A, 0x05, 0xC8, 0x44, 0x12, 0xE7, 0x5D, 0x3B);

using comtest::Narrow;
using comtest::Wide;
using comtest::WString;

namespace {

std::string GuidText(REFGUID g) {
  OLECHAR buf[64];
  int n = StringFromGUID2(g, buf, 64);
  return n > 0 ? Narrow(buf, -1) : std::string();
}

TEST(GuidText, WellKnownInterfacesHaveTheirRealValues) {
  struct Case {
    const IID* iid;
    const char* text;
  } cases[] = {
      {&IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
      {&IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
      {&IID_IDispatch, "{00020400-0000-0000-C000-000000000046}"},
      {&IID_NULL, "{00000000-0000-0000-0000-000000000000}"},
      {&GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
      {&CLSID_NULL, "{00000000-0000-0000-0000-000000000000}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GuidText(*c.iid), c.text);
  }
}

TEST(GuidText, FormatIsUpperCaseWithLeadingZerosAndRoundTrips) {
  const GUID g = {0xAB, 0x0C0D, 0xE0F0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  OLECHAR buf[39];
  ASSERT_EQ(StringFromGUID2(g, buf, 39), 39);  // characters with the NUL
  EXPECT_EQ(Narrow(buf, -1), "{000000AB-0C0D-E0F0-0123-456789ABCDEF}");

  CLSID back;
  ASSERT_EQ(CLSIDFromString(buf, &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(back, g));

  // Lower case parses to the same GUID.
  WString lower = Wide("{000000ab-0c0d-e0f0-0123-456789abcdef}");
  ASSERT_EQ(CLSIDFromString(lower.c_str(), &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(back, g));

  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(g, &text), S_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Narrow(text, -1), "{000000AB-0C0D-E0F0-0123-456789ABCDEF}");
  CoTaskMemFree(text);
}

TEST(GuidText, DefineGuidGivesTheFieldsInOrder) {
  EXPECT_EQ(GuidText(GUID_ConformanceSample), "{6F1D2A90-3B7C-4E21-9A05-C84412E75D3B}");
}

TEST(GuidText, TooSmallBufferGetsNothing) {
  OLECHAR buf[38];
  EXPECT_EQ(StringFromGUID2(IID_IDispatch, buf, 38), 0);
}

TEST(GuidText, MalformedStringsAreRefused) {
  const char* cases[] = {
      "",
      "{}",
      "{00020400-0000-0000-C000-00000000004}",    // one digit short
      "{00020400-0000-0000-C000-000000000046",    // no closing brace
      "{00020400-0000-0000-C000+000000000046}",   // wrong separator
      "{0002040G-0000-0000-C000-000000000046}",   // not hexadecimal
      "{000204000-000-0000-C000-000000000046}",   // dash in the wrong place
      "00020400-0000-0000-C000-000000000046",     // no braces (and no such ProgID)
      "{ 0020400-0000-0000-C000-000000000046}",   // a space
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    WString w = Wide(text);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromString(w.c_str(), &clsid), CO_E_CLASSSTRING);
  }
}

TEST(ProgId, UnknownProgIdIsAnInvalidClassString) {
  const char* cases[] = {"No.Such.ProgId.4b0f3c", "ZOR.Unregistered.Keylock"};
  for (const char* progId : cases) {
    SCOPED_TRACE(progId);
    WString w = Wide(progId);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(w.c_str(), &clsid), CO_E_CLASSSTRING);
  }
}

// Runs CoInitialize/CoInitializeEx sequences on a fresh thread, since a
// thread's initialisation count must start at zero.
struct InitSequence {
  HRESULT first, second, otherModel;
};

DWORD WINAPI RunInitSequence(LPVOID param) {
  InitSequence* out = static_cast<InitSequence*>(param);
  out->first = CoInitialize(nullptr);
  out->second = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  out->otherModel = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Only the two successful calls are matched.
  CoUninitialize();
  CoUninitialize();
  return 0;
}

TEST(ComInit, CountsPerThreadAndRefusesAnotherModel) {
  InitSequence seq = {E_FAIL, E_FAIL, E_FAIL};
  HANDLE thread = CreateThread(nullptr, 0, RunInitSequence, &seq, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(seq.first, S_OK);
  EXPECT_EQ(seq.second, S_FALSE);
  EXPECT_EQ(seq.otherModel, RPC_E_CHANGED_MODE);
}

}  // namespace
