// The service object driven as a control object drives it: created by ProgID
// through COM, every method reached by name through GetIDsOfNames and Invoke.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "com_client.h"

using namespace comtest;
using namespace keylock_test;

namespace {

// OPOS values the control object sees (a client has its own copy of them).
constexpr LONG kSuccess = 0;
constexpr LONG kNoService = 104;
constexpr LONG kDisabled = 105;
constexpr LONG kIllegal = 106;
constexpr LONG kStateClosed = 1;
constexpr LONG kStateIdle = 2;
constexpr LONG kIdxDeviceEnabled = 3;
constexpr LONG kIdxFreezeEvents = 4;
constexpr LONG kIdxResultCode = 6;
constexpr LONG kIdxServiceObjectVersion = 8;
constexpr LONG kIdxState = 9;
constexpr LONG kIdxBinaryConversion = 11;
constexpr LONG kIdxDeviceDescription = 1000002;
constexpr LONG kIdxServiceObjectDescription = 1000004;
const char kProgId[] = "ZOROPOS.RIZEZ232.SO";
const char kDeviceRoot[] = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\Keylock";

// A new service object for each case, with the module registered for the
// whole suite.
class ComClient : public RegisteredModule {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_pModule->Loaded()) << "cannot load " << s_pModule->Path();
    m_pDisp = Create();
    ASSERT_NE(m_pDisp, nullptr);
  }
  void TearDown() override {
    if (m_pDisp) m_pDisp->Release();
  }

  // A new service object, created by ProgID as a control object creates it.
  static IDispatch* Create() {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(Wide(kProgId).c_str(), &clsid))) return nullptr;
    IDispatch* pDisp = nullptr;
    if (FAILED(CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&pDisp))))
      return nullptr;
    return pDisp;
  }

  static LONG Number(IDispatch* pDisp, LONG index) { return LongOf(Call(pDisp, "GetPropertyNumber", {I4(index)})); }
  LONG Number(LONG index) { return Number(m_pDisp, index); }

  std::string String(LONG index) {
    CallResult r = Call(m_pDisp, "GetPropertyString", {I4(index)});
    if (FAILED(r.hr) || r.value.vt != VT_BSTR) return "<no string>";
    return Narrow(r.value.bstrVal);
  }

  IDispatch* m_pDisp = nullptr;
};

// --- Names and numbers --------------------------------------------------------

TEST_F(ComClient, EveryMethodNameHasTheDispIdOfItsPlace) {
  struct Row {
    const char* name;
    DISPID id;
  };
  const Row rows[] = {
      {"GetPropertyNumber", 1}, {"SetPropertyNumber", 2}, {"GetPropertyString", 3},     {"SetPropertyString", 4},
      {"OpenService", 5},       {"Close", 6},             {"Claim", 7},                 {"Release", 8},
      {"CheckHealth", 9},       {"DirectIO", 10},         {"COFreezeEvents", 11},       {"WaitForKeylockChange", 12},
      {"PosEventMessage", 13},  {"StartThread", 14},      {"startthread", 14},          {"CLOSE", 6},
  };
  for (const Row& row : rows) {
    DISPID id = 0;
    EXPECT_EQ(DispIdOf(m_pDisp, row.name, &id), S_OK) << row.name;
    EXPECT_EQ(id, row.id) << row.name;
  }
}

TEST_F(ComClient, NamesOutsideTheTableAreUnknown) {
  for (const char* name : {"ClearInput", "Open", "GetPropertyNumbers", "GetProperty", "KeyPosition", ""}) {
    DISPID id = 0;
    EXPECT_EQ(DispIdOf(m_pDisp, name, &id), DISP_E_UNKNOWNNAME) << '"' << name << '"';
    EXPECT_EQ(id, DISPID_UNKNOWN) << '"' << name << '"';
  }
}

