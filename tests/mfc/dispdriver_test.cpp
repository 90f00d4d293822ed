// COleDispatchDriver::InvokeHelper against a recording IDispatch, and
// against this library's own dispatch implementation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mfc_test_util.h"

using mfctest::NewBstr;
using mfctest::Narrow;

namespace {

// Records each Invoke; writes through by-reference arguments when asked;
// answers with a chosen result or failure.
class CRecordingDispatch : public IDispatch {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    // COM requires a granted interface to carry its own reference and a refused one to leave the
    // caller's pointer null, so both paths write *ppv.
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++m_nRef); }
  // Release never deletes: the tests keep the recorder on the stack, so m_nRef can still be read
  // after a driver has let go.
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--m_nRef); }
  STDMETHOD(GetTypeInfoCount)(UINT* p) override {
    *p = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID id, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* dp, VARIANT* pResult,
                    EXCEPINFO* pInfo, UINT*) override {
    ++m_nCalls;
    m_id = id;
    m_bNullIid = riid == IID_NULL;
    m_lcid = lcid;
    m_wFlags = wFlags;
    // A null pResult is how the driver says that no result is wanted, as with VT_EMPTY.
    m_bResultAsked = pResult != nullptr;
    m_cNamed = dp->cNamedArgs;
    // The named DISPID array may be null when the count is 0, so it is read only after that check.
    // A recorded 0 means something only together with m_cNamed.
    m_namedFirst = dp->cNamedArgs ? dp->rgdispidNamedArgs[0] : 0;
    // The vectors describe the latest call only. Without the clearing, a second InvokeHelper on
    // the same recorder would append to the first call's arguments.
    m_vts.clear();
    m_texts.clear();
    m_longs.clear();
    // rgvarg holds positional arguments in reverse, so index 0 is the last one passed. With five
    // arguments the first one lands at index 4.
    for (UINT i = 0; i < dp->cArgs; ++i) {
      VARIANT* v = &dp->rgvarg[i];
      m_vts.push_back(V_VT(v));
      // Each argument adds one entry to all three vectors, with an empty string or 0 where the
      // type does not fit, so that one index names the same argument in each.
      m_texts.push_back(V_VT(v) == VT_BSTR ? Narrow(V_BSTR(v)) : std::string());
      m_longs.push_back(V_VT(v) == VT_I4 ? V_I4(v) : V_VT(v) == VT_BOOL ? V_BOOL(v) : 0);
      if (m_bWriteBack && V_VT(v) == (VT_I4 | VT_BYREF)) *V_I4REF(v) = 4242;
      if (m_bWriteBack && V_VT(v) == (VT_BSTR | VT_BYREF)) {
        // By Automation rules a callee that replaces a by-reference BSTR frees the old string
        // first. The caller then owns whatever the variable holds on return.
        SysFreeString(*V_BSTRREF(v));
        *V_BSTRREF(v) = NewBstr("from callee");
      }
    }
    if (m_hr == DISP_E_EXCEPTION && pInfo != nullptr) {
      // Clearing the whole structure leaves the deferred fill-in pointer null, so the driver has
      // no callback to run before it reads the strings.
      std::memset(pInfo, 0, sizeof *pInfo);
      pInfo->scode = E_FAIL;
      // Both strings are allocated here and pass to the caller of Invoke, which has to free them.
      pInfo->bstrDescription = NewBstr("callee failed");
      pInfo->bstrSource = NewBstr("recorder");
    }
    // On failure the caller's result is left untouched, as there is no value to convert.
    if (m_hr == S_OK && pResult != nullptr) {
      VariantInit(pResult);
      if (m_resultText != nullptr) {
        V_VT(pResult) = VT_BSTR;
        V_BSTR(pResult) = NewBstr(m_resultText);
      } else {
        V_VT(pResult) = VT_I2;  // the driver converts to what was asked
        V_I2(pResult) = 31;
      }
    }
    return m_hr;
  }

  // Starts at 1 for the test's own reference, so a value of 1 means that no driver holds a counted
  // one.
  LONG m_nRef = 1;
  int m_nCalls = 0;
  // Returned from every Invoke, and also decides what is written: S_OK fills the result,
  // DISP_E_EXCEPTION fills the EXCEPINFO.
  HRESULT m_hr = S_OK;
  bool m_bWriteBack = false;
  // Not owned. Null selects the VT_I2 result 31, anything else a fresh BSTR copy of this text.
  const char* m_resultText = nullptr;
  DISPID m_id = 0;
  bool m_bNullIid = false;
  LCID m_lcid = 0;
  WORD m_wFlags = 0;
  bool m_bResultAsked = false;
  UINT m_cNamed = 0;
  DISPID m_namedFirst = 0;
  std::vector<VARTYPE> m_vts;
  std::vector<std::string> m_texts;
  std::vector<LONG> m_longs;
};

