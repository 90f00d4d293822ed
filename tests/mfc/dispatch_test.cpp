// CCmdTarget automation: name and DISPID lookup, argument checks and
// conversion, by-reference arguments, results, QueryInterface and reference
// counting.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mfc_test_util.h"

using mfctest::NewBstr;
using mfctest::Narrow;
using mfctest::Wide;

namespace {

// {6A0C9E61-3B1B-4E59-9F2D-1D2C0C5B7A01}
const IID IID_IProbe = {0x6a0c9e61, 0x3b1b, 0x4e59, {0x9f, 0x2d, 0x1d, 0x2c, 0x0c, 0x5b, 0x7a, 0x01}};
// An interface nobody implements.
const IID IID_INowhere = {0x6a0c9e62, 0x3b1b, 0x4e59, {0x9f, 0x2d, 0x1d, 0x2c, 0x0c, 0x5b, 0x7a, 0x02}};

}  // namespace

// A small automation object: what each method saw is recorded.
class CProbe : public CCmdTarget {
  DECLARE_DYNCREATE(CProbe)

 public:
  // Automation has to be enabled before GetIDispatch can hand out an interface. The live count
  // lets the tests notice both leaked and prematurely deleted probes.
  CProbe() {
    EnableAutomation();
    ++s_nLive;
  }
  ~CProbe() override { --s_nLive; }
  // The base class version deletes the object, so the count is taken first. It is static and can
  // still be read once the probe is gone.
  void OnFinalRelease() override {
    ++s_nFinalReleases;
    CCmdTarget::OnFinalRelease();
  }

  LONG Add(LONG a, LONG b) {
    ++m_nCalls;
    return a + b;
  }
  // Unlike Add, this gives a different answer when its arguments are swapped, which is why the
  // order and conversion tests call it.
  LONG Sub(LONG a, LONG b) {
    ++m_nCalls;
    return a - b;
  }
  // Keeps its own copy of the text in m_strLast, so a test can look at it after the call. The
  // returned BSTR is a new allocation that passes to whoever receives the result.
  BSTR Echo(LPCSTR psz) {
    ++m_nCalls;
    m_strLast = psz;
    CString s("<");
    s += psz;
    s += ">";
    return s.AllocSysString();
  }
  // Changes both arguments in place. The string is an in-out BSTR: the old one is freed before a
  // new one takes its place, and the caller ends up owning the new one.
  void Bump(LONG* pl, BSTR* pb) {
    ++m_nCalls;
    *pl += 100;
    SysFreeString(*pb);
    *pb = NewBstr("bumped");
  }
  // Returns the BOOL unchanged as a LONG, so a test can tell TRUE (1) from a VARIANT_TRUE (-1)
  // passed through unconverted.
  LONG Truth(BOOL b) {
    ++m_nCalls;
    return b;
  }
  // Stores the pointer without AddRef, so it is good only for comparison while the caller still
  // holds the object.
  LONG Take(IDispatch* p) {
    ++m_nCalls;
    m_pLastDisp = p;
    return 0;
  }
  void Nothing() { ++m_nCalls; }
  // Leaves by exception, so there is no return value; the call is counted before the throw.
  LONG Fail() {
    ++m_nCalls;
    AfxThrowOleException(E_ACCESSDENIED);
  }
  // Takes a LONG although its map entry promises a BSTR. The count would show if the call got
  // through in spite of that.
  LONG Wrong(LONG) {
    ++m_nCalls;
    return 0;
  }
  LONG DropSelf() {
    // The caller's reference goes away inside the call.
    ExternalRelease();
    // A constant is returned and no member is touched after the release, because the object may
    // already be deleted by then.
    return 77;
  }
  // Reached through its explicit DISPID 100, not its place in the map. It leaves m_nCalls alone.
  LONG Fixed() { return 5; }

  int m_nCalls = 0;
  std::string m_strLast;
  IDispatch* m_pLastDisp = nullptr;
  // Shared by all probes, and expected to be back at 0 when a test ends.
  static int s_nLive;
  // Runs on across tests and is not reset, so a test has to compare it with a value read
  // beforehand.
  static int s_nFinalReleases;

  DECLARE_DISPATCH_MAP()
  DECLARE_INTERFACE_MAP()
};

int CProbe::s_nLive = 0;
int CProbe::s_nFinalReleases = 0;

// Gives the runtime class a way to create probes, which RuntimeClassCreatesAndNamesObjects relies
// on.
IMPLEMENT_DYNCREATE(CProbe, CCmdTarget)

