// Activation of an in-process server through the registry stand-in: ProgID
// to CLSID, CLSID to module path, loading the module once, the factory's
// answers, the error codes for each broken link, and unloading through
// CoFreeUnusedLibraries(Ex) with its delay.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../conformance/com_test_util.h"
#include "testserver/com_test_server.h"

using comtest::Wide;
using comtest::WString;

namespace {

const char kProgId[] = "WinStandin.ComTestServer.1";
// A class registered only for the error cases.
const CLSID kBrokenClsid = {0x0E3B5D71, 0x2C44, 0x4A9E, {0x9B, 0x10, 0x55, 0x31, 0xC2, 0x7F, 0x08, 0xD4}};

std::string ClsidText(REFCLSID clsid) {
  OLECHAR buf[39];
  StringFromGUID2(clsid, buf, 39);
  return comtest::Narrow(buf, -1);
}

void SetDefault(const std::string& key, const std::string& value) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

int Loads() {
  const char* v = std::getenv(COM_TEST_SERVER_LOADS_VAR);
  return v == nullptr ? 0 : std::atoi(v);
}

bool Unloaded() {
  const char* v = std::getenv(COM_TEST_SERVER_UNLOADED_VAR);
  return v != nullptr && std::string(v) == "1";
}

// Registers the test server under its ProgID, as its own registration would.
class ComActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    clsidKey_ = "CLSID\\" + ClsidText(CLSID_ComTestServer);
    SetDefault(std::string(kProgId) + "\\CLSID", ClsidText(CLSID_ComTestServer));
    SetDefault(clsidKey_ + "\\InprocServer32", COM_TEST_SERVER_PATH);
    SetDefault(clsidKey_ + "\\ProgID", kProgId);
  }
  void TearDown() override {
    CoFreeUnusedLibrariesEx(0, 0);  // leave the module unloaded for the next test
    RegDeleteTreeA(HKEY_CLASSES_ROOT, kProgId);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, clsidKey_.c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + ClsidText(kBrokenClsid)).c_str());
  }

  // Calls Add(a, b) by name, as a late-binding client does.
  static HRESULT Add(IDispatch* d, VARIANT& first, VARIANT& second, LONG& sum) {
    WString name = Wide("Add");
    LPOLESTR names[] = {&name[0]};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    VARIANT args[2] = {second, first};  // last argument first
    DISPPARAMS params = {args, nullptr, 2, 0};
    comtest::Var result;
    UINT argErr = 0;
    hr = d->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, &result.v, nullptr, &argErr);
    if (SUCCEEDED(hr)) sum = result.v.lVal;
    return hr;
  }

  static IDispatch* Create() {
    void* p = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ComTestServer, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p))) return nullptr;
    return static_cast<IDispatch*>(p);
  }

  std::string clsidKey_;
};

TEST_F(ComActivation, CreatesByProgIdAndConvertsScriptArguments) {
  WString progId = Wide(kProgId);
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(progId.c_str(), &clsid), S_OK);
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_ComTestServer));

  LPOLESTR back = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(clsid, &back), S_OK);
  EXPECT_EQ(comtest::Narrow(back, -1), kProgId);
  CoTaskMemFree(back);

  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, &p), S_OK);
  ASSERT_NE(p, nullptr);
  IDispatch* d = static_cast<IDispatch*>(p);

  // A script engine's numbers: a long, a short, a double, a string.
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_I2;
  a.iVal = 40;
  b.vt = VT_R8;
  b.dblVal = 2.0;
  LONG sum = 0;
  EXPECT_EQ(Add(d, a, b, sum), S_OK);
  EXPECT_EQ(sum, 42);
  comtest::Var text;
  text.v.vt = VT_BSTR;
  text.v.bstrVal = comtest::MakeBstr("100");
  EXPECT_EQ(Add(d, text.v, a, sum), S_OK);
  EXPECT_EQ(sum, 140);
  d->Release();
}