// Refused calls never reach a method: ResultCode keeps a value no method
// would record, and the properties that the refused calls aim at keep theirs.
TEST_F(ComClient, RefusedCallsReachNoMethod) {
  TestCO co(true, true);
  struct Row {
    const char* what;
    DISPID id;           // used when name is NULL
    const char* name;
    std::vector<VARIANT> args;
    HRESULT expected;
  };
  std::vector<Row> rows;
  rows.push_back({"DISPID 0", 0, nullptr, {}, DISP_E_MEMBERNOTFOUND});
  rows.push_back({"DISPID 20", 20, nullptr, {}, DISP_E_MEMBERNOTFOUND});
  rows.push_back({"DISPID -1", -1, nullptr, {}, DISP_E_MEMBERNOTFOUND});
  rows.push_back({"DISPID 0 with an argument", 0, nullptr, {I4(1)}, DISP_E_MEMBERNOTFOUND});
  rows.push_back({"Claim without its argument", 0, "Claim", {}, DISP_E_BADPARAMCOUNT});
  rows.push_back({"Claim with two", 0, "Claim", {I4(1), I4(2)}, DISP_E_BADPARAMCOUNT});
  rows.push_back({"Release with one", 0, "Release", {I4(1)}, DISP_E_BADPARAMCOUNT});
  rows.push_back({"SetPropertyNumber with one", 0, "SetPropertyNumber", {I4(kIdxBinaryConversion)},
                  DISP_E_BADPARAMCOUNT});
  rows.push_back({"SetPropertyNumber with three", 0, "SetPropertyNumber",
                  {I4(kIdxBinaryConversion), I4(1), I4(1)}, DISP_E_BADPARAMCOUNT});
  rows.push_back({"OpenService with two", 0, "OpenService", {Str("Keylock"), Str("Dev")}, DISP_E_BADPARAMCOUNT});
  rows.push_back({"Claim with a non-number text", 0, "Claim", {Str("ten")}, DISP_E_TYPEMISMATCH});
  rows.push_back({"CheckHealth with an object", 0, "CheckHealth", {Disp(&co)}, DISP_E_TYPEMISMATCH});
  rows.push_back({"SetPropertyNumber with a non-number value", 0, "SetPropertyNumber",
                  {I4(kIdxBinaryConversion), Str("two")}, DISP_E_TYPEMISMATCH});
  rows.push_back({"OpenService with a number for the control object", 0, "OpenService",
                  {Str("Keylock"), Str("Dev"), I4(5)}, DISP_E_TYPEMISMATCH});
  rows.push_back({"DirectIO with pData by value", 0, "DirectIO", {I4(1), I4(0), Str("x")}, DISP_E_TYPEMISMATCH});

  Call(m_pDisp, "SetPropertyNumber", {I4(kIdxResultCode), I4(77)});
  ASSERT_EQ(Number(kIdxResultCode), 77);
  for (Row& row : rows) {
    CallResult r = row.name ? Call(m_pDisp, row.name, row.args) : InvokeId(m_pDisp, row.id, row.args);
    EXPECT_EQ(r.hr, row.expected) << row.what;
    EXPECT_EQ(r.value.vt, VT_EMPTY) << row.what;
    EXPECT_EQ(Number(kIdxResultCode), 77) << row.what;
    EXPECT_EQ(Number(kIdxBinaryConversion), 0) << row.what;
    EXPECT_EQ(Number(kIdxState), kStateClosed) << row.what;
    for (VARIANT& v : row.args) VariantClear(&v);
  }
  EXPECT_TRUE(co.LookedUp().empty()) << "a refused OpenService bound the control object";
}