BEGIN_DISPATCH_MAP(CProbe, CCmdTarget)
  DISP_FUNCTION(CProbe, "Add", Add, VT_I4, VTS_I4 VTS_I4)            // 1
  DISP_FUNCTION(CProbe, "Sub", Sub, VT_I4, VTS_I4 VTS_I4)            // 2
  DISP_FUNCTION(CProbe, "Echo", Echo, VT_BSTR, VTS_BSTR)             // 3
  DISP_FUNCTION(CProbe, "Bump", Bump, VT_EMPTY, VTS_PI4 VTS_PBSTR)   // 4
  DISP_FUNCTION(CProbe, "Truth", Truth, VT_I4, VTS_BOOL)             // 5
  DISP_FUNCTION(CProbe, "Take", Take, VT_I4, VTS_DISPATCH)           // 6
  DISP_FUNCTION(CProbe, "Nothing", Nothing, VT_EMPTY, VTS_NONE)      // 7
  DISP_FUNCTION(CProbe, "Fail", Fail, VT_I4, VTS_NONE)               // 8
  DISP_FUNCTION(CProbe, "Wrong", Wrong, VT_I4, VTS_BSTR)             // 9: table does not fit the member
  DISP_FUNCTION(CProbe, "DropSelf", DropSelf, VT_I4, VTS_NONE)       // 10
  DISP_FUNCTION_ID(CProbe, "Fixed", 100, Fixed, VT_I4, VTS_NONE)     // explicit DISPID
END_DISPATCH_MAP()

BEGIN_INTERFACE_MAP(CProbe, CCmdTarget)
  INTERFACE_PART(CProbe, IID_IProbe, Dispatch)
END_INTERFACE_MAP()

namespace {

// Owns one CProbe through its IDispatch for the length of a test.
class DispatchTest : public ::testing::Test {
 protected:
  // A new probe starts with a count of 1. FALSE asks for no extra reference, so m_pDisp stands for
  // that one and m_pProbe is only a borrowed pointer to the same object.
  void SetUp() override {
    m_pProbe = new CProbe;
    m_pDisp = m_pProbe->GetIDispatch(FALSE);  // takes over the creator's reference
  }
  // A test that has given up the reference itself sets m_pDisp to null, and the release is
  // skipped. The live count must be 0 either way, so a probe leaked by any test here fails that
  // test.
  void TearDown() override {
    if (m_pDisp != nullptr) m_pDisp->Release();
    EXPECT_EQ(0, CProbe::s_nLive);
  }

  // Passes positional arguments only. The vector goes straight in as rgvarg, so it must list the
  // last argument first. It is taken by reference, which lets the caller check afterwards that its
  // variants were left alone.
  HRESULT Call(DISPID id, std::vector<VARIANT>& args, VARIANT* pResult, UINT* puArgErr = nullptr,
               WORD wFlags = DISPATCH_METHOD) {
    DISPPARAMS dp = {args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    return m_pDisp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, wFlags, &dp, pResult, nullptr, puArgErr);
  }

  static VARIANT I4(LONG v) {
    VARIANT x;
    VariantInit(&x);
    V_VT(&x) = VT_I4;
    V_I4(&x) = v;
    return x;
  }

