// A seeded fuzzer of the service object's IDispatch, driven as a hostile
// control object would drive it through COM: random DISPIDs (valid and
// not), random argument counts, named arguments and flags, and arguments of
// every VARIANT type, by value and by reference, including references to
// nothing, nested references, DECIMALs that are no numbers and doubles that
// no LONG holds. Every call must come back with an HRESULT that Invoke is
// documented to return; a refused call must change no property (read back
// through GetPropertyNumber and GetPropertyString before and after it), none
// of the caller's arguments, and must leave no result.
//
// KEYLOCK_FUZZ_SEED picks the seed (default: a fixed one, so that the test
// command makes the same calls on every run and a failure there is one that
// repeats; scripts/fuzz.sh gives each of its runs a new seed) and
// KEYLOCK_FUZZ_CALLS the number of calls (default 20000); a failure names
// the seed and the call. KEYLOCK_FUZZ_TRACE=1 writes each call to stderr
// before it is made, for a run that crashes. scripts/fuzz.sh runs it longer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "com_client.h"

using namespace comtest;

namespace {

constexpr LONG kIdxDeviceEnabled = 3;

// Every property the two getters serve, and a few they do not.
const LONG kNumberIndices[] = {1, 2, 3, 4, 6, 7, 8, 9, 11, 13, 14, 501, 4001, 4002, 0, -1};
constexpr size_t kDeviceEnabledSlot = 2;  // kNumberIndices[2] is DeviceEnabled
const LONG kStringIndices[] = {1000001, 1000002, 1000003, 1000004, 0};

// The parameters of DISPIDs 1 to 14, as a client with the type information
// knows them: 'I' LONG, 'S' text, 'D' IDispatch, 'B' BOOL, 'P' LONG by
// reference, 'R' BSTR by reference.
const char* const kParams[] = {"",    "I",  "II", "I",   "IS", "SSD", "", "I",
                               "",    "I",  "IPR", "B",  "II", "III", ""};

// What Invoke is documented to answer.
bool StandardInvokeResult(HRESULT hr) {
  switch (hr) {
    case S_OK:
    case DISP_E_BADPARAMCOUNT:
    case DISP_E_BADVARTYPE:
    case DISP_E_EXCEPTION:
    case DISP_E_MEMBERNOTFOUND:
    case DISP_E_NONAMEDARGS:
    case DISP_E_OVERFLOW:
    case DISP_E_PARAMNOTFOUND:
    case DISP_E_TYPEMISMATCH:
    case DISP_E_UNKNOWNINTERFACE:
    case DISP_E_UNKNOWNLCID:
    case DISP_E_PARAMNOTOPTIONAL:
    case E_INVALIDARG:
    case E_OUTOFMEMORY:
      return true;
    default:
      return false;
  }
}

// Every property value, as the getters answer them.
struct Snapshot {
  std::vector<LONG> numbers;
  std::vector<std::string> strings;
  bool operator==(const Snapshot& o) const { return numbers == o.numbers && strings == o.strings; }
  std::string Text() const {
    std::ostringstream s;
    for (size_t i = 0; i < numbers.size(); ++i) s << kNumberIndices[i] << "=" << numbers[i] << " ";
    for (size_t i = 0; i < strings.size(); ++i) s << kStringIndices[i] << "='" << strings[i] << "' ";
    return s.str();
  }
};

Snapshot Take(IDispatch* pDisp) {
  Snapshot s;
  for (LONG index : kNumberIndices) s.numbers.push_back(LongOf(InvokeId(pDisp, 1, {I4(index)})));
  for (LONG index : kStringIndices) {
    CallResult r = InvokeId(pDisp, 3, {I4(index)});
    s.strings.push_back(SUCCEEDED(r.hr) && r.value.vt == VT_BSTR ? Narrow(r.value.bstrVal) : "<no string>");
  }
  return s;
}

// What one call's arguments point at, kept until the call is over: a slot
// holds any value a reference may point at (a VARIANT's bytes are enough
// for every scalar, a DECIMAL and a VARIANT), and the BSTRs made for it.
struct Arena {
  std::deque<VARIANT> slots;
  std::vector<BSTR> strings;
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (BSTR b : strings) SysFreeString(b);
  }
  void* Slot() {
    slots.emplace_back();
    std::memset(&slots.back(), 0, sizeof(VARIANT));
    return &slots.back();
  }
  BSTR String(const OleString& text) {
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    strings.push_back(b);
    return b;
  }
  std::string Bytes() const {
    std::string out;
    for (const VARIANT& v : slots) out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
  }
};