TEST_F(ComActivation, BrokenLinksGiveTheWindowsErrors) {
  const std::string brokenKey = "CLSID\\" + ClsidText(kBrokenClsid);
  struct Case {
    const char* name;
    const char* inprocPath;  // nullptr: CLSID key without InprocServer32
    bool registered;
    HRESULT hr;
  } cases[] = {
      {"class not registered", nullptr, false, REGDB_E_CLASSNOTREG},
      {"no InprocServer32", nullptr, true, REGDB_E_CLASSNOTREG},
      {"module missing", "/nonexistent/dir/no_such_server.so", true, CO_E_DLLNOTFOUND},
      {"module without DllGetClassObject", WINSTANDIN_LIBRARY_PATH, true, CO_E_ERRORINDLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, brokenKey.c_str());
    if (c.registered) SetDefault(brokenKey + "\\ProgID", "Broken.Class");
    if (c.inprocPath != nullptr) SetDefault(brokenKey + "\\InprocServer32", c.inprocPath);
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(kBrokenClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p), c.hr);
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoGetClassObject(kBrokenClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &p), c.hr);
    EXPECT_EQ(p, nullptr);
  }
}

TEST_F(ComActivation, FactoryAnswersReachTheCaller) {
  struct Case {
    const char* name;
    bool outer;
    const IID* iid;
    DWORD ctx;
    HRESULT hr;
  } cases[] = {
      {"aggregation refused", true, &IID_IUnknown, CLSCTX_INPROC_SERVER, CLASS_E_NOAGGREGATION},
      {"interface not offered", false, &IID_IClassFactory, CLSCTX_INPROC_SERVER, E_NOINTERFACE},
      {"no in-process context", false, &IID_IDispatch, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
      {"IUnknown", false, &IID_IUnknown, CLSCTX_INPROC_SERVER, S_OK},
  };
  comtest::CountingDispatch outer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ComTestServer, c.outer ? &outer : nullptr, c.ctx, *c.iid, &p);
    EXPECT_EQ(hr, c.hr);
    EXPECT_EQ(p != nullptr, SUCCEEDED(hr));
    if (p != nullptr) static_cast<IUnknown*>(p)->Release();
  }
  EXPECT_EQ(outer.Outstanding(), 0);
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestServer, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, nullptr), E_POINTER);
}

TEST_F(ComActivation, ProgIdLookupRefusesWhatIsNotAProgId) {
  // A ProgID whose CLSID value is not a GUID, and names that would walk to
  // other keys of the registry.
  SetDefault("WinStandin.BadClsid\\CLSID", "not-a-guid");
  const std::string viaClsidKey = clsidKey_ + "\\ProgID";  // has a default value, but is not a ProgID
  const char* cases[] = {"WinStandin.BadClsid", "", "CLSID\\x", viaClsidKey.c_str()};
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    WString w = Wide(name);
    CLSID clsid = CLSID_ComTestServer;
    EXPECT_EQ(CLSIDFromProgID(w.c_str(), &clsid), CO_E_CLASSSTRING);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_NULL));
  }
  RegDeleteTreeA(HKEY_CLASSES_ROOT, "WinStandin.BadClsid");
}

TEST_F(ComActivation, ModuleIsLoadedOnceAndUnloadedOnlyWhenUnused) {
  int loadsBefore = Loads();
  IDispatch* first = Create();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Loads(), loadsBefore + 1);
  IDispatch* second = Create();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Loads(), loadsBefore + 1);  // the same path reuses the loaded module

  // Objects alive: the module answers S_FALSE and stays.
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_FALSE(Unloaded());
  first->Release();
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_FALSE(Unloaded());
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = b.vt = VT_I4;
  a.lVal = 1;
  b.lVal = 2;
  LONG sum = 0;
  EXPECT_EQ(Add(second, a, b, sum), S_OK);  // its code is still there
  EXPECT_EQ(sum, 3);

  // A factory lock also keeps it.
  void* p = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_ComTestServer, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &p), S_OK);
  IClassFactory* factory = static_cast<IClassFactory*>(p);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  second->Release();
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_FALSE(Unloaded());
  ASSERT_EQ(CoGetClassObject(CLSID_ComTestServer, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &p), S_OK);
  factory = static_cast<IClassFactory*>(p);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();

  // Nothing holds it now.
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_TRUE(Unloaded());
  IDispatch* again = Create();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Loads(), loadsBefore + 2);  // loaded afresh
  again->Release();
}

