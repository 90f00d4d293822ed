// Helpers for the COM and OLE Automation conformance tests: wide strings
// built from UTF-8 text with MultiByteToWideChar (text beyond ASCII written
// once for both targets, whose WCHARs differ in width), and a small IDispatch
// that counts its references and answers its default member.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <string>

namespace comtest {

using WString = std::basic_string<WCHAR>;

// UTF-8 text to WCHARs (empty for text that does not convert).
inline WString Wide(const std::string& utf8) {
  if (utf8.empty()) return WString();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return WString();
  WString out(static_cast<size_t>(n), WCHAR(0));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

// WCHARs (count units, or up to the NUL with -1) to UTF-8.
inline std::string Narrow(const WCHAR* s, int count) {
  if (s == nullptr || count == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, s, count, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, count, &out[0], n, nullptr, nullptr);
  if (count == -1) out.pop_back();  // the converted terminator
  return out;
}

// The whole BSTR, embedded NULs included.
inline std::string Narrow(BSTR b) {
  if (b == nullptr) return std::string();
  return Narrow(b, static_cast<int>(SysStringLen(b)));
}

inline BSTR MakeBstr(const std::string& utf8) {
  WString w = Wide(utf8);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// Owns one VARIANT for a test and clears it at the end.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
};

// An IDispatch on the stack of a test. It counts AddRef and Release calls
// (from any thread, so atomic) and never deletes itself; its default member
// (DISPID_VALUE, property get) answers 'value' as VT_I4, or fails with
// DISP_E_MEMBERNOTFOUND when 'hasValue' is false.
class CountingDispatch : public IDispatch {
 public:
  explicit CountingDispatch(LONG value = 0, bool hasValue = true) : m_value(value), m_hasValue(hasValue) {}

  std::atomic<long> addRefs{0};
  std::atomic<long> releases{0};
  std::atomic<long> valueCalls{0};
  long Outstanding() const { return addRefs.load() - releases.load(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(1 + ++addRefs - releases); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(1 + addRefs - ++releases); }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo != nullptr) *pctinfo = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID* ids) override {
    if (ids != nullptr) ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (id != DISPID_VALUE || !m_hasValue || (flags & DISPATCH_PROPERTYGET) == 0) return DISP_E_MEMBERNOTFOUND;
    ++valueCalls;
    if (result != nullptr) {
      VariantInit(result);
      result->vt = VT_I4;
      result->lVal = m_value;
    }
    return S_OK;
  }

 private:
  LONG m_value;
  bool m_hasValue;
};

}  // namespace comtest