// rgvarg holds the arguments last first. A control object that passes them
// in their natural order gets S_OK and no word of it: the call reads its
// arguments the other way round and sets another property, or none.
TEST_F(ComClient, ArgumentsInNaturalOrderAnswerSOkAndSetTheWrongProperty) {
  struct Row {
    const char* what;
    LONG index, value;         // the call meant: SetPropertyNumber(index, value)
    LONG readIndex, expected;  // what then reads back where it was meant
    LONG resultCode;           // ResultCode after it
  };
  const Row rows[] = {
      // (3, 1) read as (1, 3): Claimed, which ignores it; the device stays disabled.
      {"DeviceEnabled 1", kIdxDeviceEnabled, 1, kIdxDeviceEnabled, 0, 77},
      // (6, 11) read as (11, 6): a BinaryConversion of 6, refused with 106.
      {"ResultCode 11", kIdxResultCode, 11, kIdxResultCode, kIllegal, kIllegal},
  };
  for (const Row& row : rows) {
    Call(m_pDisp, "SetPropertyNumber", {I4(kIdxResultCode), I4(77)});
    // Call reverses what it is given into rgvarg: reversed here, rgvarg ends
    // up in natural order.
    EXPECT_EQ(Call(m_pDisp, "SetPropertyNumber", {I4(row.value), I4(row.index)}).hr, S_OK) << row.what;
    EXPECT_EQ(Number(row.readIndex), row.expected) << row.what;
    EXPECT_EQ(Number(kIdxResultCode), row.resultCode) << row.what;
    EXPECT_EQ(Number(kIdxBinaryConversion), 0) << row.what;
  }
}

// By-value arguments of another type are converted where OLE Automation can.
TEST_F(ComClient, ConvertibleArgumentsAreConverted) {
  VARIANT text = Str("250");
  EXPECT_EQ(LongOf(Call(m_pDisp, "Claim", {text})), kIllegal);
  VariantClear(&text);
  EXPECT_EQ(Number(kIdxResultCode), kIllegal);

  EXPECT_EQ(Call(m_pDisp, "SetPropertyNumber", {I2(kIdxBinaryConversion), I2(2)}).hr, S_OK);
  EXPECT_EQ(Number(kIdxBinaryConversion), 2);
}

// --- Every method, as a control object uses them -------------------------------

TEST_F(ComClient, EveryMethodAnswersThroughItsName) {
  EXPECT_EQ(Number(kIdxState), kStateClosed);
  EXPECT_EQ(Number(kIdxServiceObjectVersion), 1004301);
  EXPECT_EQ(String(kIdxServiceObjectDescription), "Varnok OPOS Ver 1.4 Tellum KeyLock Service Object");
  EXPECT_EQ(String(kIdxDeviceDescription), "Varnok KeyLock");
  EXPECT_EQ(String(12345), "[Error]");

  VARIANT text = Str("ignored");
  CallResult setString = Call(m_pDisp, "SetPropertyString", {I4(kIdxDeviceDescription), text});
  VariantClear(&text);
  EXPECT_EQ(setString.hr, S_OK);
  EXPECT_EQ(setString.value.vt, VT_EMPTY);
  EXPECT_EQ(String(kIdxDeviceDescription), "Varnok KeyLock");

  TestCO co(true, true);
  VARIANT cls = Str("Keylock"), dev = Str("ComClientDevice");
  EXPECT_EQ(LongOf(Call(m_pDisp, "OpenService", {cls, dev, Disp(&co)})), kSuccess);
  VariantClear(&cls);
  VariantClear(&dev);
  EXPECT_EQ(co.LookedUp(), (std::vector<std::string>{"SODirectIO", "SOStatusUpdate"}));
  EXPECT_EQ(Number(kIdxState), kStateIdle);
  EXPECT_EQ(Number(kIdxResultCode), kSuccess);

  EXPECT_EQ(LongOf(Call(m_pDisp, "CheckHealth", {I4(1)})), kDisabled);
  EXPECT_EQ(LongOf(Call(m_pDisp, "WaitForKeylockChange", {I4(1), I4(0)})), kDisabled);

  CallResult enable = Call(m_pDisp, "SetPropertyNumber", {I4(kIdxDeviceEnabled), I4(1)});
  EXPECT_EQ(enable.hr, S_OK);
  EXPECT_EQ(enable.value.vt, VT_EMPTY);
  EXPECT_EQ(Number(kIdxDeviceEnabled), 1);
  EXPECT_EQ(LongOf(Call(m_pDisp, "CheckHealth", {I4(2)})), kSuccess);
  EXPECT_EQ(LongOf(Call(m_pDisp, "CheckHealth", {I4(4)})), kIllegal);
  EXPECT_EQ(LongOf(Call(m_pDisp, "WaitForKeylockChange", {I4(4), I4(0)})), kIllegal);
  EXPECT_EQ(Number(kIdxResultCode), kIllegal);

  EXPECT_EQ(LongOf(Call(m_pDisp, "Claim", {I4(1000)})), kIllegal);
  EXPECT_EQ(LongOf(Call(m_pDisp, "Release")), kIllegal);
  EXPECT_EQ(LongOf(Call(m_pDisp, "COFreezeEvents", {Bool(true)})), kSuccess);
  EXPECT_EQ(LongOf(Call(m_pDisp, "COFreezeEvents", {Bool(false)})), kSuccess);

  // Neither of the two entries without an OPOS role touches ResultCode.
  CallResult pos = Call(m_pDisp, "PosEventMessage", {I4(0x4201), I4(0), I4(0)});
  EXPECT_EQ(pos.hr, S_OK);
  EXPECT_EQ(pos.value.vt, VT_EMPTY);
  EXPECT_EQ(LongOf(Call(m_pDisp, "StartThread")), kSuccess);
  EXPECT_EQ(Number(kIdxResultCode), kIllegal);

  Call(m_pDisp, "SetPropertyNumber", {I4(kIdxDeviceEnabled), I4(0)});
  EXPECT_EQ(LongOf(Call(m_pDisp, "Close")), kSuccess);
  EXPECT_EQ(Number(kIdxState), kStateClosed);
}

