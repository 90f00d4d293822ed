// COleObjectFactory, the lock count and the in-process server helpers.
#include <gtest/gtest.h>

#include <string>

#include "mfc_test_util.h"

namespace {

// {3E5B1C70-8D2A-4C44-B0E1-5F60A7B8C901}
const CLSID CLSID_Widget = {0x3e5b1c70, 0x8d2a, 0x4c44, {0xb0, 0xe1, 0x5f, 0x60, 0xa7, 0xb8, 0xc9, 0x01}};
// Differs from CLSID_Widget in the last byte only, so a lookup has to compare the whole identifier
// to find the right factory.
const CLSID CLSID_Failing = {0x3e5b1c70, 0x8d2a, 0x4c44, {0xb0, 0xe1, 0x5f, 0x60, 0xa7, 0xb8, 0xc9, 0x02}};
// No factory is ever built for this one.
const CLSID CLSID_Absent = {0x3e5b1c70, 0x8d2a, 0x4c44, {0xb0, 0xe1, 0x5f, 0x60, 0xa7, 0xb8, 0xc9, 0x03}};
const char kWidgetProgID[] = "MfcLite.Widget.Test";
// Must spell the same identifier as CLSID_Widget, since the registry test looks up keys by this
// text.
const char kWidgetClsidKey[] = "CLSID\\{3E5B1C70-8D2A-4C44-B0E1-5F60A7B8C901}";

}  // namespace

// Like the service object: holds a module lock for its lifetime.
class CWidget : public CCmdTarget {
  DECLARE_DYNCREATE(CWidget)

 public:
  CWidget() {
    // Needed because the tests ask the factory for IID_IDispatch, which an object without
    // automation could not supply.
    EnableAutomation();
    // Paired with the unlock in the destructor. s_nLive is counted apart from the lock, so the
    // tests can check one against the other.
    AfxOleLockApp();
    ++s_nLive;
  }
  ~CWidget() override {
    --s_nLive;
    AfxOleUnlockApp();
  }
  static int s_nLive;
};
int CWidget::s_nLive = 0;
IMPLEMENT_DYNCREATE(CWidget, CCmdTarget)

namespace {

CObject* CreateNothing() { return nullptr; }  // as when memory runs out
// Filled in by hand, not by IMPLEMENT_DYNCREATE, so that the create function can be one that
// returns null.
CRuntimeClass g_failingClass = {"CFailing", 0, 0xFFFF, CreateNothing, RUNTIME_CLASS(CCmdTarget)};

// Both factories are built during static initialization. RegisterAll and UpdateRegistryAll later
// reach them without being passed them.
COleObjectFactory g_widgetFactory(CLSID_Widget, RUNTIME_CLASS(CWidget), FALSE, kWidgetProgID);
COleObjectFactory g_failingFactory(CLSID_Failing, &g_failingClass, FALSE, "MfcLite.Failing.Test");

// Reads the unnamed value of a key under HKEY_CLASSES_ROOT. An empty string may also be a stored
// value, so callers must go by *pStatus.
std::string ReadDefault(const std::string& path, LONG* pStatus) {
  HKEY h = nullptr;
  *pStatus = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h);
  if (*pStatus != ERROR_SUCCESS) return std::string();
  char buf[MAX_PATH + 1] = {0};
  // One byte is held back from the zeroed buffer, because the registry may return a string without
  // its terminator; the last byte then still ends it.
  DWORD cb = sizeof buf - 1, type = 0;
  *pStatus = RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
  RegCloseKey(h);
  // A value that is not REG_SZ counts as a failure even though the read itself succeeded.
  if (*pStatus == ERROR_SUCCESS && type != REG_SZ) *pStatus = ERROR_INVALID_DATA;
  return buf;
}

IClassFactory* GetFactory(REFCLSID clsid, HRESULT* phr) {
  // Starts as a non-null marker, so the check below can tell a pointer that was cleared on failure
  // from one that was never written.
  void* pv = reinterpret_cast<void*>(1);
  *phr = AfxDllGetClassObject(clsid, IID_IClassFactory, &pv);
  if (FAILED(*phr)) {
    EXPECT_EQ(nullptr, pv);
  }
  // On success the caller owns one reference to the factory and must release it.
  return static_cast<IClassFactory*>(pv);
}