TEST(COleDispatchDriverTest, AttachAddsNoReferenceAndReleaseFollowsAutoRelease) {
  CRecordingDispatch target;
  {
    COleDispatchDriver d;
    // FALSE leaves ownership with the test, so ReleaseDispatch clears the pointer without calling
    // Release.
    d.AttachDispatch(&target, FALSE);
    EXPECT_EQ(1, target.m_nRef);
    EXPECT_EQ(&target, d.m_lpDispatch);
    d.ReleaseDispatch();
    EXPECT_EQ(nullptr, d.m_lpDispatch);
    EXPECT_EQ(1, target.m_nRef);
    // This reference is made for the driver to consume: the count goes from 1 to 2 here and back
    // to 1 when d leaves the scope.
    target.AddRef();
    d.AttachDispatch(&target);  // auto-release: the driver owns this reference
    EXPECT_EQ(2, target.m_nRef);
  }
  EXPECT_EQ(1, target.m_nRef);  // the destructor released it
  COleDispatchDriver d2;
  // No AddRef was made for this attach, so the detach below is needed: otherwise the destructor of
  // d2 would release the test's own reference and take the count to 0.
  d2.AttachDispatch(&target, TRUE);
  EXPECT_EQ(&target, d2.DetachDispatch());
  EXPECT_EQ(nullptr, d2.m_lpDispatch);
  EXPECT_EQ(1, target.m_nRef);  // detach never releases
}

TEST(COleDispatchDriverTest, ArgumentsGoLastFirstWithTheirTypes) {
  CRecordingDispatch target;
  target.m_bWriteBack = true;
  COleDispatchDriver d;
  d.AttachDispatch(&target, FALSE);
  LONG data = 5;
  // Must be a real BSTR and not a literal, because the recorder frees it before storing its own.
  BSTR text = NewBstr("before");
  // The VTS_ literals join into one array that describes the parameters in call order, first to
  // last.
  static const BYTE params[] = VTS_I4 VTS_PI4 VTS_PBSTR VTS_BSTR VTS_BOOL;
  // The arguments travel through a variadic list, where nothing is converted to the described
  // type. Each must already have the type its VTS_ code reads, hence the cast of -9 to LONG.
  d.InvokeHelper(17, DISPATCH_METHOD, VT_EMPTY, nullptr, params, static_cast<LONG>(-9), &data, &text, "narrow",
                 TRUE);
  ASSERT_EQ(1, target.m_nCalls);
  EXPECT_EQ(17, target.m_id);
  EXPECT_TRUE(target.m_bNullIid);
  EXPECT_EQ(static_cast<LCID>(LOCALE_USER_DEFAULT), target.m_lcid);
  EXPECT_EQ(DISPATCH_METHOD, target.m_wFlags);
  EXPECT_FALSE(target.m_bResultAsked);
  EXPECT_EQ(0u, target.m_cNamed);
  // The reverse of params: the BOOL passed last comes first, and the LONG passed first comes last.
  std::vector<VARTYPE> expectVts = {VT_BOOL, VT_BSTR, VT_BSTR | VT_BYREF, VT_I4 | VT_BYREF, VT_I4};
  EXPECT_EQ(expectVts, target.m_vts);
  // TRUE is 1 but VARIANT_TRUE is -1, so this holds only if the driver translated the value
  // instead of copying it.
  EXPECT_EQ(VARIANT_TRUE, static_cast<VARIANT_BOOL>(target.m_longs[0]));
  EXPECT_EQ("narrow", target.m_texts[1]);
  EXPECT_EQ(-9, target.m_longs[4]);
  // The references were the caller's own variables.
  EXPECT_EQ(4242, data);
  EXPECT_EQ("from callee", Narrow(text));
  SysFreeString(text);
}