TEST_F(ComClient, OpenServiceWithAControlObjectLackingStatusUpdateIsNoService) {
  TestCO co(true, false);
  VARIANT cls = Str("Keylock"), dev = Str("ComClientDevice");
  EXPECT_EQ(LongOf(Call(m_pDisp, "OpenService", {cls, dev, Disp(&co)})), kNoService);
  VariantClear(&cls);
  VariantClear(&dev);
  EXPECT_EQ(Number(kIdxState), kStateClosed);
  EXPECT_EQ(Number(kIdxResultCode), kNoService);
}

// DirectIO's by-reference arguments in each form a control object may send
// them (typed references, or references to variants that hold the values, as
// script hosts send them); the service object reads neither and changes
// neither.
TEST_F(ComClient, DirectIOTakesByReferenceArgumentsAndLeavesThemAlone) {
  struct Row {
    const char* what;
    bool wrapped;  // VT_VARIANT|VT_BYREF, pointing at a variant with the value
    LONG command;
    LONG expected;
  };
  const Row rows[] = {
      {"typed references, command 1", false, 1, kSuccess},
      {"typed references, command 2", false, 2, kIllegal},
      {"variant references, command 1", true, 1, kSuccess},
      {"variant references, command 0", true, 0, kIllegal},
  };
  for (const Row& row : rows) {
    LONG data = 4321;
    BSTR original = SysAllocString(Wide("payload").c_str());
    BSTR text = original;
    VARIANT pData, pString, held[2];
    VariantInit(&pData);
    VariantInit(&pString);
    VariantInit(&held[0]);
    VariantInit(&held[1]);
    held[0].vt = VT_I4;
    held[0].lVal = data;
    held[1].vt = VT_BSTR;
    held[1].bstrVal = text;
    if (row.wrapped) {
      pData.vt = VT_VARIANT | VT_BYREF;
      pData.pvarVal = &held[0];
      pString.vt = VT_VARIANT | VT_BYREF;
      pString.pvarVal = &held[1];
    } else {
      pData.vt = VT_I4 | VT_BYREF;
      pData.plVal = &data;
      pString.vt = VT_BSTR | VT_BYREF;
      pString.pbstrVal = &text;
    }
    CallResult r = Call(m_pDisp, "DirectIO", {I4(row.command), pData, pString});
    EXPECT_EQ(r.hr, S_OK) << row.what;
    EXPECT_EQ(LongOf(r), row.expected) << row.what;
    EXPECT_EQ(Number(kIdxResultCode), row.expected) << row.what;
    const LONG dataAfter = row.wrapped ? held[0].lVal : data;
    const BSTR textAfter = row.wrapped ? held[1].bstrVal : text;
    EXPECT_EQ(dataAfter, 4321) << row.what;
    EXPECT_EQ(row.wrapped ? held[0].vt : VARTYPE(VT_I4), VARTYPE(VT_I4)) << row.what;
    EXPECT_EQ(textAfter, original) << row.what;
    EXPECT_EQ(Narrow(textAfter), "payload") << row.what;
    SysFreeString(textAfter);
  }
}

