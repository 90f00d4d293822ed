// VARIANT conversion as late-binding clients need it (numbers arriving as
// VT_I2/VT_R8/VT_BSTR, by-reference arguments) and VARIANT ownership: what
// VariantClear frees, what VariantCopy duplicates.
#include <gtest/gtest.h>

#include <cstring>

#include "com_test_util.h"

using comtest::CountingDispatch;
using comtest::Narrow;
using comtest::Var;

namespace {

// Both sizes are an 8-byte header followed by a union as large as two pointers: 8 + 16 on 64-bit,
// 8 + 8 on 32-bit.
static_assert(sizeof(VARIANT) == (sizeof(void*) == 8 ? 24 : 16), "VARIANT has the Windows size");

// How a conversion source is handed over.
enum class Pass { Value, ByRef, ByVariantRef };

// A plain description of a source value, so the table can be constant data that owns no BSTR. The
// type picks the member that counts: i4 for integers and VT_BOOL, r8 for floating point, text for
// VT_BSTR.
struct Source {
  VARTYPE vt;
  LONG i4;
  double r8;
  const char* text;
  Pass pass;
};

// A source variant and, for the by-reference forms, the variant it points
// into (which owns the value).
struct BuiltSource {
  // For the by-reference forms outer points into inner, and arg points at one of the two. A copied
  // BuiltSource would still refer to the first object, so build it in place. Members are destroyed
  // in reverse order, so outer goes before the value it refers to.
  Var inner;
  Var outer;
  VARIANT* arg = nullptr;