TEST(COleDispatchDriverTest, ResultsAreConvertedToTheAskedType) {
  CRecordingDispatch target;
  COleDispatchDriver d(&target, FALSE);
  LONG l = 0;
  d.InvokeHelper(1, DISPATCH_METHOD, VT_I4, &l, reinterpret_cast<const BYTE*>(VTS_NONE));
  EXPECT_TRUE(target.m_bResultAsked);
  EXPECT_EQ(31, l);
  BSTR b = nullptr;
  // The recorder answers VT_I2 31 again. Asked for VT_BSTR, the driver turns it into the text 31,
  // which the caller must free.
  d.InvokeHelper(1, DISPATCH_PROPERTYGET, VT_BSTR, &b, reinterpret_cast<const BYTE*>(VTS_NONE));
  EXPECT_EQ("31", Narrow(b));
  SysFreeString(b);
  target.m_resultText = "text";
  // The old string was just freed, so the pointer is cleared before the variable is used again.
  b = nullptr;
  d.InvokeHelper(1, DISPATCH_METHOD, VT_BSTR, &b, reinterpret_cast<const BYTE*>(VTS_NONE));
  EXPECT_EQ("text", Narrow(b));
  SysFreeString(b);
  // A property put passes its value as the named DISPID_PROPERTYPUT.
  d.InvokeHelper(2, DISPATCH_PROPERTYPUT, VT_EMPTY, nullptr, reinterpret_cast<const BYTE*>(VTS_I4), static_cast<LONG>(3));
  EXPECT_EQ(1u, target.m_cNamed);
  EXPECT_EQ(DISPID_PROPERTYPUT, target.m_namedFirst);
}

TEST(COleDispatchDriverTest, FailuresAreThrown) {
  CRecordingDispatch target;
  COleDispatchDriver d(&target, FALSE);
  // Pairs each failure code with the exception class it must arrive as: only DISP_E_EXCEPTION
  // brings an EXCEPINFO and so a COleDispatchException.
  struct Case {
    HRESULT hr;
    bool dispatchException;
  } cases[] = {{DISP_E_MEMBERNOTFOUND, false}, {DISP_E_TYPEMISMATCH, false}, {E_FAIL, false}, {DISP_E_EXCEPTION, true}};
  for (const Case& c : cases) {
    target.m_hr = c.hr;
    bool caught = false;
    try {
      // The string argument reaches the recorder as a BSTR built by the driver, so each failure
      // strikes while a temporary exists.
      d.InvokeHelper(3, DISPATCH_METHOD, VT_EMPTY, nullptr, reinterpret_cast<const BYTE*>(VTS_BSTR), "temp");
    } catch (COleDispatchException* e) {
      caught = true;
      EXPECT_TRUE(c.dispatchException);
      EXPECT_EQ(E_FAIL, e->m_scError);
      EXPECT_STREQ("callee failed", e->m_strDescription);
      EXPECT_STREQ("recorder", e->m_strSource);
      // These exceptions are thrown by pointer, so the handler that ends one must also delete it.
      e->Delete();
    } catch (COleException* e) {
      caught = true;
      EXPECT_FALSE(c.dispatchException);
      EXPECT_EQ(c.hr, e->m_sc);
      e->Delete();
    }
    EXPECT_TRUE(caught) << std::hex << c.hr;
  }
  // Nothing is attached, so the call has to throw before it uses the null interface pointer. The
  // test accepts any failure code.
  COleDispatchDriver empty;
  bool caught = false;
  try {
    empty.InvokeHelper(1, DISPATCH_METHOD, VT_EMPTY, nullptr, reinterpret_cast<const BYTE*>(VTS_I4), static_cast<LONG>(1));
  } catch (COleException* e) {
    caught = true;
    EXPECT_TRUE(FAILED(e->m_sc));
    e->Delete();
  }
  EXPECT_TRUE(caught);
}