  CProbe* m_pProbe = nullptr;
  IDispatch* m_pDisp = nullptr;
};

TEST_F(DispatchTest, NamesMapToTablePositionIgnoringCase) {
  // "Ad" and "AddX" are one letter short of and one letter beyond a real name, so a lookup that
  // compared only a prefix would be caught.
  struct Case {
    const char* name;
    HRESULT hr;
    DISPID id;
  } cases[] = {
      {"Add", S_OK, 1},       {"add", S_OK, 1},       {"ECHO", S_OK, 3},          {"DropSelf", S_OK, 10},
      {"fixed", S_OK, 100},   {"Ad", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},   {"AddX", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {"ClearInput", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}, {"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
  };
  for (const Case& c : cases) {
    mfctest::WString w = Wide(c.name);
    LPOLESTR names[] = {&w[0]};
    // Starts at a value no row expects, which proves that a failed lookup writes DISPID_UNKNOWN
    // and does not just leave the variable alone.
    DISPID id = 12345;
    EXPECT_EQ(c.hr, m_pDisp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id)) << c.name;
    EXPECT_EQ(c.id, id) << c.name;
  }
}

TEST_F(DispatchTest, NamedArgumentsInLookupAreUnknown) {
  mfctest::WString m = Wide("Add"), a = Wide("a");
  LPOLESTR names[] = {&m[0], &a[0]};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(DISP_E_UNKNOWNNAME, m_pDisp->GetIDsOfNames(IID_NULL, names, 2, LOCALE_SYSTEM_DEFAULT, ids));
  // The method name is still resolved; only the argument name after it is reported as unknown, and
  // that is enough to fail the whole lookup.
  EXPECT_EQ(1, ids[0]);
  EXPECT_EQ(DISPID_UNKNOWN, ids[1]);
}

TEST_F(DispatchTest, RefusedCallsReachNoMethod) {
  VARIANT one = I4(1), two = I4(2);
  // Passed as the list of named arguments only in the row whose cNamed is not 0.
  DISPID named = 1;
  // Each row has one reason to be refused. "Fixed" stands eleventh in the map but answers to 100,
  // so DISPID 11 finds nothing. The row for method 9 passes the right number of arguments, so its
  // error comes from the map entry and not from the count.
  struct Case {
    const char* what;
    DISPID id;
    UINT cArgs;
    UINT cNamed;
    WORD flags;
    HRESULT hr;
  } cases[] = {
      {"DISPID 0", 0, 2, 0, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
      {"past the end", 11, 2, 0, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
      {"negative", -1, 2, 0, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
      {"too few", 1, 1, 0, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {"too many", 7, 2, 0, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {"named", 1, 2, 1, DISPATCH_METHOD, DISP_E_NONAMEDARGS},
      {"property put", 1, 2, 0, DISPATCH_PROPERTYPUT, DISP_E_MEMBERNOTFOUND},
      {"table does not fit member", 9, 1, 0, DISPATCH_METHOD, E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    VARIANT args[2] = {two, one};
    DISPPARAMS dp = {args, c.cNamed ? &named : nullptr, c.cArgs, c.cNamed};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(c.hr, m_pDisp->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, c.flags, &dp, &result, nullptr, nullptr))
        << c.what;
    // A refused call must leave the result empty, so that the caller has nothing to free.
    EXPECT_EQ(VT_EMPTY, V_VT(&result)) << c.what;
  }
  // Checked once after the loop: a single method call made by any row would show here.
  EXPECT_EQ(0, m_pProbe->m_nCalls);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  // Method 7 with no arguments is a valid call, so the reserved interface ID, which must be
  // IID_NULL, is the only thing left to refuse.
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
            m_pDisp->Invoke(7, IID_IProbe, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
}

TEST_F(DispatchTest, ArgumentsArriveInOrderFromReversedArray) {
  // Sub(10, 3): rgvarg[0] is the last argument.
  std::vector<VARIANT> args = {I4(3), I4(10)};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(S_OK, Call(2, args, &result));
  EXPECT_EQ(VT_I4, V_VT(&result));
  EXPECT_EQ(7, V_I4(&result));

  // Script callers pass variables by reference even to by-value places.
  LONG ten = 10;
  VARIANT three = I4(3);
  // The same Sub(10, 3) again: index 1 holds the first argument as a LONG reference, index 0 the
  // second as a reference to a whole variant.
  std::vector<VARIANT> refs(2);
  VariantInit(&refs[0]);
  VariantInit(&refs[1]);
  V_VT(&refs[1]) = VT_I4 | VT_BYREF;
  V_I4REF(&refs[1]) = &ten;
  V_VT(&refs[0]) = VT_VARIANT | VT_BYREF;
  V_VARIANTREF(&refs[0]) = &three;
  ASSERT_EQ(S_OK, Call(2, refs, &result));
  EXPECT_EQ(7, V_I4(&result));
  // A reference passed for a by-value parameter is only read; the caller's variable is not
  // written.
  EXPECT_EQ(10, ten);
}

TEST_F(DispatchTest, ByValueArgumentsAreConverted) {
  // The expected value is that of Sub(x, 2); with the arguments swapped it is the negative. For
  // BOOL true, x is -1, giving -3 and then 3. The value 2.5 rounds to the even 2, giving 0 both
  // ways.
  struct Case {
    const char* what;
    VARTYPE vt;
    double number;
    const char* text;
    HRESULT hr;
    LONG expected;
  } cases[] = {
      {"I2", VT_I2, 7, nullptr, S_OK, 7 - 2},
      {"R8 rounds half to even", VT_R8, 2.5, nullptr, S_OK, 2 - 2},
      {"R8 negative", VT_R8, -4.0, nullptr, S_OK, -4 - 2},
      {"BSTR number", VT_BSTR, 0, "42", S_OK, 42 - 2},
      {"BOOL true", VT_BOOL, 0, nullptr, S_OK, -1 - 2},
      {"BSTR not a number", VT_BSTR, 0, "forty", DISP_E_TYPEMISMATCH, 0},
      {"R8 out of range", VT_R8, 1e20, nullptr, DISP_E_OVERFLOW, 0},
  };
  for (const Case& c : cases) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = c.vt;
    if (c.vt == VT_I2) V_I2(&v) = static_cast<SHORT>(c.number);
    if (c.vt == VT_R8) V_R8(&v) = c.number;
    if (c.vt == VT_BSTR) V_BSTR(&v) = NewBstr(c.text);
    if (c.vt == VT_BOOL) V_BOOL(&v) = VARIANT_TRUE;
    // The vectors copy the variant bit by bit, so they share its BSTR. They free nothing
    // themselves, which leaves the single VariantClear after the loop as the only owner's release.
    for (int place = 0; place < 2; ++place) {
      // Sub(x, 2) and Sub(2, x): the bad argument's index in rgvarg is reported.
      std::vector<VARIANT> args = place == 0 ? std::vector<VARIANT>{I4(2), v} : std::vector<VARIANT>{v, I4(2)};
      VARIANT result;
      VariantInit(&result);
      // A successful call must leave this marker alone; a failed conversion must replace it with
      // an index.
      UINT argErr = 99;
      int before = m_pProbe->m_nCalls;
      EXPECT_EQ(c.hr, Call(2, args, &result, &argErr)) << c.what;
      if (c.hr == S_OK) {
        EXPECT_EQ(place == 0 ? c.expected : -c.expected, V_I4(&result)) << c.what;
        EXPECT_EQ(99u, argErr) << c.what;
      } else {
        // In the first round the bad value is the first argument and sits at index 1 of the
        // reversed array; in the second it sits at index 0.
        EXPECT_EQ(place == 0 ? 1u : 0u, argErr) << c.what;
        EXPECT_EQ(before, m_pProbe->m_nCalls) << c.what;
        EXPECT_EQ(VT_EMPTY, V_VT(&result)) << c.what;
      }
    }
    // The caller's argument is left as it was.
    EXPECT_EQ(c.vt, V_VT(&v)) << c.what;
    VariantClear(&v);
  }
}

TEST_F(DispatchTest, StringArgumentIsNarrowAndResultIsNewBstr) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = NewBstr("key lock");
  std::vector<VARIANT> args = {v};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(S_OK, Call(3, args, &result));
  EXPECT_EQ("key lock", m_pProbe->m_strLast);
  ASSERT_EQ(VT_BSTR, V_VT(&result));
  EXPECT_EQ("<key lock>", Narrow(V_BSTR(&result)));
  // Both strings are freed separately, so the result must not be the argument's own string.
  EXPECT_NE(V_BSTR(&v), V_BSTR(&result));
  VariantClear(&result);
  // A number where text is expected is converted too; no result asked for.
  std::vector<VARIANT> num = {I4(12)};
  ASSERT_EQ(S_OK, Call(3, num, nullptr));
  EXPECT_EQ("12", m_pProbe->m_strLast);
  // The argument stays the caller's throughout; Invoke has not freed it.
  VariantClear(&v);
}

TEST_F(DispatchTest, ByReferenceArgumentsReachTheCaller) {
  // Direct references and references through a VT_VARIANT|VT_BYREF.
  for (int form = 0; form < 2; ++form) {
    LONG l = 5;
    BSTR b = NewBstr("old");
    VARIANT inner[2];
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    if (form == 0) {
      V_VT(&args[1]) = VT_I4 | VT_BYREF;
      V_I4REF(&args[1]) = &l;
      V_VT(&args[0]) = VT_BSTR | VT_BYREF;
      V_BSTRREF(&args[0]) = &b;
    } else {
      VariantInit(&inner[0]);
      VariantInit(&inner[1]);
      V_VT(&inner[1]) = VT_I4;
      V_I4(&inner[1]) = 5;
      V_VT(&inner[0]) = VT_BSTR;
      V_BSTR(&inner[0]) = b;
      // The string now belongs to inner[0]. From here only that variant may free it or the one
      // that replaces it.
      b = nullptr;
      V_VT(&args[1]) = VT_VARIANT | VT_BYREF;
      V_VARIANTREF(&args[1]) = &inner[1];
      V_VT(&args[0]) = VT_VARIANT | VT_BYREF;
      V_VARIANTREF(&args[0]) = &inner[0];
    }
    DISPPARAMS dp = {args, nullptr, 2, 0};
    ASSERT_EQ(S_OK, m_pDisp->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr)) << form;
    // Either way 5 becomes 105 and the new string is the caller's to free: directly in the first
    // form, through VariantClear in the second.
    if (form == 0) {
      EXPECT_EQ(105, l);
      EXPECT_EQ("bumped", Narrow(b));
      SysFreeString(b);
    } else {
      EXPECT_EQ(105, V_I4(&inner[1]));
      EXPECT_EQ("bumped", Narrow(V_BSTR(&inner[0])));
      VariantClear(&inner[0]);
    }
  }
}

TEST_F(DispatchTest, ByReferenceMismatchesAreRefused) {
  LONG l = 1;
  BSTR b = NewBstr("keep");
  // An R8 would convert for a by-value LONG, but a LONG reference needs real LONG storage to write
  // to, so this must be refused.
  VARIANT wrongInner;
  VariantInit(&wrongInner);
  V_VT(&wrongInner) = VT_R8;
  V_R8(&wrongInner) = 1.0;
  // Each row spoils only the first argument, which is index 1 of the reversed array. The string
  // reference at index 0 is valid, so every row expects 1.
  struct Case {
    const char* what;
    VARTYPE vtFirst;
    void* pFirst;
    UINT argErr;
  } cases[] = {
      {"value for reference", VT_I4, nullptr, 1},
      {"BSTR ref for LONG ref", VT_BSTR | VT_BYREF, &b, 1},
      {"variant ref to R8", VT_VARIANT | VT_BYREF, &wrongInner, 1},
      {"NULL reference", VT_I4 | VT_BYREF, nullptr, 1},
  };
  for (const Case& c : cases) {
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    V_VT(&args[1]) = c.vtFirst;
    // The row with a plain value has no pointer to set; the others store theirs in the untyped
    // reference field.
    if (c.vtFirst == VT_I4) V_I4(&args[1]) = 3;
    else V_BYREF(&args[1]) = c.pFirst;
    V_VT(&args[0]) = VT_BSTR | VT_BYREF;
    V_BSTRREF(&args[0]) = &b;
    DISPPARAMS dp = {args, nullptr, 2, 0};
    UINT argErr = 99;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, m_pDisp->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, &argErr))
        << c.what;
    EXPECT_EQ(c.argErr, argErr) << c.what;
  }
  // Bump changes both of its arguments, so the zero count, the LONG still at 1 and the string
  // still reading "keep" together show that it never ran.
  EXPECT_EQ(0, m_pProbe->m_nCalls);
  EXPECT_EQ(1, l);
  EXPECT_EQ("keep", Narrow(b));
  SysFreeString(b);
}

// Arguments that no caller should send but a hostile or broken one can:
// references to nothing or to further references, DECIMALs that are no
// numbers, doubles that are not numbers or no LONG holds. Each is refused
// before it reaches VariantChangeType (which, on some systems, crashes on
// the first kinds or turns a NaN into 2147483647), with the argument's
// index, no method call and the caller's variant as it was.
struct Hostile {
  // Serves as the key that Make looks up, as the label in failure output and as the base of the
  // test's name, so its spelling must match a branch in Make exactly.
  const char* what;
  DISPID method;  // 1 Add or 2 Sub (LONG, LONG) with the value first, 3 Echo(text), 5 Truth(BOOL)
  HRESULT hr;
};

// GoogleTest finds this function by its name and argument type and uses it to print a failing
// parameter as text instead of raw bytes.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.what << " to " << h.method; }

// Adds a parameter to DispatchTest, so each case gets its own probe and the same leak check at the
// end.
class HostileArgument : public DispatchTest, public ::testing::WithParamInterface<Hostile> {
 protected:
  // Storage the variants point into, kept for the length of a case.
  VARIANT m_Inner;
  // The second level of storage, needed where a variant refers to a variant that refers to
  // another.
  VARIANT m_Inner2;
  // The target of several references; the test checks that it still holds 5 after the call.
  LONG m_Long = 5;
  double m_Double = 0;
  DECIMAL m_Decimal{};

  // The hostile variant that GetParam().what names.
  VARIANT Make(const std::string& what) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    VARIANT v;
    VariantInit(&v);
    VariantInit(&m_Inner);
    VariantInit(&m_Inner2);
    // Sets the type and then writes the number to the member of the union that belongs to it.
    auto real = [&](VARTYPE vt, double d) {
      V_VT(&v) = vt;
      if (vt == VT_R4) V_R4(&v) = static_cast<float>(d);
      if (vt == VT_R8) V_R8(&v) = d;
      if (vt == VT_DATE) V_DATE(&v) = d;
    };
    // Clears the whole structure before filling it in. The number itself is an ordinary 5, so only
    // the scale or sign can be the ground for refusing it.
    auto decimal = [&](DECIMAL* d, BYTE scale, BYTE sign) {
      std::memset(d, 0, sizeof *d);
      d->scale = scale;
      d->sign = sign;
      d->Lo64 = 5;
    };
    if (what == "variant ref to nothing") {
      V_VT(&v) = VT_VARIANT | VT_BYREF;
      V_VARIANTREF(&v) = nullptr;
    } else if (what == "variant ref to a LONG ref to nothing") {
      V_VT(&m_Inner) = VT_I4 | VT_BYREF;
      V_I4REF(&m_Inner) = nullptr;
      V_VT(&v) = VT_VARIANT | VT_BYREF;
      V_VARIANTREF(&v) = &m_Inner;
    } else if (what == "variant ref to a LONG ref") {
      V_VT(&m_Inner) = VT_I4 | VT_BYREF;
      V_I4REF(&m_Inner) = &m_Long;
      V_VT(&v) = VT_VARIANT | VT_BYREF;
      V_VARIANTREF(&v) = &m_Inner;
    } else if (what == "variant ref to a variant ref") {
      V_VT(&m_Inner2) = VT_I4;
      V_I4(&m_Inner2) = 5;
      V_VT(&m_Inner) = VT_VARIANT | VT_BYREF;
      V_VARIANTREF(&m_Inner) = &m_Inner2;
      V_VT(&v) = VT_VARIANT | VT_BYREF;
      V_VARIANTREF(&v) = &m_Inner;
    } else if (what == "LONG ref to nothing" || what == "double ref to nothing" || what == "BSTR ref to nothing") {
      // The first letter of the name picks the type: L for LONG, d for double, otherwise BSTR.
      V_VT(&v) = (what[0] == 'L' ? VT_I4 : what[0] == 'd' ? VT_R8 : VT_BSTR) | VT_BYREF;
      V_BYREF(&v) = nullptr;
    } else if (what == "reference to empty") {
      V_VT(&v) = VT_EMPTY | VT_BYREF;
      // The pointer is valid here, so the refusal has to come from the type and not from a null
      // check.
      V_BYREF(&v) = &m_Long;
    } else if (what == "DECIMAL scale 29") {
      // A DECIMAL can have at most 28 decimal places, so 29 is the first scale out of range.
      decimal(&V_DECIMAL(&v), 29, 0);
      V_VT(&v) = VT_DECIMAL;  // after: the DECIMAL overlays the type field
    } else if (what == "DECIMAL sign 1") {
      // The sign byte of a DECIMAL is either 0 or 0x80, so 1 is neither plus nor minus.
      decimal(&V_DECIMAL(&v), 0, 1);
      V_VT(&v) = VT_DECIMAL;
    } else if (what == "DECIMAL ref scale 255") {
      decimal(&m_Decimal, 255, 0);
      V_VT(&v) = VT_DECIMAL | VT_BYREF;
      V_DECIMALREF(&v) = &m_Decimal;
    } else if (what == "R8 NaN") {
      real(VT_R8, nan);
    } else if (what == "R8 infinity") {
      real(VT_R8, inf);
    } else if (what == "R8 minus infinity") {
      real(VT_R8, -inf);
    } else if (what == "R8 2147483647.5") {
      // Rounding half to even gives 2147483648, one more than a LONG can hold.
      real(VT_R8, 2147483647.5);
    } else if (what == "R8 -2147483648.5") {
      // Rounding half to even gives -2147483648, the smallest LONG, so this value is accepted.
      real(VT_R8, -2147483648.5);
    } else if (what == "R4 NaN") {
      real(VT_R4, nan);
    } else if (what == "DATE NaN") {
      real(VT_DATE, nan);
    } else if (what == "double ref NaN") {
      m_Double = nan;
      V_VT(&v) = VT_R8 | VT_BYREF;
      V_R8REF(&v) = &m_Double;
    } else if (what == "variant ref to R8 NaN") {
      V_VT(&m_Inner) = VT_R8;
      V_R8(&m_Inner) = nan;
      V_VT(&v) = VT_VARIANT | VT_BYREF;
      V_VARIANTREF(&v) = &m_Inner;
    } else if (what == "UI4 0xFFFFFFFF") {
      V_VT(&v) = VT_UI4;
      // As a number this is 4294967295, beyond a LONG. Copying the bits would wrongly yield -1.
      V_UI4(&v) = 0xFFFFFFFFu;
    } else if (what == "I8 -2^40") {
      V_VT(&v) = VT_I8;
      // The value is -1099511627776, far below the smallest LONG; keeping only its low 32 bits
      // would give 0.
      V_I8(&v) = -(1LL << 40);
    } else if (what == "array of nothing") {
      V_VT(&v) = VT_ARRAY | VT_I4;
      V_BYREF(&v) = nullptr;
    } else if (what == "bare VT_VARIANT") {
      // VT_VARIANT is meaningful only together with VT_BYREF or VT_ARRAY; alone it describes no
      // value.
      V_VT(&v) = VT_VARIANT;
    } else if (what == "VT_RECORD") {
      V_VT(&v) = VT_RECORD;
    } else if (what == "type 0x7FFF") {
      V_VT(&v) = 0x7FFF;
    } else {
      // A misspelt name in the parameter list fails here, so it cannot pass unnoticed as an empty
      // variant.
      ADD_FAILURE() << "no such case " << what;
    }
    return v;
  }
};

TEST_P(HostileArgument, IsRefusedWithItsIndexAndReachesNoMethod) {
  const Hostile& c = GetParam();
  VARIANT v = Make(c.what);
  // A bitwise copy taken before the call. It shares any pointers with the original and must not be
  // cleared.
  VARIANT copy = v;
  std::vector<VARIANT> args;
  if (c.method == 1 || c.method == 2) {
    args = {I4(2), v};  // Add(v, 2), Sub(v, 2): v is rgvarg[1]
  } else {
    args = {v};
  }
  VARIANT result;
  VariantInit(&result);
  UINT argErr = 99;
  EXPECT_EQ(c.hr, Call(c.method, args, &result, &argErr));
  if (FAILED(c.hr)) {
    // The variant under test is the last element in both layouts: index 1 for Add and Sub, index 0
    // for the methods with one argument.
    EXPECT_EQ(static_cast<UINT>(args.size() - 1), argErr);
    EXPECT_EQ(0, m_pProbe->m_nCalls);
    EXPECT_EQ(VT_EMPTY, V_VT(&result));
  } else {
    // The one accepted value goes to Add, because -2147483648 + 2 still fits a LONG while
    // subtracting 2 would overflow.
    EXPECT_EQ(1, m_pProbe->m_nCalls);
  }
  // Bytes are compared, not values, since a NaN is not equal even to itself.
  EXPECT_EQ(0, std::memcmp(&copy, &args.back(), sizeof copy)) << "the caller's variant is left as it was";
  EXPECT_EQ(5, m_Long);
  VariantClear(&result);
}

// The number in each row chooses the conversion that is tried: 1 and 2 to LONG, 3 to text, 5 to
// BOOL. The same value can fail differently: an R8 NaN is an overflow for a LONG but a type
// mismatch for a BOOL.
INSTANTIATE_TEST_SUITE_P(
    Variants, HostileArgument,
    ::testing::Values(
        Hostile{"variant ref to nothing", 2, DISP_E_TYPEMISMATCH},
        Hostile{"variant ref to a LONG ref to nothing", 2, DISP_E_TYPEMISMATCH},
        Hostile{"variant ref to a LONG ref", 3, DISP_E_TYPEMISMATCH},
        Hostile{"variant ref to a variant ref", 2, DISP_E_TYPEMISMATCH},
        Hostile{"LONG ref to nothing", 3, DISP_E_TYPEMISMATCH},
        Hostile{"double ref to nothing", 2, DISP_E_TYPEMISMATCH},
        Hostile{"BSTR ref to nothing", 2, DISP_E_TYPEMISMATCH}, Hostile{"reference to empty", 2, DISP_E_TYPEMISMATCH},
        Hostile{"DECIMAL scale 29", 2, DISP_E_TYPEMISMATCH}, Hostile{"DECIMAL scale 29", 3, DISP_E_TYPEMISMATCH},
        Hostile{"DECIMAL sign 1", 2, DISP_E_TYPEMISMATCH}, Hostile{"DECIMAL ref scale 255", 3, DISP_E_TYPEMISMATCH},
        Hostile{"R8 NaN", 2, DISP_E_OVERFLOW}, Hostile{"R8 NaN", 5, DISP_E_TYPEMISMATCH},
        Hostile{"R8 infinity", 2, DISP_E_OVERFLOW}, Hostile{"R8 minus infinity", 2, DISP_E_OVERFLOW},
        Hostile{"R8 2147483647.5", 2, DISP_E_OVERFLOW}, Hostile{"R8 -2147483648.5", 1, S_OK},
        Hostile{"R4 NaN", 2, DISP_E_OVERFLOW}, Hostile{"DATE NaN", 2, DISP_E_OVERFLOW},
        Hostile{"double ref NaN", 2, DISP_E_OVERFLOW}, Hostile{"variant ref to R8 NaN", 2, DISP_E_OVERFLOW},
        Hostile{"UI4 0xFFFFFFFF", 2, DISP_E_OVERFLOW}, Hostile{"I8 -2^40", 2, DISP_E_OVERFLOW},
        Hostile{"array of nothing", 2, DISP_E_TYPEMISMATCH}, Hostile{"bare VT_VARIANT", 2, DISP_E_TYPEMISMATCH},
        Hostile{"VT_RECORD", 3, DISP_E_TYPEMISMATCH}, Hostile{"type 0x7FFF", 2, DISP_E_TYPEMISMATCH}),
    [](const ::testing::TestParamInfo<Hostile>& i) {
      // GoogleTest accepts only letters, digits and underscores in a test name, so other
      // characters are replaced. "R8 NaN" for method 2 becomes R8_NaN_to_2, and the method number
      // keeps it apart from the same value sent to method 5.
      std::string name = i.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name + "_to_" + std::to_string(i.param.method);
    });

TEST_F(DispatchTest, BoolDispatchAndEmptyResults) {
  VARIANT f;
  VariantInit(&f);
  V_VT(&f) = VT_BOOL;
  V_BOOL(&f) = VARIANT_FALSE;
  std::vector<VARIANT> args = {f};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(S_OK, Call(5, args, &result));
  EXPECT_EQ(FALSE, V_I4(&result));
  V_BOOL(&args[0]) = VARIANT_TRUE;
  ASSERT_EQ(S_OK, Call(5, args, &result));
  EXPECT_EQ(TRUE, V_I4(&result));  // TRUE, not VARIANT_TRUE

  // The method gets the caller's IDispatch and no reference is taken.
  IDispatch* other = (new CProbe)->GetIDispatch(FALSE);
  VARIANT d;
  VariantInit(&d);
  V_VT(&d) = VT_DISPATCH;
  V_DISPATCH(&d) = other;
  std::vector<VARIANT> dargs = {d};
  ASSERT_EQ(S_OK, Call(6, dargs, &result));
  EXPECT_EQ(other, m_pProbe->m_pLastDisp);
  // The count is back at 1 after the call, so neither Invoke nor the method has kept a reference.
  EXPECT_EQ(1, CCmdTarget::FromIDispatch(other)->m_dwRef.load());
  // This gives up the only reference. The copies in d and dargs are plain data and must not be
  // cleared as well.
  other->Release();

  std::vector<VARIANT> none;
  // Set to another type beforehand, so that VT_EMPTY afterwards proves Invoke wrote the result of
  // a method that returns nothing.
  V_VT(&result) = VT_I4;
  ASSERT_EQ(S_OK, Call(7, none, &result));
  EXPECT_EQ(VT_EMPTY, V_VT(&result));
  ASSERT_EQ(S_OK, Call(7, none, nullptr));
  // Two calls to Truth, one to Take and two to Nothing.
  EXPECT_EQ(5, m_pProbe->m_nCalls);
  // A method called as a property get runs too.
  ASSERT_EQ(S_OK, Call(100, none, &result, nullptr, DISPATCH_PROPERTYGET));
  EXPECT_EQ(5, V_I4(&result));
}

TEST_F(DispatchTest, ThrowingMethodBecomesException) {
  DISPPARAMS dp = {nullptr, nullptr, 0, 0};
  EXCEPINFO info;
  // Zeroed first, so that a string Invoke does not fill in stays null, which SysFreeString
  // accepts.
  memset(&info, 0, sizeof info);
  EXPECT_EQ(DISP_E_EXCEPTION, m_pDisp->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, &info, nullptr));
  EXPECT_EQ(E_ACCESSDENIED, info.scode);
  // Strings in a filled EXCEPINFO belong to the caller.
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrSource);
}