// Device names go into a registry path; none may make the service object
// fail, write under the device root or escape it.
TEST_F(ComClient, OddDeviceNamesOpenAndCloseWithoutTouchingTheRegistry) {
  const std::string names[] = {std::string(300, 'k'), std::string(2000, 'x'), "..\\..\\..\\Software",
                               "a\\b\\c", "", "%s%n%x name with blanks"};
  for (const std::string& name : names) {
    TestCO co(true, true);
    VARIANT cls = Str("Keylock"), dev = Str(name.c_str());
    EXPECT_EQ(LongOf(Call(m_pDisp, "OpenService", {cls, dev, Disp(&co)})), kSuccess) << name.size();
    VariantClear(&cls);
    VariantClear(&dev);
    EXPECT_EQ(Number(kIdxState), kStateIdle) << name.size();
    EXPECT_EQ(LongOf(Call(m_pDisp, "Close")), kSuccess) << name.size();
    HKEY hKey = NULL;
    const std::string first = name.substr(0, name.find('\\'));
    if (!first.empty() && first.size() < 256) {
      EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kDeviceRoot) + "\\" + first).c_str(), 0, KEY_READ,
                              &hKey),
                ERROR_SUCCESS)
          << "a key was created for " << first;
      if (hKey) RegCloseKey(hKey);
    }
  }
}

// --- Interfaces and objects ---------------------------------------------------

TEST_F(ComClient, QueryInterfaceAnswersOnlyItsThreeInterfaces) {
  IUnknown* pIdentity = nullptr;
  ASSERT_EQ(m_pDisp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity)), S_OK);
  struct Row {
    const char* what;
    const IID* iid;
    HRESULT expected;
  };
  const IID other = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Row rows[] = {
      {"IUnknown", &IID_IUnknown, S_OK},
      {"IDispatch", &IID_IDispatch, S_OK},
      {"the class's dispatch IID", &IID_IKeylock, S_OK},
      {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE},
      {"the CLSID as an IID", &CLSID_Keylock, E_NOINTERFACE},
      {"an unrelated IID", &other, E_NOINTERFACE},
  };
  for (const Row& row : rows) {
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(m_pDisp->QueryInterface(*row.iid, &pv), row.expected) << row.what;
    if (row.expected != S_OK) {
      EXPECT_EQ(pv, nullptr) << row.what;
      continue;
    }
    ASSERT_NE(pv, nullptr) << row.what;
    IUnknown* pUnk = static_cast<IUnknown*>(pv);
    // Every answer leads to the same object.
    IUnknown* pBack = nullptr;
    EXPECT_EQ(pUnk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pBack)), S_OK) << row.what;
    EXPECT_EQ(pBack, pIdentity) << row.what;
    if (pBack) pBack->Release();
    if (row.iid != &IID_IUnknown) {
      // The dispatch answers work as IDispatch.
      DISPID id = 0;
      EXPECT_EQ(DispIdOf(static_cast<IDispatch*>(pv), "Close", &id), S_OK) << row.what;
      EXPECT_EQ(id, 6) << row.what;
    }
    pUnk->Release();
  }
  pIdentity->Release();
}