class Fuzzer {
 public:
  Fuzzer(uint64_t seed, IDispatch* good, IDispatch* bad) : m_Random(seed), m_pGood(good), m_pBad(bad) {}

  uint64_t Next() { return m_Random(); }
  // 0 .. n-1; the raw generator's output, so a seed gives the same calls on
  // every target.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

  DISPID PickDispId() {
    const uint32_t r = Below(100);
    if (r < 80) return static_cast<DISPID>(1 + Below(14));
    static const DISPID kOdd[] = {0, -1, -3, -4, -5, 15, 16, 100, 0x10001, 0x7FFFFFFF, static_cast<DISPID>(0x80000000)};
    if (r < 92) return kOdd[Below(sizeof kOdd / sizeof kOdd[0])];
    return static_cast<DISPID>(static_cast<uint32_t>(Next()));
  }

  WORD PickFlags() {
    if (Below(100) < 85) return DISPATCH_METHOD;
    static const WORD kFlags[] = {0, DISPATCH_PROPERTYGET, DISPATCH_METHOD | DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT,
                                  DISPATCH_PROPERTYPUTREF, DISPATCH_METHOD | DISPATCH_PROPERTYPUT};
    if (OneIn(4)) return static_cast<WORD>(Next());
    return kFlags[Below(sizeof kFlags / sizeof kFlags[0])];
  }

  // One argument for a parameter of kind `want` ('?' when the DISPID has
  // none there): mostly a value of that kind, else anything at all.
  void Argument(char want, VARIANT* v, Arena* arena) {
    VariantInit(v);
    if (want != '?' && Below(100) < 45) {
      Sane(want, v, arena);
    } else {
      Any(v, arena, 0);
    }
  }

 private:
  double Double() {
    static const double kSpecial[] = {std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      2147483647.5,
                                      2147483647.49,
                                      -2147483648.5,
                                      -2147483648.51,
                                      1e300,
                                      -0.0,
                                      2.5,
                                      5e-324,
                                      std::numeric_limits<double>::max()};
    if (OneIn(2)) return kSpecial[Below(sizeof kSpecial / sizeof kSpecial[0])];
    return (static_cast<double>(Below(2000001)) - 1000000.0) / (1.0 + Below(100));
  }

  LONG Long() {
    static const LONG kSpecial[] = {0, 1, 2, 3, 4, -1, -2, 2147483647, -2147483647 - 1, 1000001, 4001, 0x4201};
    if (OneIn(2)) return kSpecial[Below(sizeof kSpecial / sizeof kSpecial[0])];
    if (OneIn(2)) return static_cast<LONG>(Below(20)) - 5;
    return static_cast<LONG>(static_cast<uint32_t>(Next()));
  }