// A CCmdTarget on the other side: driver and dispatch map agree on order.
class CCallee : public CCmdTarget {
 public:
  // Automation must be enabled before GetIDispatch can hand out an interface for the object.
  CCallee() { EnableAutomation(); }
  LONG Divide(LONG a, LONG b) { return b != 0 ? a / b : -1; }
  void Fill(LONG n, LONG* pl, BSTR* pb) {
    *pl = n * 2;
    // The incoming string may be null, as in the round trip below; SysFreeString accepts that.
    SysFreeString(*pb);
    CString s;
    s.Format("n=%d", static_cast<int>(n));
    *pb = s.AllocSysString();
  }
  DECLARE_DISPATCH_MAP()
};

// The entries carry no explicit DISPIDs and are numbered by position from 1: Divide is 1 and Fill
// is 2. Reordering them would break the calls below.
BEGIN_DISPATCH_MAP(CCallee, CCmdTarget)
  DISP_FUNCTION(CCallee, "Divide", Divide, VT_I4, VTS_I4 VTS_I4)
  DISP_FUNCTION(CCallee, "Fill", Fill, VT_EMPTY, VTS_I4 VTS_PI4 VTS_PBSTR)
END_DISPATCH_MAP()

TEST(COleDispatchDriverTest, RoundTripThroughTheDispatchMap) {
  CCallee* callee = new CCallee;
  // GetIDispatch(FALSE) adds no reference and TRUE makes the driver release one, so the driver
  // takes over the reference the object was created with.
  COleDispatchDriver d(callee->GetIDispatch(FALSE), TRUE);
  LONG q = 0;
  static const BYTE two[] = VTS_I4 VTS_I4;
  // 20 / 4 gives 5, while swapped arguments would give 4 / 20 = 0, so the result also proves the
  // order.
  d.InvokeHelper(1, DISPATCH_METHOD, VT_I4, &q, two, static_cast<LONG>(20), static_cast<LONG>(4));
  EXPECT_EQ(5, q);
  LONG l = 0;
  BSTR b = nullptr;
  static const BYTE fill[] = VTS_I4 VTS_PI4 VTS_PBSTR;
  d.InvokeHelper(2, DISPATCH_METHOD, VT_EMPTY, nullptr, fill, static_cast<LONG>(21), &l, &b);
  EXPECT_EQ(42, l);
  EXPECT_EQ("n=21", Narrow(b));
  SysFreeString(b);
  bool caught = false;
  try {
    static const BYTE one[] = VTS_I4;
    // The map declares two parameters for Divide, so the dispatch side rejects the call, and its
    // code arrives in a COleException.
    d.InvokeHelper(1, DISPATCH_METHOD, VT_I4, &q, one, static_cast<LONG>(1));  // one argument short
  } catch (COleException* e) {
    caught = true;
    EXPECT_EQ(DISP_E_BADPARAMCOUNT, e->m_sc);
    e->Delete();
  }
  EXPECT_TRUE(caught);
}  // the driver's release deletes the callee

}  // namespace