TEST_F(DispatchTest, ObjectReleasedInsideItsOwnMethod) {
  // The method drops the last reference: Invoke must finish without the object.
  VARIANT result;
  VariantInit(&result);
  IDispatch* p = m_pDisp;
  // The call uses up the fixture's reference, so TearDown must not release it again. After Invoke
  // returns, p and m_pProbe both dangle.
  m_pDisp = nullptr;
  DISPPARAMS dp = {nullptr, nullptr, 0, 0};
  ASSERT_EQ(S_OK, p->Invoke(10, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr));
  // The return value still arrives although the object that produced it has been deleted.
  EXPECT_EQ(77, V_I4(&result));
  EXPECT_EQ(0, CProbe::s_nLive);
}

TEST_F(DispatchTest, QueryInterfaceTable) {
  struct Case {
    const char* what;
    const IID* iid;
    HRESULT hr;
  } cases[] = {
      {"IUnknown", &IID_IUnknown, S_OK},
      {"IDispatch", &IID_IDispatch, S_OK},
      {"own dispatch IID", &IID_IProbe, S_OK},
      {"class factory", &IID_IClassFactory, E_NOINTERFACE},
      {"unknown", &IID_INowhere, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // Starts out non-null, so the check for null proves that a failed query clears the pointer.
    void* pv = reinterpret_cast<void*>(1);
    LONG before = m_pProbe->m_dwRef;
    EXPECT_EQ(c.hr, m_pDisp->QueryInterface(*c.iid, &pv)) << c.what;
    if (c.hr == S_OK) {
      // Every answer is the one dispatch implementation, with a reference.
      EXPECT_EQ(static_cast<void*>(static_cast<IUnknown*>(m_pDisp)), pv) << c.what;
      EXPECT_EQ(before + 1, m_pProbe->m_dwRef.load()) << c.what;
      // Gives back the reference the query added; otherwise the count would not return to its
      // earlier value and the probe would outlive the test.
      static_cast<IUnknown*>(pv)->Release();
    } else {
      EXPECT_EQ(nullptr, pv) << c.what;
    }
    EXPECT_EQ(before, m_pProbe->m_dwRef.load()) << c.what;
  }
}

TEST(CCmdTargetTest, ReferenceCountingAndFinalRelease) {
  // Earlier tests have already raised this counter, so only the difference counts.
  int finalBefore = CProbe::s_nFinalReleases;
  CProbe* p = new CProbe;
  EXPECT_EQ(1, p->m_dwRef.load());
  // TRUE adds a reference for the interface pointer, so the creator's and the interface's are now
  // separate and each needs its own release.
  IDispatch* d = p->GetIDispatch(TRUE);
  EXPECT_EQ(2, p->m_dwRef.load());
  EXPECT_EQ(p, CCmdTarget::FromIDispatch(d));
  EXPECT_EQ(1u, d->Release());
  EXPECT_EQ(1, CProbe::s_nLive);
  EXPECT_EQ(finalBefore, CProbe::s_nFinalReleases);
  // Drops the creator's reference, the last one. OnFinalRelease runs inside this call, and p must
  // not be used afterwards.
  EXPECT_EQ(0u, p->ExternalRelease());
  EXPECT_EQ(finalBefore + 1, CProbe::s_nFinalReleases);
  EXPECT_EQ(0, CProbe::s_nLive);
}

TEST(CCmdTargetTest, WithoutAutomationNoDispatch) {
  CCmdTarget* t = new CCmdTarget;
  EXPECT_EQ(nullptr, t->GetIDispatch(FALSE));
  void* pv = nullptr;
  // The function returns its HRESULT as a DWORD, so the expected codes are cast to match. IUnknown
  // is available even where IDispatch is not.
  EXPECT_EQ(static_cast<DWORD>(E_NOINTERFACE), t->ExternalQueryInterface(&IID_IDispatch, &pv));
  EXPECT_EQ(static_cast<DWORD>(S_OK), t->ExternalQueryInterface(&IID_IUnknown, &pv));
  static_cast<IUnknown*>(pv)->Release();
  EXPECT_EQ(1, t->m_dwRef.load());
  t->ExternalRelease();
}

TEST(CCmdTargetTest, ForeignDispatchIsNotOurs) {
  // Any object whose vtable is not the library's dispatch part.
  struct Foreign : IDispatch {
    // The object lives on the stack, so AddRef and Release return a fixed number and delete
    // nothing.
    STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
      return E_NOTIMPL;
    }
  } foreign;
  EXPECT_EQ(nullptr, CCmdTarget::FromIDispatch(&foreign));
  EXPECT_EQ(nullptr, CCmdTarget::FromIDispatch(nullptr));
}

TEST(CCmdTargetTest, RuntimeClassCreatesAndNamesObjects) {
  CRuntimeClass* rc = RUNTIME_CLASS(CProbe);
  EXPECT_STREQ("CProbe", rc->m_lpszClassName);
  EXPECT_EQ(RUNTIME_CLASS(CCmdTarget), rc->m_pBaseClass);
  EXPECT_TRUE(rc->IsDerivedFrom(RUNTIME_CLASS(CObject)));
  EXPECT_FALSE(RUNTIME_CLASS(CCmdTarget)->IsDerivedFrom(rc));
  // A class without a creator yields null instead of an object.
  EXPECT_EQ(nullptr, RUNTIME_CLASS(CCmdTarget)->CreateObject());  // not creatable by class
  CObject* o = rc->CreateObject();
  ASSERT_NE(nullptr, o);
  EXPECT_EQ(rc, o->GetRuntimeClass());
  // The reference count lives in CCmdTarget, hence the cast. The new object holds one reference,
  // and releasing it deletes the object.
  static_cast<CCmdTarget*>(o)->ExternalRelease();
  EXPECT_EQ(0, CProbe::s_nLive);
}

}  // namespace