  OleString Text() {
    static const char* const kTexts[] = {"", "12", "-7", "1e400", "nan", "inf", "0x10", "Keylock", "  3  ", "two",
                                         "4294967296", "2147483648"};
    const uint32_t r = Below(10);
    if (r < 6) return Wide(kTexts[Below(sizeof kTexts / sizeof kTexts[0])]);
    OleString s;
    const uint32_t n = r < 9 ? Below(40) : 1000 + Below(3000);
    // Any 16-bit unit: embedded NULs, lone surrogates, non-ASCII.
    for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<OLECHAR>(OneIn(3) ? Next() : 'a' + Below(26)));
    return s;
  }

  IDispatch* Object() {
    const uint32_t r = Below(3);
    return r == 0 ? nullptr : r == 1 ? m_pGood : m_pBad;
  }

  void Sane(char want, VARIANT* v, Arena* arena) {
    switch (want) {
      case 'I':
        V_VT(v) = VT_I4;
        V_I4(v) = Long();
        break;
      case 'S':
        V_VT(v) = VT_BSTR;
        V_BSTR(v) = arena->String(Text());
        break;
      case 'D':
        V_VT(v) = VT_DISPATCH;
        V_DISPATCH(v) = Object();
        break;
      case 'B':
        V_VT(v) = VT_BOOL;
        V_BOOL(v) = OneIn(2) ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      case 'P': {
        auto* p = static_cast<LONG*>(arena->Slot());
        *p = Long();
        V_VT(v) = VT_I4 | VT_BYREF;
        V_I4REF(v) = p;
        break;
      }
      case 'R': {
        auto* p = static_cast<BSTR*>(arena->Slot());
        *p = arena->String(Text());
        V_VT(v) = VT_BSTR | VT_BYREF;
        V_BSTRREF(v) = p;
        break;
      }
      default:
        break;
    }
  }

  // A value of any type by value (the types a VARIANT holds), by reference,
  // through VT_VARIANT|VT_BYREF (up to three levels), or of no valid type.
  void Any(VARIANT* v, Arena* arena, int depth) {
    const uint32_t kind = Below(32);
    if (kind < 24) {
      Scalar(kind, v, arena);
      return;
    }
    if (kind < 28) {
      // A reference to a scalar; now and then to nothing.
      VARIANT t;
      VariantInit(&t);
      Scalar(2 + Below(22), &t, arena);
      void* slot = arena->Slot();
      if (V_VT(&t) == VT_DECIMAL) {
        std::memcpy(slot, &V_DECIMAL(&t), sizeof(DECIMAL));
      } else {
        std::memcpy(slot, &V_I8(&t), sizeof(LONGLONG));
      }
      V_VT(v) = static_cast<VARTYPE>(V_VT(&t) | VT_BYREF);
      V_BYREF(v) = OneIn(8) ? nullptr : slot;
      return;
    }
    if (kind < 30) {
      V_VT(v) = VT_VARIANT | VT_BYREF;
      if (OneIn(8)) {
        V_VARIANTREF(v) = nullptr;
        return;
      }
      auto* inner = static_cast<VARIANT*>(arena->Slot());
      if (depth < 3) {
        Any(inner, arena, depth + 1);
      } else {
        Scalar(Below(24), inner, arena);
      }
      V_VARIANTREF(v) = inner;
      return;
    }
    // No valid type. Every pointer in the payload is NULL.
    static const VARTYPE kBroken[] = {VT_VARIANT, VT_EMPTY | VT_BYREF, VT_NULL | VT_BYREF, VT_ARRAY | VT_I4,
                                      VT_ARRAY | VT_VARIANT | VT_BYREF, VT_RECORD, VT_RECORD | VT_BYREF,
                                      0x0F, 0x7FFF, 0xFFFF, VT_VECTOR | VT_I4, 0x2000 | 0x4000 | 0x1000};
    V_VT(v) = OneIn(3) ? static_cast<VARTYPE>(Next()) : kBroken[Below(sizeof kBroken / sizeof kBroken[0])];
    V_BYREF(v) = nullptr;
  }

  void Scalar(uint32_t kind, VARIANT* v, Arena* arena) {
    switch (kind) {
      case 0: V_VT(v) = VT_EMPTY; break;
      case 1: V_VT(v) = VT_NULL; break;
      case 2: V_VT(v) = VT_I2; V_I2(v) = static_cast<SHORT>(Next()); break;
      case 3: case 4: V_VT(v) = VT_I4; V_I4(v) = Long(); break;
      case 5: case 6: V_VT(v) = VT_R8; V_R8(v) = Double(); break;
      case 7: V_VT(v) = VT_R4; V_R4(v) = static_cast<float>(Double()); break;
      case 8: V_VT(v) = VT_CY; V_CY(v).int64 = OneIn(2) ? static_cast<LONGLONG>(Next()) : static_cast<LONGLONG>(Long()) * 10000; break;
      case 9: V_VT(v) = VT_DATE; V_DATE(v) = Double(); break;
      case 10: case 11: V_VT(v) = VT_BSTR; V_BSTR(v) = OneIn(6) ? nullptr : arena->String(Text()); break;
      case 12: V_VT(v) = VT_DISPATCH; V_DISPATCH(v) = Object(); break;
      case 13: V_VT(v) = VT_ERROR; V_ERROR(v) = static_cast<SCODE>(Next()); break;
      case 14: V_VT(v) = VT_BOOL; V_BOOL(v) = static_cast<VARIANT_BOOL>(OneIn(2) ? (OneIn(2) ? VARIANT_TRUE : VARIANT_FALSE) : Next()); break;
      case 15: {
        DECIMAL d;
        std::memset(&d, 0, sizeof d);
        d.scale = static_cast<BYTE>(OneIn(2) ? Below(29) : Below(256));
        d.sign = static_cast<BYTE>(OneIn(2) ? (OneIn(2) ? 0 : 0x80) : Next());
        d.Hi32 = OneIn(2) ? 0 : static_cast<ULONG>(Next());
        d.Lo64 = OneIn(2) ? Below(100000) : Next();
        V_DECIMAL(v) = d;
        V_VT(v) = VT_DECIMAL;  // after the DECIMAL, which overlays the type field
        break;
      }
      case 16: V_VT(v) = VT_UNKNOWN; V_UNKNOWN(v) = OneIn(2) ? nullptr : m_pGood; break;
      case 17: V_VT(v) = VT_I1; V_I1(v) = static_cast<CHAR>(Next()); break;
      case 18: V_VT(v) = VT_UI1; V_UI1(v) = static_cast<BYTE>(Next()); break;
      case 19: V_VT(v) = VT_UI2; V_UI2(v) = static_cast<USHORT>(Next()); break;
      case 20: V_VT(v) = VT_UI4; V_UI4(v) = OneIn(2) ? 0xFFFFFFFFu : static_cast<ULONG>(Next() % 100); break;
      case 21: V_VT(v) = VT_I8; V_I8(v) = OneIn(2) ? static_cast<LONGLONG>(Next()) : Long(); break;
      case 22: V_VT(v) = VT_UI8; V_UI8(v) = OneIn(2) ? Next() : Next() % 100; break;
      case 23: V_VT(v) = OneIn(2) ? VT_INT : VT_UINT; V_INT(v) = static_cast<INT>(Next()); break;
      default: V_VT(v) = VT_EMPTY; break;
    }
  }

  std::mt19937_64 m_Random;
  IDispatch* m_pGood;
  IDispatch* m_pBad;
};

