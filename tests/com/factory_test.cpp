// The module's class factory and lock count, reached through its exported
// entry points as COM reaches them.
#include <gtest/gtest.h>

#include "com_client.h"

using namespace comtest;

namespace {

// Drives the module's class object from the request for a factory through object creation, server
// locks and release, with CanUnloadNow as the probe for anything still counted. The fixture holds
// the loaded module, and a test obtains its factory through one helper, then works on that
// pointer. Counts belong to the module rather than to a test, so a reference that is not released
// would make a later unload check answer S_FALSE.
class ClassFactory : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_Module.Loaded()) << "cannot load " << m_Module.Path(); }

  // The caller owns the returned reference and must release it. A failed EXPECT does not stop the
  // test, so callers assert that the pointer is not null before using it.
  IClassFactory* Factory() {
    IClassFactory* pFactory = nullptr;
    EXPECT_EQ(m_Module.GetClassObject(CLSID_Keylock, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
    return pFactory;
  }

  ServerModule m_Module;
};

TEST_F(ClassFactory, OnlyTheClassesOwnClsidIsAvailable) {
  const CLSID zero = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  CLSID nearlyOurs = CLSID_Keylock;
  // Flips the lowest bit of the last byte, so a comparison that stopped short of the full 16 bytes
  // would accept this CLSID.
  nearlyOurs.Data4[7] ^= 1;
  struct Row {
    const char* what;
    const CLSID* clsid;
  };
  const Row rows[] = {{"the dispatch IID", &IID_IKeylock},
                      {"IDispatch", &IID_IDispatch},
                      {"all zero", &zero},
                      {"one bit off", &nearlyOurs}};
  for (const Row& row : rows) {
    // Starting from a non-null value makes the null check below prove that the refused call
    // cleared the pointer itself.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(m_Module.GetClassObject(*row.clsid, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE) << row.what;
    EXPECT_EQ(pv, nullptr) << row.what;
  }
  IClassFactory* pFactory = Factory();
  ASSERT_NE(pFactory, nullptr);
  IUnknown* pUnk = nullptr;
  EXPECT_EQ(pFactory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
  if (pUnk) pUnk->Release();
  pFactory->Release();
}

// The module may go only while no object and no server lock lives.
TEST_F(ClassFactory, CanUnloadNowFollowsObjectsAndServerLocks) {
  IClassFactory* pFactory = Factory();
  ASSERT_NE(pFactory, nullptr);
  // The factory reference is already held here, so S_OK also shows that such a reference does not
  // by itself keep the module loaded.
  EXPECT_EQ(m_Module.CanUnloadNow(), S_OK) << "an object or lock outlived an earlier test";

  EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
  EXPECT_EQ(m_Module.CanUnloadNow(), S_FALSE);
  EXPECT_EQ(pFactory->LockServer(FALSE), S_OK);
  EXPECT_EQ(m_Module.CanUnloadNow(), S_OK);

  IDispatch* a = nullptr;
  IDispatch* b = nullptr;
  ASSERT_EQ(pFactory->CreateInstance(NULL, IID_IDispatch, reinterpret_cast<void**>(&a)), S_OK);
  EXPECT_EQ(m_Module.CanUnloadNow(), S_FALSE);
  ASSERT_EQ(pFactory->CreateInstance(NULL, IID_IKeylock, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_NE(a, b);
  a->Release();
  EXPECT_EQ(m_Module.CanUnloadNow(), S_FALSE) << "one object still lives";
  // The lock is taken before the last object goes, so the count passes from object to lock without
  // reaching zero, and the next S_FALSE can come from the lock alone.
  EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
  b->Release();
  EXPECT_EQ(m_Module.CanUnloadNow(), S_FALSE) << "the server lock still holds";
  EXPECT_EQ(pFactory->LockServer(FALSE), S_OK);
  EXPECT_EQ(m_Module.CanUnloadNow(), S_OK);
  pFactory->Release();
  EXPECT_EQ(m_Module.CanUnloadNow(), S_OK);
}

// A creation that cannot give what was asked leaves no object behind.
TEST_F(ClassFactory, RefusedCreationLeavesNoObject) {
  IClassFactory* pFactory = Factory();
  ASSERT_NE(pFactory, nullptr);
  TestCO outer(true, true);
  struct Row {
    const char* what;
    IUnknown* pOuter;
    const IID* iid;
  };
  const Row rows[] = {{"an interface the object lacks", NULL, &IID_IClassFactory},
                      {"aggregation", &outer, &IID_IUnknown}};
  for (const Row& row : rows) {
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_TRUE(FAILED(pFactory->CreateInstance(row.pOuter, *row.iid, &pv))) << row.what;
    EXPECT_EQ(pv, nullptr) << row.what;
    // An object built and then forgotten on the failure path would still be counted, giving
    // S_FALSE here.
    EXPECT_EQ(m_Module.CanUnloadNow(), S_OK) << row.what;
  }
  pFactory->Release();
}

}  // namespace