TEST_F(ComActivation, UnusedModuleWaitsOutTheUnloadDelay) {
  IDispatch* d = Create();
  ASSERT_NE(d, nullptr);
  d->Release();

  // The default delay is ten minutes: repeated sweeps leave the module, on a
  // thread that is no single-threaded apartment.
  CoFreeUnusedLibrariesEx(INFINITE, 0);
  CoFreeUnusedLibrariesEx(INFINITE, 0);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Unloaded());

  // A short delay: the first sweep makes it a candidate; an activation makes
  // it active again, so the next sweep starts the delay afresh whatever the
  // time since; a sweep after the delay unloads it.
  CoFreeUnusedLibrariesEx(1, 0);
  EXPECT_FALSE(Unloaded());
  Sleep(20);
  d = Create();
  ASSERT_NE(d, nullptr);
  d->Release();
  CoFreeUnusedLibrariesEx(1, 0);
  EXPECT_FALSE(Unloaded());
  Sleep(20);
  CoFreeUnusedLibrariesEx(1, 0);
  EXPECT_TRUE(Unloaded());
}

TEST_F(ComActivation, SingleThreadedApartmentUnloadsWithoutDelay) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  IDispatch* d = Create();
  ASSERT_NE(d, nullptr);
  d->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(Unloaded());
  CoUninitialize();
}

TEST_F(ComActivation, ConcurrentCreationAndUnloadingStaySound) {
  // Threads create, call and release objects while another keeps asking for
  // unused modules to be unloaded: no call may land in an unloaded module.
  // The threads share state through a shared_ptr and are detached, so a
  // thread that hangs fails the test at the bounded wait instead of hanging it.
  constexpr int kWorkers = 4;
  constexpr int kRounds = 200;
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::promise<void> done[kWorkers + 1];
  };
  auto shared = std::make_shared<Shared>();
  std::vector<std::future<void>> finished;
  for (int w = 0; w <= kWorkers; ++w) finished.push_back(shared->done[w].get_future());
  for (int w = 0; w < kWorkers; ++w) {
    std::thread([shared, w] {
      for (int r = 0; r < kRounds; ++r) {
        IDispatch* d = Create();
        if (d == nullptr) {
          ++shared->failures;
          continue;
        }
        VARIANT a, b;
        VariantInit(&a);
        VariantInit(&b);
        a.vt = b.vt = VT_I4;
        a.lVal = w;
        b.lVal = r;
        LONG sum = -1;
        if (Add(d, a, b, sum) != S_OK || sum != w + r) ++shared->failures;
        d->Release();
      }
      shared->done[w].set_value();
    }).detach();
  }
  // A delay well beyond the few instructions a thread runs in the module
  // after its last Release, so an unload never pulls code from under it.
  std::thread([shared] {
    while (!shared->stop.load()) CoFreeUnusedLibrariesEx(1000, 0);
    shared->done[kWorkers].set_value();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool workersDone = true;
  for (int w = 0; w < kWorkers; ++w)
    workersDone = finished[w].wait_until(deadline) == std::future_status::ready && workersDone;
  shared->stop = true;
  bool sweeperDone = finished[kWorkers].wait_until(deadline + std::chrono::seconds(10)) == std::future_status::ready;
  ASSERT_TRUE(workersDone && sweeperDone) << "threads did not finish in time";
  EXPECT_EQ(shared->failures.load(), 0);
}

}  // namespace
