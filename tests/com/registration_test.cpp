// Self-registration read back from the registry: what DllRegisterServer
// writes, that it writes it once however often it runs, and that
// DllUnregisterServer takes all of it away and nothing else.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "com_client.h"

using namespace comtest;

namespace {

const char kProgId[] = "ZOROPOS.RIZEZ232.SO";

std::string InprocServerKey() { return "CLSID\\" + ClsidText(CLSID_Keylock) + "\\InprocServer32"; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Registration : public ::testing::Test {
 protected:
  // Each test starts unregistered; a registration found (regsvr32 ran
  // before) is put back afterwards.
  void SetUp() override {
    ASSERT_TRUE(m_Module.Loaded()) << "cannot load " << m_Module.Path();
    m_WasRegistered = !ClassEntries().empty();
    if (m_WasRegistered) m_Module.Unregister();
    ASSERT_TRUE(ClassEntries().empty()) << "the class's entries could not be cleared before the test";
  }
  void TearDown() override {
    if (!m_Module.Loaded()) return;
    m_Module.Unregister();
    if (m_WasRegistered) m_Module.Register();
  }
  ServerModule m_Module;
  bool m_WasRegistered = false;
};

TEST_F(Registration, WritesTheClassWithThreadingModelBoth) {
  ASSERT_EQ(m_Module.Register(), S_OK);

  std::string text;
  DWORD type = 0, bytes = 0;
  ASSERT_TRUE(ReadString(HKEY_CLASSES_ROOT, InprocServerKey(), "ThreadingModel", &text, &type, &bytes));
  EXPECT_EQ(text, "Both");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(bytes, 5u);

  // The server's path names this module.
  ASSERT_TRUE(ReadString(HKEY_CLASSES_ROOT, InprocServerKey(), NULL, &text, &type, NULL));
  const std::string file = Lower(KEYLOCK_MODULE_FILE);
  const std::string path = Lower(text);
  ASSERT_GE(path.size(), file.size()) << text;
  EXPECT_EQ(path.substr(path.size() - file.size()), file) << text;

  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(Wide(kProgId).c_str(), &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_Keylock));
}

TEST_F(Registration, RegisteringTwiceLeavesWhatOnceLeaves) {
  ASSERT_EQ(m_Module.Register(), S_OK);
  const std::vector<std::string> once = ClassEntries();
  ASSERT_FALSE(once.empty());
  ASSERT_EQ(m_Module.Register(), S_OK);
  EXPECT_EQ(ClassEntries(), once);
}

TEST_F(Registration, UnregisteringRemovesEveryEntryAndNothingElse) {
  // A neighbour under CLSID that must survive.
  const std::string neighbour = "CLSID\\{0BADF00D-1234-5678-0102-030405060708}\\InprocServer32";
  HKEY hKey = NULL;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, neighbour.c_str(), 0, NULL, 0, KEY_WRITE, NULL, &hKey, NULL),
            ERROR_SUCCESS);
  RegCloseKey(hKey);

  ASSERT_EQ(m_Module.Register(), S_OK);
  ASSERT_FALSE(ClassEntries().empty());
  EXPECT_EQ(m_Module.Unregister(), S_OK);
  EXPECT_EQ(ClassEntries(), std::vector<std::string>());
  CLSID clsid;
  EXPECT_NE(CLSIDFromProgID(Wide(kProgId).c_str(), &clsid), S_OK);
  // Entries already gone are no error.
  EXPECT_EQ(m_Module.Unregister(), S_OK);

  hKey = NULL;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, neighbour.c_str(), 0, KEY_READ, &hKey), ERROR_SUCCESS);
  if (hKey) RegCloseKey(hKey);
  RegDeleteKeyA(HKEY_CLASSES_ROOT, neighbour.c_str());
  RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{0BADF00D-1234-5678-0102-030405060708}");
}

// A registration that could not be written is reported, not passed off as
// success. Only the stand-in can be given a registry that refuses writes: its
// file placed below something that is not a folder.
TEST_F(Registration, ARegistryThatRefusesWritesFailsRegistration) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a registry that refuses writes";
#else
  HRESULT registered = S_OK, unregistered = S_OK;
  {
    keylock_test::EnvGuard refused("WINSTANDIN_REGISTRY", "/dev/null/refused/registry");
    registered = m_Module.Register();
    unregistered = m_Module.Unregister();
  }
  EXPECT_EQ(registered, SELFREG_E_CLASS);
  EXPECT_EQ(unregistered, SELFREG_E_CLASS);
  EXPECT_TRUE(ClassEntries().empty());
#endif
}

TEST(ClsidRegistryForm, IsThirtyEightUpperCaseCharactersWithBraces) {
  struct Row {
    CLSID clsid;
    const char* expected;
  };
  const Row rows[] = {
      {{0xAB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{000000AB-0000-0000-0000-000000000000}"},
      {{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
       "{12345678-9ABC-DEF0-0123-456789ABCDEF}"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const Row& row : rows) EXPECT_EQ(ClsidText(row.clsid), row.expected);
}

TEST(ClsidRegistryForm, AgreesWithThePlatformsForm) {
  OLECHAR wide[64] = {};
  ASSERT_EQ(StringFromGUID2(CLSID_Keylock, wide, 64), 39);
  EXPECT_EQ(ClsidText(CLSID_Keylock), Narrow(wide));
  EXPECT_FALSE(IsEqualGUID(CLSID_Keylock, IID_IKeylock));
}

TEST(ClsidRegistryForm, RefusesABufferTooSmall) {
  char small[KEYLOCK_CLSID_CHARS] = {'x'};
  EXPECT_FALSE(FormatClsid(CLSID_Keylock, small, sizeof small));
  EXPECT_EQ(small[0], '\0');
  char exact[KEYLOCK_CLSID_CHARS + 1] = {};
  EXPECT_TRUE(FormatClsid(CLSID_Keylock, exact, sizeof exact));
  EXPECT_EQ(exact[KEYLOCK_CLSID_CHARS - 1], '}');
}

}  // namespace