  explicit BuiltSource(const Source& s) {
    VARIANT& v = inner.v;
    v.vt = s.vt;
    switch (s.vt) {
      case VT_I2: v.iVal = static_cast<SHORT>(s.i4); break;
      case VT_I4: v.lVal = s.i4; break;
      case VT_UI1: v.bVal = static_cast<BYTE>(s.i4); break;
      case VT_R8: v.dblVal = s.r8; break;
      case VT_R4: v.fltVal = static_cast<FLOAT>(s.r8); break;
      // VARIANT_TRUE is -1, all bits set, so the C++ value 1 must not be stored directly.
      case VT_BOOL: v.boolVal = s.i4 != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
      case VT_BSTR: v.bstrVal = comtest::MakeBstr(s.text); break;
      default: break;  // VT_EMPTY, VT_NULL
    }
    if (s.pass == Pass::Value) {
      arg = &inner.v;
    } else if (s.pass == Pass::ByRef) {
      // Every member of the value union starts at the same address.
      outer.v.vt = static_cast<VARTYPE>(s.vt | VT_BYREF);
      outer.v.byref = &inner.v.llVal;
      arg = &outer.v;
    } else {
      // Here the inner type is not named in outer; the conversion has to follow the pointer and
      // read inner's own vt.
      outer.v.vt = VT_VARIANT | VT_BYREF;
      outer.v.pvarVal = &inner.v;
      arg = &outer.v;
    }
  }
};

// One row of the conversion table. On success the target type decides which of integer, real and
// text is compared; on failure none of them is, and rows fill them with zeros and nullptr.
struct ChangeCase {
  const char* name;
  Source src;
  VARTYPE target;
  HRESULT hr;
  LONGLONG integer;  // integer targets and VT_BOOL
  double real;       // VT_R8
  const char* text;  // VT_BSTR
};

// These shorthands fill the members of Source that a type does not use with zero or nullptr. Those
// with a Pass parameter default to passing by value.
const Source I2(SHORT v) { return {VT_I2, v, 0, nullptr, Pass::Value}; }
const Source I4(LONG v, Pass p = Pass::Value) { return {VT_I4, v, 0, nullptr, p}; }
const Source R8(double v, Pass p = Pass::Value) { return {VT_R8, 0, v, nullptr, p}; }
const Source Str(const char* t, Pass p = Pass::Value) { return {VT_BSTR, 0, 0, t, p}; }
const Source Bool(bool b) { return {VT_BOOL, b ? 1 : 0, 0, nullptr, Pass::Value}; }
const Source Empty() { return {VT_EMPTY, 0, 0, nullptr, Pass::Value}; }
const Source Null() { return {VT_NULL, 0, 0, nullptr, Pass::Value}; }

// Integer targets round halves to the even neighbour, so 2.5 gives 2 but 3.5 gives 4, for numbers
// and numeric text alike. Hexadecimal text supplies bits rather than a magnitude: &HFFFF fills a
// 16-bit integer and reads as -1, while &H1F is simply 31. Range limits are tested on both sides,
// as with 255 and 256 for VT_UI1.
const ChangeCase kChangeCases[] = {
    // To VT_I4: what script engines send for a long.
    {"I2 to I4", I2(-7), VT_I4, S_OK, -7, 0, nullptr},
    {"I4 to I4", I4(123456), VT_I4, S_OK, 123456, 0, nullptr},
    {"R8 2.5 rounds to even", R8(2.5), VT_I4, S_OK, 2, 0, nullptr},
    {"R8 3.5 rounds to even", R8(3.5), VT_I4, S_OK, 4, 0, nullptr},
    {"R8 -2.5 rounds to even", R8(-2.5), VT_I4, S_OK, -2, 0, nullptr},
    {"R8 2.6 rounds up", R8(2.6), VT_I4, S_OK, 3, 0, nullptr},
    {"R8 lowest long", R8(-2147483648.0), VT_I4, S_OK, -2147483647LL - 1, 0, nullptr},
    {"R8 too big", R8(3e9), VT_I4, DISP_E_OVERFLOW, 0, 0, nullptr},
    {"R8 too small", R8(-3e9), VT_I4, DISP_E_OVERFLOW, 0, 0, nullptr},
    {"BSTR number", Str("42"), VT_I4, S_OK, 42, 0, nullptr},
    {"BSTR with spaces and sign", Str(" -17 "), VT_I4, S_OK, -17, 0, nullptr},
    {"BSTR fraction rounds to even", Str("2.5"), VT_I4, S_OK, 2, 0, nullptr},
    {"BSTR exponent", Str("1e3"), VT_I4, S_OK, 1000, 0, nullptr},
    {"BSTR too big", Str("99999999999"), VT_I4, DISP_E_OVERFLOW, 0, 0, nullptr},
    {"BSTR not a number", Str("abc"), VT_I4, DISP_E_TYPEMISMATCH, 0, 0, nullptr},
    {"BSTR trailing junk", Str("12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0, 0, nullptr},
    {"BSTR empty", Str(""), VT_I4, DISP_E_TYPEMISMATCH, 0, 0, nullptr},
    {"BSTR hexadecimal", Str("&H1F"), VT_I4, S_OK, 31, 0, nullptr},
    {"BSTR hexadecimal fills the bits", Str("&HFFFF"), VT_I2, S_OK, -1, 0, nullptr},
    {"BSTR in parentheses is negative", Str("(5)"), VT_I4, S_OK, -5, 0, nullptr},
    {"BOOL true", Bool(true), VT_I4, S_OK, -1, 0, nullptr},
    {"BOOL false", Bool(false), VT_I4, S_OK, 0, 0, nullptr},
    {"EMPTY", Empty(), VT_I4, S_OK, 0, 0, nullptr},
    {"NULL", Null(), VT_I4, DISP_E_TYPEMISMATCH, 0, 0, nullptr},
    {"I4 by reference", I4(9, Pass::ByRef), VT_I4, S_OK, 9, 0, nullptr},
    {"BSTR by reference", Str("12", Pass::ByRef), VT_I4, S_OK, 12, 0, nullptr},
    {"R8 in a VARIANT by reference", R8(7.0, Pass::ByVariantRef), VT_I4, S_OK, 7, 0, nullptr},
    {"BSTR in a VARIANT by reference", Str("x", Pass::ByVariantRef), VT_I4, DISP_E_TYPEMISMATCH, 0, 0, nullptr},
    // To VT_BSTR.
    {"I4 to text", I4(-42), VT_BSTR, S_OK, 0, 0, "-42"},
    {"I2 to text", I2(7), VT_BSTR, S_OK, 0, 0, "7"},
    {"R8 fraction to text", R8(2.5), VT_BSTR, S_OK, 0, 0, "2.5"},
    {"R8 tenth to text", R8(0.1), VT_BSTR, S_OK, 0, 0, "0.1"},
    {"R8 large to text", R8(1e20), VT_BSTR, S_OK, 0, 0, "1E+20"},
    {"BOOL true to text", Bool(true), VT_BSTR, S_OK, 0, 0, "-1"},
    {"BOOL false to text", Bool(false), VT_BSTR, S_OK, 0, 0, "0"},
    {"EMPTY to text", Empty(), VT_BSTR, S_OK, 0, 0, ""},
    {"NULL to text", Null(), VT_BSTR, DISP_E_TYPEMISMATCH, 0, 0, nullptr},
    {"I4 by reference to text", I4(9, Pass::ByRef), VT_BSTR, S_OK, 0, 0, "9"},
    {"BSTR in a VARIANT by reference to text", Str("lock", Pass::ByVariantRef), VT_BSTR, S_OK, 0, 0, "lock"},
    // Narrower integers.
    {"I4 too big for I2", I4(70000), VT_I2, DISP_E_OVERFLOW, 0, 0, nullptr},
    {"I4 lowest I2", I4(-32768), VT_I2, S_OK, -32768, 0, nullptr},
    {"I4 fits UI1", I4(255), VT_UI1, S_OK, 255, 0, nullptr},
    {"I4 too big for UI1", I4(256), VT_UI1, DISP_E_OVERFLOW, 0, 0, nullptr},
    {"I4 negative for UI1", I4(-1), VT_UI1, DISP_E_OVERFLOW, 0, 0, nullptr},
    // To VT_BOOL.
    {"I4 nonzero is true", I4(5), VT_BOOL, S_OK, VARIANT_TRUE, 0, nullptr},
    {"R8 zero is false", R8(0.0), VT_BOOL, S_OK, VARIANT_FALSE, 0, nullptr},
    {"BSTR True", Str("True"), VT_BOOL, S_OK, VARIANT_TRUE, 0, nullptr},
    {"BSTR false", Str("false"), VT_BOOL, S_OK, VARIANT_FALSE, 0, nullptr},
    {"BSTR zero", Str("0"), VT_BOOL, S_OK, VARIANT_FALSE, 0, nullptr},
    {"BSTR neither", Str("maybe"), VT_BOOL, DISP_E_TYPEMISMATCH, 0, 0, nullptr},
    // To VT_R8.
    {"BSTR to R8", Str("2.25"), VT_R8, S_OK, 0, 2.25, nullptr},
    {"I4 to R8", I4(-3), VT_R8, S_OK, 0, -3.0, nullptr},
    {"BSTR beyond double", Str("1e400"), VT_R8, DISP_E_OVERFLOW, 0, 0, nullptr},
};

TEST(VariantChangeType, ConvertsAsOleAutomation) {
  for (const ChangeCase& c : kChangeCases) {
    SCOPED_TRACE(c.name);
    BuiltSource src(c.src);
    // A fresh destination for each row, so no result or type carries over from the row before.
    Var dst;
    // The call takes no locale; on Windows it uses the user's default, which decides the decimal
    // separator in rows such as "2.5".
    HRESULT hr = VariantChangeType(&dst.v, src.arg, 0, c.target);
    // A mismatch ends the whole test, so later rows do not run; the trace names the row that
    // stopped it.
    ASSERT_EQ(hr, c.hr);
    if (FAILED(hr)) {
      // The destination began empty, so VT_EMPTY here means that the failed conversion left no
      // partial result.
      EXPECT_EQ(dst.v.vt, VT_EMPTY);
      continue;
    }
    ASSERT_EQ(dst.v.vt, c.target);
    switch (c.target) {
      case VT_I4: EXPECT_EQ(dst.v.lVal, c.integer); break;
      case VT_I2: EXPECT_EQ(dst.v.iVal, c.integer); break;
      case VT_UI1: EXPECT_EQ(dst.v.bVal, c.integer); break;
      // Compared as a number, so a conversion that yields 1 for true fails against VARIANT_TRUE,
      // which is -1.
      case VT_BOOL: EXPECT_EQ(dst.v.boolVal, c.integer); break;
      case VT_R8: EXPECT_DOUBLE_EQ(dst.v.dblVal, c.real); break;
      case VT_BSTR:
        // Even the empty text made from VT_EMPTY must be a real BSTR of length zero, and Narrow
        // reads it next.
        ASSERT_NE(dst.v.bstrVal, nullptr);
        EXPECT_EQ(Narrow(dst.v.bstrVal), c.text);
        break;
      // A row with a new target type fails until a check for it is added here, instead of passing
      // unchecked.
      default: FAIL() << "no check for target " << c.target;
    }
  }
}

TEST(VariantChangeType, FailureLeavesDestinationAsItWas) {
  Var src, dst;
  src.v.vt = VT_BSTR;
  src.v.bstrVal = comtest::MakeBstr("abc");
  dst.v.vt = VT_BSTR;
  dst.v.bstrVal = comtest::MakeBstr("keep");
  // Kept to show that the old string is still in place, not freed and replaced by an equal one.
  BSTR before = dst.v.bstrVal;
  EXPECT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(dst.v.vt, VT_BSTR);
  EXPECT_EQ(dst.v.bstrVal, before);
  EXPECT_EQ(Narrow(dst.v.bstrVal), "keep");
}

TEST(VariantChangeType, ConvertsInPlace) {
  // Text to number in place frees the text (a leak shows under ASan) ...
  Var v;
  v.v.vt = VT_BSTR;
  v.v.bstrVal = comtest::MakeBstr("42");
  // With source and destination the same, the number must be worked out before the string is
  // released, and the string must be released before its pointer is overwritten.
  ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_I4), S_OK);
  ASSERT_EQ(v.v.vt, VT_I4);
  EXPECT_EQ(v.v.lVal, 42);
  // ... and number to text in place makes a new string.
  ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_BSTR), S_OK);
  ASSERT_EQ(v.v.vt, VT_BSTR);
  EXPECT_EQ(Narrow(v.v.bstrVal), "42");
}

