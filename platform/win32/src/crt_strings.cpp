// The Microsoft run time's case-blind string comparisons.
#include <windows.h>

#include <type_traits>

namespace {

// Compares narrow and wide strings through one template, folding only A to Z, so the result does
// not depend on the locale. The four exported names differ just in character type and limit.
template <class C>
long Folded(C c) {
  // Going through the unsigned type sorts a char of -23 as 233, after ASCII.
  const long u = static_cast<long>(static_cast<std::make_unsigned_t<C>>(c));
  return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u;
}

template <class C>
int CompareFolded(const C* a, const C* b, size_t count) {
  static const C kEmpty[1] = {0};
  // A null pointer compares as an empty string.
  if (a == nullptr) a = kEmpty;
  if (b == nullptr) b = kEmpty;
  for (size_t i = 0; i < count; ++i) {
    const long ca = Folded(a[i]), cb = Folded(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

// The largest size_t, so the terminator ends the comparison.
constexpr size_t kWhole = static_cast<size_t>(-1);

}  // namespace

extern "C" {

int __cdecl _stricmp(const char* string1, const char* string2) { return CompareFolded(string1, string2, kWhole); }
int __cdecl _strnicmp(const char* string1, const char* string2, size_t count) {
  return CompareFolded(string1, string2, count);
}
int __cdecl _wcsicmp(const wchar_t* string1, const wchar_t* string2) {
  return CompareFolded(string1, string2, kWhole);
}
int __cdecl _wcsnicmp(const wchar_t* string1, const wchar_t* string2, size_t count) {
  return CompareFolded(string1, string2, count);
}

}  // extern "C"
