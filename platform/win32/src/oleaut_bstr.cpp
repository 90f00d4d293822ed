// BSTR allocation. Layout of one block: 4 bytes of padding (keeps the text
// 8-byte aligned, as on 64-bit Windows), the 32-bit byte count, the text, and
// a NUL character (sizeof(OLECHAR) zero bytes, after enough zero bytes to
// round an odd byte count up to a whole OLECHAR, so the terminator stays a
// whole, aligned character).
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kHeader = 8;  // padding + byte count
constexpr size_t kTail = 2 * sizeof(OLECHAR) - 1;  // rounding and the terminator

BSTR AllocBytes(const void* data, size_t bytes) {
  if (bytes > 0xFFFFFFF0u) return nullptr;  // the count must fit in 32 bits
  unsigned char* block = static_cast<unsigned char*>(std::malloc(kHeader + bytes + kTail));
  if (block == nullptr) return nullptr;
  uint32_t count = static_cast<uint32_t>(bytes);
  std::memset(block, 0, 4);
  std::memcpy(block + 4, &count, sizeof count);
  unsigned char* text = block + kHeader;
  if (data != nullptr) {
    std::memcpy(text, data, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  std::memset(text + bytes, 0, kTail);
  return reinterpret_cast<BSTR>(text);
}

unsigned char* BlockOf(BSTR b) { return reinterpret_cast<unsigned char*>(b) - kHeader; }

size_t Length(const OLECHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace

extern "C" {

BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  return AllocBytes(psz, Length(psz) * sizeof(OLECHAR));
}

BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (ui > 0x7FFFFFF0u) return nullptr;
  return AllocBytes(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR STDAPICALLTYPE SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocBytes(psz, len); }

INT STDAPICALLTYPE SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (pbstr == nullptr) return FALSE;
  // Allocate before freeing: psz may point into the old string.
  BSTR fresh = psz == nullptr ? nullptr : SysAllocString(psz);
  if (psz != nullptr && fresh == nullptr) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

INT STDAPICALLTYPE SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (pbstr == nullptr) return FALSE;
  BSTR fresh = SysAllocStringLen(psz, len);
  if (fresh == nullptr) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

void STDAPICALLTYPE SysFreeString(BSTR bstrString) {
  if (bstrString != nullptr) std::free(BlockOf(bstrString));
}

UINT STDAPICALLTYPE SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  uint32_t count;
  std::memcpy(&count, reinterpret_cast<unsigned char*>(bstr) - sizeof count, sizeof count);
  return count;
}

UINT STDAPICALLTYPE SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

}  // extern "C"