TEST(VariantChangeType, ObjectConvertsThroughItsDefaultMember) {
  CountingDispatch disp(42);
  {
    Var src, dst;
    // The object lives on the stack and is merely counted. This reference is given back when src
    // goes out of scope, which the Outstanding check after the block confirms.
    disp.AddRef();  // the reference src owns
    src.v.vt = VT_DISPATCH;
    src.v.pdispVal = &disp;
    ASSERT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_I4), S_OK);
    ASSERT_EQ(dst.v.vt, VT_I4);
    EXPECT_EQ(dst.v.lVal, 42);
    // The value was fetched through the object exactly once. The count must still be 1 after the
    // refused conversion, which shows that the flag kept the object from being asked.
    EXPECT_EQ(disp.valueCalls.load(), 1);
    // Told not to use the default member, the object does not convert.
    EXPECT_EQ(VariantChangeType(&dst.v, &src.v, VARIANT_NOVALUEPROP, VT_BSTR), DISP_E_TYPEMISMATCH);
    // The refused conversion leaves the earlier VT_I4 result in dst.
    EXPECT_EQ(dst.v.vt, VT_I4);
    EXPECT_EQ(disp.valueCalls.load(), 1);
  }
  EXPECT_EQ(disp.Outstanding(), 0);

  CountingDispatch noValue(0, false);
  {
    Var src, dst;
    noValue.AddRef();
    src.v.vt = VT_DISPATCH;
    src.v.pdispVal = &noValue;
    // Any failure code is accepted here; what matters is that dst stays empty and the reference is
    // still given back.
    EXPECT_TRUE(FAILED(VariantChangeType(&dst.v, &src.v, 0, VT_I4)));
    EXPECT_EQ(dst.v.vt, VT_EMPTY);
  }
  EXPECT_EQ(noValue.Outstanding(), 0);
}