// Two creations give two objects: their own properties and their own trace
// streams (one object's end does not end the other's log).
TEST_F(ComClient, TwoCreationsGiveIndependentObjects) {
  const std::string log =
      (std::filesystem::temp_directory_path() / ("keylock-com-trace-" + std::to_string(GetCurrentProcessId()) + ".log"))
          .string();
  std::remove(log.c_str());
  auto env = std::make_unique<TraceEnv>(log, "on");
  IDispatch* a = Create();
  IDispatch* b = Create();
  env.reset();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);

  Call(a, "SetPropertyNumber", {I4(kIdxBinaryConversion), I4(1)});
  Call(b, "SetPropertyNumber", {I4(kIdxBinaryConversion), I4(2)});
  Call(a, "SetPropertyNumber", {I4(kIdxFreezeEvents), I4(1)});
  EXPECT_EQ(Number(a, kIdxBinaryConversion), 1);
  EXPECT_EQ(Number(b, kIdxBinaryConversion), 2);
  EXPECT_EQ(Number(a, kIdxFreezeEvents), 1);
  EXPECT_EQ(Number(b, kIdxFreezeEvents), 0);

  a->Release();
  EXPECT_EQ(LongOf(Call(b, "Claim", {I4(31337)})), kIllegal);
  b->Release();

  const std::string text = ReadFileText(log);
  std::remove(log.c_str());
  const size_t firstEnd = text.find("Destructor called");
  ASSERT_NE(firstEnd, std::string::npos) << text;
  const size_t claim = text.find("Claim entered (Timeout=31337)");
  EXPECT_NE(claim, std::string::npos) << "the second object stopped tracing when the first ended:\n" << text;
  EXPECT_GT(claim, firstEnd) << text;
  EXPECT_NE(text.find("Destructor called", claim), std::string::npos) << text;
}

// The thread that opened the service never dispatches a message again: the
// last Release comes from another thread, and the opening thread then ends.
// The event window's object goes with its thread (its destruction traces
// PostNcDestroy, and closes the window's handles and log stream), instead of
// staying for the life of the process.
TEST_F(ComClient, TheEventWindowGoesWithTheThreadThatOpened) {
  const std::string log = (std::filesystem::temp_directory_path() /
                           ("keylock-com-thread-end-" + std::to_string(GetCurrentProcessId()) + ".log"))
                              .string();
  std::remove(log.c_str());
  struct Opener {
    IDispatch* pDisp = nullptr;
    LONG opened = -1;
    HANDLE hOpened = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE hReleased = CreateEventA(NULL, TRUE, FALSE, NULL);
  } opener;
  ASSERT_NE(opener.hOpened, nullptr);
  ASSERT_NE(opener.hReleased, nullptr);
  TestCO co(true, true);
  auto env = std::make_unique<TraceEnv>(log, "on", "on");
  struct Start {
    Opener* opener;
    TestCO* co;
    static DWORD WINAPI Run(LPVOID raw) {
      Start* s = static_cast<Start*>(raw);
      CoInitialize(NULL);
      s->opener->pDisp = Create();
      if (s->opener->pDisp != nullptr) {
        std::vector<VARIANT> args = {Str("Keylock"), Str("ThreadEnd"), Disp(s->co)};
        s->opener->opened = LongOf(Call(s->opener->pDisp, "OpenService", args));
        VariantClear(&args[0]);
        VariantClear(&args[1]);
      }
      SetEvent(s->opener->hOpened);
      // No message is dispatched on this thread from here on.
      WaitForSingleObject(s->opener->hReleased, 10000);
      return 0;
    }
  } start{&opener, &co};
  HANDLE thread = CreateThread(NULL, 0, &Start::Run, &start, 0, NULL);
  ASSERT_NE(thread, nullptr);
  const bool opened = WaitForSingleObject(opener.hOpened, 10000) == WAIT_OBJECT_0;
  env.reset();
  EXPECT_TRUE(opened);
  EXPECT_EQ(opener.opened, kSuccess);
  if (opener.pDisp != nullptr) opener.pDisp->Release();
  SetEvent(opener.hReleased);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(opener.hOpened);
  CloseHandle(opener.hReleased);

  const std::string text = ReadFileText(log);
  std::remove(log.c_str());
  ASSERT_NE(text.find("Destructor called"), std::string::npos) << text;
  EXPECT_NE(text.find("PostNcDestroy called"), std::string::npos)
      << "the event window's object outlived the thread that owned its window:\n"
      << text;
}