std::string Describe(DISPID id, WORD flags, const DISPPARAMS* dp) {
  std::ostringstream s;
  s << "DISPID " << id << ", flags 0x" << std::hex << flags << std::dec;
  if (dp == nullptr) return s.str() + ", no DISPPARAMS";
  s << ", " << dp->cArgs << " args (" << dp->cNamedArgs << " named):";
  for (UINT i = 0; dp->rgvarg != nullptr && i < dp->cArgs; ++i) {
    const VARIANT& v = dp->rgvarg[dp->cArgs - 1 - i];
    s << " vt 0x" << std::hex << V_VT(&v) << std::dec;
    if (V_VT(&v) == VT_R8) s << " (" << V_R8(&v) << ")";
    if (V_VT(&v) == VT_I4) s << " (" << V_I4(&v) << ")";
  }
  return s.str();
}

uint64_t SettingOr(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

class DispatchFuzz : public RegisteredModule {};

TEST_F(DispatchFuzz, RandomCallsGetStandardAnswersAndRefusedOnesChangeNothing) {
  ASSERT_TRUE(s_pModule->Loaded()) << "cannot load " << s_pModule->Path();
  const uint64_t seed = SettingOr("KEYLOCK_FUZZ_SEED", 0x4B594C534F2D3031ull);
  const uint64_t calls = SettingOr("KEYLOCK_FUZZ_CALLS", 20000);
  const bool trace = SettingOr("KEYLOCK_FUZZ_TRACE", 0) != 0;
  const std::string repeat = "seed " + std::to_string(seed) + " (KEYLOCK_FUZZ_SEED=" + std::to_string(seed) +
                             " KEYLOCK_FUZZ_CALLS=" + std::to_string(calls) + " repeats this run)";
  RecordProperty("fuzz_seed", std::to_string(seed));

  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(Wide("ZOROPOS.RIZEZ232.SO").c_str(), &clsid), S_OK);
  IDispatch* pDisp = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&pDisp)),
            S_OK);
  // A control object the service object binds to, and one it cannot bind.
  TestCO good(true, true), bad(false, false);
  Fuzzer fuzz(seed, &good, &bad);

  Snapshot before = Take(pDisp);
  uint64_t refused = 0;
  for (uint64_t n = 0; n < calls; ++n) {
    const DISPID id = fuzz.PickDispId();
    const WORD flags = fuzz.PickFlags();
    const char* params = id >= 1 && id <= 14 ? kParams[id] : "";
    UINT cArgs = static_cast<UINT>(std::strlen(params));
    if (fuzz.OneIn(5)) cArgs = fuzz.Below(5);
    Arena arena;
    std::vector<VARIANT> args(cArgs);
    // rgvarg holds the last parameter first.
    for (UINT i = 0; i < cArgs; ++i)
      fuzz.Argument(i < std::strlen(params) ? params[i] : '?', &args[cArgs - 1 - i], &arena);
    DISPID named[1] = {fuzz.OneIn(2) ? DISPID_PROPERTYPUT : 0};
    DISPPARAMS dp = {cArgs ? args.data() : nullptr, nullptr, cArgs, 0};
    if (fuzz.OneIn(40)) {
      dp.cNamedArgs = 1;
      dp.rgdispidNamedArgs = named;
    }
    if (cArgs > 0 && fuzz.OneIn(100)) dp.rgvarg = nullptr;
    DISPPARAMS* pdp = fuzz.OneIn(100) ? nullptr : &dp;
    const IID& riid = fuzz.OneIn(50) ? IID_IDispatch : IID_NULL;
    VARIANT result;
    VariantInit(&result);
    VARIANT* pResult = fuzz.OneIn(10) ? nullptr : &result;
    EXCEPINFO info;
    std::memset(&info, 0, sizeof info);
    EXCEPINFO* pInfo = fuzz.OneIn(2) ? &info : nullptr;
    constexpr UINT kUntouched = 0xDEADBEEF;
    UINT argErr = kUntouched;
    UINT* pArgErr = fuzz.OneIn(5) ? nullptr : &argErr;

    const std::string what = Describe(id, flags, pdp);
    const std::string argsBefore(reinterpret_cast<const char*>(args.data()), args.size() * sizeof(VARIANT));
    const std::string pointeesBefore = arena.Bytes();

    if (trace) {
      std::fprintf(stderr, "call %llu: %s\n", static_cast<unsigned long long>(n), what.c_str());
      std::fflush(stderr);
    }
    const HRESULT hr = pDisp->Invoke(id, riid, LOCALE_USER_DEFAULT, flags, pdp, pResult, pInfo, pArgErr);

    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    ASSERT_TRUE(StandardInvokeResult(hr)) << "call " << n << ": 0x" << std::hex << static_cast<ULONG>(hr) << std::dec
                                          << " for " << what << "; " << repeat;
    if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) {
      if (pArgErr != nullptr) {
        ASSERT_LT(argErr, cArgs) << "call " << n << ": " << what << "; " << repeat;
      }
    } else {
      ASSERT_EQ(argErr, kUntouched) << "call " << n << ": " << what << "; " << repeat;
    }
    if (FAILED(hr)) {
      ++refused;
      ASSERT_EQ(V_VT(&result), VT_EMPTY) << "call " << n << ": a refused call left a result; " << what << "; " << repeat;
      ASSERT_EQ(argsBefore, std::string(reinterpret_cast<const char*>(args.data()), args.size() * sizeof(VARIANT)))
          << "call " << n << ": a refused call changed its arguments; " << what << "; " << repeat;
      ASSERT_EQ(pointeesBefore, arena.Bytes())
          << "call " << n << ": a refused call changed what its arguments point at; " << what << "; " << repeat;
      const Snapshot after = Take(pDisp);
      ASSERT_TRUE(after == before) << "call " << n << ": a refused call changed a property; " << what
                                   << "\n  before: " << before.Text() << "\n  after:  " << after.Text() << "\n  "
                                   << repeat;
      continue;
    }
    VariantClear(&result);
    before = Take(pDisp);
    // An enabled device would make the next WaitForKeylockChange wait for a
    // turn that never comes: disable it again.
    if (before.numbers[kDeviceEnabledSlot] != 0) {
      ASSERT_EQ(InvokeId(pDisp, 2, {I4(kIdxDeviceEnabled), I4(0)}).hr, S_OK);
      before = Take(pDisp);
    }
  }
  InvokeId(pDisp, 6, {});  // Close
  EXPECT_EQ(pDisp->Release(), 0u);
  EXPECT_EQ(good.AddRefs(), good.Releases()) << "references to the control object were left; " << repeat;
  EXPECT_EQ(bad.AddRefs(), bad.Releases()) << "references to the control object were left; " << repeat;
  // A run long enough to mean anything exercised both sides.
  if (calls >= 1000) {
    EXPECT_GT(refused, calls / 10) << repeat;
    EXPECT_LT(refused, calls - calls / 10) << repeat;
  }
}

}  // namespace