TEST(VariantChangeType, RefusesTypesThatAreNotVariantTypes) {
  Var src, dst;
  src.v.vt = VT_I4;
  src.v.lVal = 1;
  // An invalid type is refused both as the target, here, and as the source, below, with the same
  // code.
  EXPECT_EQ(VariantChangeType(&dst.v, &src.v, 0, 15), DISP_E_BADVARTYPE);
  src.v.vt = 15;
  EXPECT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_I4), DISP_E_BADVARTYPE);
  // Puts a known type back before src is destroyed, since VariantClear refuses type 15.
  src.v.vt = VT_EMPTY;
}

TEST(VariantOwnership, ClearReleasesWhatTheVariantOwns) {
  CountingDispatch disp;
  // A plain VARIANT instead of Var, so the calls to VariantClear in the test are the ones being
  // measured.
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // The variant takes over one reference, so the count goes from 0 to 1 here and back to 0 through
  // the single Release in VariantClear.
  disp.AddRef();
  v.vt = VT_DISPATCH;
  v.pdispVal = &disp;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(disp.Outstanding(), 0);
  EXPECT_EQ(disp.releases.load(), 1);

  // A BSTR is freed (ASan reports it otherwise).
  v.vt = VT_BSTR;
  // The variant can be filled again without VariantInit because VariantClear left it as VT_EMPTY.
  v.bstrVal = comtest::MakeBstr("freed by VariantClear");
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(VariantOwnership, ClearOfByReferenceFreesNothing) {
  CountingDispatch disp;
  // A by-reference interface variant holds the address of an interface pointer, not the pointer
  // itself, so a variable is needed to point at.
  IDispatch* pdisp = &disp;
  BSTR text = comtest::MakeBstr("caller's");
  struct Case {
    const char* name;
    VARTYPE vt;
    void* ref;
  } cases[] = {{"BSTR by reference", VARTYPE(VT_BSTR | VT_BYREF), &text},
                  {"IDispatch by reference", VARTYPE(VT_DISPATCH | VT_BYREF), &pdisp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    v.byref = c.ref;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
  }
  // No reference was added for the variants, so even one Release would be a reference taken from
  // someone else.
  EXPECT_EQ(disp.releases.load(), 0);
  EXPECT_EQ(Narrow(text), "caller's");  // still alive: a use after free shows under ASan
  SysFreeString(text);
}

TEST(VariantOwnership, CopyDuplicatesStringsAndReferencesInterfaces) {
  CountingDispatch disp;
  {
    Var a, b;
    disp.AddRef();
    a.v.vt = VT_DISPATCH;
    a.v.pdispVal = &disp;
    // Copying adds a reference to the same object: a holds the first, b the second and c, below,
    // the third. All three are gone after the block.
    ASSERT_EQ(VariantCopy(&b.v, &a.v), S_OK);
    EXPECT_EQ(b.v.vt, VT_DISPATCH);
    EXPECT_EQ(b.v.pdispVal, &disp);
    EXPECT_EQ(disp.Outstanding(), 2);

    // Copying over a variant that owns something frees that first.
    Var c;
    c.v.vt = VT_BSTR;
    c.v.bstrVal = comtest::MakeBstr("overwritten");
    ASSERT_EQ(VariantCopy(&c.v, &a.v), S_OK);
    EXPECT_EQ(disp.Outstanding(), 3);
  }
  EXPECT_EQ(disp.Outstanding(), 0);

  Var s, t;
  s.v.vt = VT_BSTR;
  s.v.bstrVal = comtest::MakeBstr("copied");
  ASSERT_EQ(VariantCopy(&t.v, &s.v), S_OK);
  ASSERT_EQ(t.v.vt, VT_BSTR);
  // The two variants each free their own string, so they must not share a pointer.
  EXPECT_NE(t.v.bstrVal, s.v.bstrVal);
  EXPECT_EQ(Narrow(t.v.bstrVal), "copied");
}

TEST(VariantOwnership, CopyOfByReferenceSharesButCopyIndDuplicates) {
  // The test owns this string throughout. The variant ref merely points at the variable text, so
  // it is not cleared, and the string is freed at the end.
  BSTR text = comtest::MakeBstr("pointed at");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &text;

  Var shallow;
  // VariantCopy copies the pointer and keeps VT_BYREF, so shallow still refers to the caller's
  // variable.
  ASSERT_EQ(VariantCopy(&shallow.v, &ref), S_OK);
  EXPECT_EQ(shallow.v.vt, VT_BSTR | VT_BYREF);
  EXPECT_EQ(shallow.v.pbstrVal, &text);

  Var deep;
  // VariantCopyInd follows the reference: the result has lost VT_BYREF and owns a new string.
  ASSERT_EQ(VariantCopyInd(&deep.v, &ref), S_OK);
  ASSERT_EQ(deep.v.vt, VT_BSTR);
  EXPECT_NE(deep.v.bstrVal, text);
  EXPECT_EQ(Narrow(deep.v.bstrVal), "pointed at");

  // Through a VARIANT by reference, an interface gets a reference of its own.
  CountingDispatch disp;
  {
    Var inner;
    disp.AddRef();
    inner.v.vt = VT_DISPATCH;
    inner.v.pdispVal = &disp;
    VARIANT vref;
    VariantInit(&vref);
    vref.vt = VT_VARIANT | VT_BYREF;
    vref.pvarVal = &inner.v;
    Var copy;
    // The copy takes the inner type, VT_DISPATCH, and not the wrapper's. The count of 2 is one
    // reference for inner and one for copy; vref holds none.
    ASSERT_EQ(VariantCopyInd(&copy.v, &vref), S_OK);
    EXPECT_EQ(copy.v.vt, VT_DISPATCH);
    EXPECT_EQ(disp.Outstanding(), 2);
  }
  EXPECT_EQ(disp.Outstanding(), 0);
  SysFreeString(text);
}

TEST(VariantOwnership, ClearRefusesAnUnknownType) {
  VARIANT v;
  VariantInit(&v);
  // The variant owns nothing, so the refused clear leaves nothing behind to free.
  v.vt = 15;
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
}

TEST(DispGetParam, ReadsPositionalArgumentsStoredLastFirst) {
  // A call f(5, "7", "x"): rgvarg holds the arguments in reverse order.
  VARIANT args[3];
  for (VARIANT& a : args) VariantInit(&a);
  // Position p is found at rgvarg[cArgs - 1 - p], so with three arguments position 0 is args[2]
  // and position 2 is args[0].
  args[2].vt = VT_I4;
  args[2].lVal = 5;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = comtest::MakeBstr("7");
  args[0].vt = VT_BSTR;
  args[0].bstrVal = comtest::MakeBstr("x");
  // The members are the argument array, the named argument ids, the argument count and the named
  // count; here all three are positional.
  DISPPARAMS params = {args, nullptr, 3, 0};

  Var first, second, third;
  // 99 is outside the indexes 0 to 2, so the 0 read later must have been written by a call.
  UINT argErr = 99;
  ASSERT_EQ(DispGetParam(&params, 0, VT_I4, &first.v, &argErr), S_OK);
  EXPECT_EQ(first.v.lVal, 5);
  // The text "7" is converted into second; args[1] remains a BSTR and still has to be cleared.
  ASSERT_EQ(DispGetParam(&params, 1, VT_I4, &second.v, &argErr), S_OK);
  EXPECT_EQ(second.v.lVal, 7);
  // "x" is no number. The error index is 3 - 1 - 2 = 0, the place in the array and not the
  // position 2 that was asked for.
  EXPECT_EQ(DispGetParam(&params, 2, VT_I4, &third.v, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);  // the index in rgvarg
  // Positions run from 0 to 2, so 3 is reported as a missing parameter, not as a failed
  // conversion.
  EXPECT_EQ(DispGetParam(&params, 3, VT_I4, &third.v, &argErr), DISP_E_PARAMNOTFOUND);
  // These are plain VARIANTs without a destructor, so the two strings are freed here.
  for (VARIANT& a : args) VariantClear(&a);
}

}  // namespace