class FactoryTest : public ::testing::Test {
 protected:
  // Runs before each test while nothing is revoked afterwards, so RegisterAll must also succeed
  // for factories that are already registered.
  void SetUp() override { ASSERT_TRUE(COleObjectFactory::RegisterAll()); }
  void TearDown() override {
    // Each test has to give back its own objects and locks: both counts are global, and a leftover
    // would also upset the tests that follow.
    EXPECT_EQ(0, CWidget::s_nLive);
    EXPECT_EQ(0, AfxGetModuleState()->m_nObjectCount.load());
  }
};

TEST_F(FactoryTest, ClassObjectOnlyForRegisteredKnownClasses) {
  HRESULT hr;
  // Undoes the registration from SetUp, so a class with a factory object is still refused until
  // RegisterAll runs again.
  COleObjectFactory::RevokeAll();
  EXPECT_EQ(nullptr, GetFactory(CLSID_Widget, &hr));
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, hr);
  ASSERT_TRUE(COleObjectFactory::RegisterAll());
  EXPECT_EQ(nullptr, GetFactory(CLSID_Absent, &hr));
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, hr);
  IClassFactory* f = GetFactory(CLSID_Widget, &hr);
  ASSERT_EQ(S_OK, hr);
  ASSERT_NE(nullptr, f);
  f->Release();
  EXPECT_EQ(E_POINTER, AfxDllGetClassObject(CLSID_Widget, IID_IClassFactory, nullptr));
}

TEST_F(FactoryTest, CreateInstanceGivesIndependentObjectsHoldingTheLock) {
  HRESULT hr;
  IClassFactory* f = GetFactory(CLSID_Widget, &hr);
  ASSERT_NE(nullptr, f);
  // The test holds the factory at this point, so a reference to a factory alone does not keep the
  // module loaded.
  EXPECT_EQ(S_OK, AfxDllCanUnloadNow());
  IDispatch* a = nullptr;
  IDispatch* b = nullptr;
  ASSERT_EQ(S_OK, f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&a)));
  ASSERT_EQ(S_OK, f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&b)));
  EXPECT_NE(a, b);
  EXPECT_EQ(2, CWidget::s_nLive);
  // The two locks come from the CWidget constructors, one for each object.
  EXPECT_EQ(2, AfxGetModuleState()->m_nObjectCount.load());
  EXPECT_EQ(S_FALSE, AfxDllCanUnloadNow());
  // The interface holds the only reference.
  EXPECT_EQ(1, CCmdTarget::FromIDispatch(a)->m_dwRef.load());
  a->Release();
  // One of the two objects is gone and the count is 1, which still blocks unloading.
  EXPECT_EQ(S_FALSE, AfxDllCanUnloadNow());
  b->Release();
  EXPECT_EQ(S_OK, AfxDllCanUnloadNow());
  f->Release();
}

TEST_F(FactoryTest, FailedCreationLeavesNothing) {
  HRESULT hr;
  IClassFactory* f = GetFactory(CLSID_Widget, &hr);
  ASSERT_NE(nullptr, f);
  // Aggregation is refused before anything is built (the outer object is
  // never called, so any non-NULL pointer serves).
  void* pv = reinterpret_cast<void*>(1);
  // An outer object is given, so the call must fail and also clear pv.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, f->CreateInstance(f, IID_IDispatch, &pv));
  EXPECT_EQ(nullptr, pv);
  EXPECT_EQ(0, CWidget::s_nLive);
  // An interface the object does not have: the new object goes again.
  pv = reinterpret_cast<void*>(1);
  // Here the widget has to exist before it can be asked for the interface, so the failure must
  // also destroy it, and its destructor drops the lock.
  EXPECT_EQ(E_NOINTERFACE, f->CreateInstance(nullptr, IID_IClassFactory, &pv));
  EXPECT_EQ(nullptr, pv);
  EXPECT_EQ(0, CWidget::s_nLive);
  EXPECT_EQ(0, AfxGetModuleState()->m_nObjectCount.load());
  f->Release();

  IClassFactory* failing = GetFactory(CLSID_Failing, &hr);
  ASSERT_NE(nullptr, failing);
  pv = reinterpret_cast<void*>(1);
  // The create function returns null, which the factory has to report as lack of memory instead of
  // using the pointer.
  EXPECT_EQ(E_OUTOFMEMORY, failing->CreateInstance(nullptr, IID_IDispatch, &pv));
  EXPECT_EQ(nullptr, pv);
  failing->Release();
}