// The control object lets go of its last reference from inside
// SOStatusUpdate, without closing first, as a control object that is itself
// being torn down does. The release ends the open service from inside the
// window's delivery: the window outlives the call and goes once it unwinds,
// nothing more reaches the control object, and nothing keeps the module.
TEST_F(ComClient, TheLastReleaseFromInsideACallbackEndsTheServiceCleanly) {
  constexpr LONG kIdxKeyPosition = 4001;
  GpdDevice device;
  if (!device.Present()) GTEST_SKIP() << "the port driver is not installed";
  const KeyBackToNormal keyBack;
  ASSERT_TRUE(device.SetKey(KEY_NORMAL));
  m_pDisp->Release();  // the fixture's object: only the one below may keep the module
  m_pDisp = nullptr;

  // The case's device entry at the tests' poll period, so that a quiet
  // stretch is ten periods of a poller that would still be running.
  struct Entry {
    const char* path = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\Keylock\\ReleaseInside";
    ~Entry() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, path); }
  } entry;
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, entry.path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  const DWORD poll = kTestPollMs;
  const LONG set = RegSetValueExA(key, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&poll), sizeof poll);
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, set);

  TraceCapture trace(true);
  IDispatch* so = Create();
  ASSERT_NE(so, nullptr);
  TestCO co;
  std::atomic<int> releases{0};
  co.m_OnStatusUpdate = [&](LONG) {
    if (releases++ == 0) {
      EXPECT_EQ(so->Release(), 0u) << "the release inside the callback was not the last";
    }
  };
  VARIANT cls = Str("Keylock"), dev = Str("ReleaseInside");
  ASSERT_EQ(LongOf(Call(so, "OpenService", {cls, dev, Disp(&co)})), kSuccess);
  VariantClear(&cls);
  VariantClear(&dev);
  const std::vector<std::string> opened = trace.Lines();
  const std::string period = ", polled every " + std::to_string(kTestPollMs) + " ms";
  ASSERT_TRUE(std::any_of(opened.begin(), opened.end(),
                          [&](const std::string& l) { return l.find(period) != std::string::npos; }))
      << "the service does not run at the entry's period";
  Call(so, "SetPropertyNumber", {I4(kIdxDeviceEnabled), I4(1)});
  ASSERT_TRUE(PumpUntil([&] { return Number(so, kIdxKeyPosition) == 2; }, 10000)) << "the poller did not read the key";

  ASSERT_TRUE(device.SetKey(KEY_SUPERVISOR));
  ASSERT_TRUE(PumpUntil([&] { return releases.load() > 0; }, 10000)) << "no status update came";
  EXPECT_TRUE(PumpUntil([&] { return trace.Has(": PostNcDestroy called!!!!!!!"); }, 10000))
      << "the event window did not go once the delivery unwound";
  ASSERT_TRUE(device.SetKey(KEY_LOCK));
  PumpFor(kQuiet);  // ten poll periods: a poller left running would report the turn
  EXPECT_EQ(co.StatusUpdates(), std::vector<LONG>{3});
  EXPECT_EQ(1, releases.load());
  EXPECT_EQ(co.AddRefs(), 0);
  EXPECT_EQ(co.Releases(), 0);
  const std::vector<std::string> lines = trace.Lines();
  const auto closed = std::find(lines.begin(), lines.end(), ": Close returning, rc=0");
  const auto ended = std::find(lines.begin(), lines.end(), ": Destructor called");
  const auto gone = std::find(lines.begin(), lines.end(), ": PostNcDestroy called!!!!!!!");
  EXPECT_TRUE(closed < ended && ended < gone) << "the release closes the service, then the window goes";
  EXPECT_EQ(s_pModule->CanUnloadNow(), S_OK) << "an object or lock outlived the release";
}

}  // namespace