TEST_F(FactoryTest, LockServerRaisesAndLowersTheCount) {
  HRESULT hr;
  IClassFactory* f = GetFactory(CLSID_Widget, &hr);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(S_OK, f->LockServer(TRUE));
  EXPECT_EQ(S_OK, f->LockServer(TRUE));
  // Server locks add to the same counter as live objects. They nest: after two locks, one unlock
  // leaves 1 and the module must stay.
  EXPECT_EQ(2, AfxGetModuleState()->m_nObjectCount.load());
  EXPECT_EQ(S_FALSE, AfxDllCanUnloadNow());
  EXPECT_FALSE(AfxOleCanExitApp());
  EXPECT_EQ(S_OK, f->LockServer(FALSE));
  EXPECT_EQ(S_FALSE, AfxDllCanUnloadNow());
  EXPECT_EQ(S_OK, f->LockServer(FALSE));
  EXPECT_EQ(S_OK, AfxDllCanUnloadNow());
  EXPECT_TRUE(AfxOleCanExitApp());
  f->Release();
}

TEST_F(FactoryTest, RegistryEntriesWrittenAndRemoved) {
  char module[MAX_PATH + 1] = {0};
  // A null module handle names the running program, whose path is then the expected InprocServer32
  // value.
  ASSERT_NE(0u, GetModuleFileNameA(nullptr, module, MAX_PATH));  // the test program links the library
  const std::string clsidText = std::string(kWidgetClsidKey).substr(6);
  struct Entry {
    std::string key;
    std::string value;
  } entries[] = {
      {kWidgetProgID, kWidgetProgID},
      {std::string(kWidgetProgID) + "\\CLSID", clsidText},
      {kWidgetClsidKey, kWidgetProgID},
      {std::string(kWidgetClsidKey) + "\\ProgID", kWidgetProgID},
      {std::string(kWidgetClsidKey) + "\\InprocServer32", module},
  };
  for (int round = 0; round < 2; ++round) {  // registering twice leaves the same entries
    EXPECT_TRUE(COleObjectFactory::UpdateRegistryAll(TRUE));
    for (const Entry& e : entries) {
      LONG status;
      EXPECT_EQ(e.value, ReadDefault(e.key, &status)) << e.key;
      EXPECT_EQ(ERROR_SUCCESS, status) << e.key;
    }
  }
  for (int round = 0; round < 2; ++round) {  // missing entries are no error
    EXPECT_TRUE(COleObjectFactory::UpdateRegistryAll(FALSE));
    for (const Entry& e : entries) {
      LONG status;
      ReadDefault(e.key, &status);
      // The second round removes what is already gone, and UpdateRegistryAll must still report
      // success.
      EXPECT_NE(ERROR_SUCCESS, status) << e.key;
    }
  }
}

TEST(ModuleStateTest, OneStateAndLockCounting) {
  // Both functions must give the same object, or locks taken through one would be missed by a
  // count read through the other.
  EXPECT_EQ(AfxGetModuleState(), AfxGetStaticModuleState());
  {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    AfxOleLockApp();
    // Expects exactly 1, so it relies on earlier tests having left the count at 0.
    EXPECT_EQ(1, AfxGetModuleState()->m_nObjectCount.load());
    AfxOleUnlockApp();
  }
  EXPECT_EQ(0, AfxGetModuleState()->m_nObjectCount.load());
  EXPECT_NE(nullptr, AfxGetInstanceHandle());
}

}  // namespace
