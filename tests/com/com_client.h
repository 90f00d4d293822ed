// What the COM client tests share beyond tests/support: the module loaded by
// path as regsvr32 loads it, calls by name through IDispatch, and a dump of
// registry subtrees to compare before and after.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <olectl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com/KeylockGuids.h"
#include "keylock_test.h"
#include "test_co.h"

namespace comtest {

using keylock_test::Narrow;
using keylock_test::OleString;
using keylock_test::TestCO;
using keylock_test::Wide;

inline bool FileExists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == NULL) return false;
  std::fclose(f);
  return true;
}

// The module next to this test program, as the keylock tool finds it; else
// in the build's bin folder.
inline std::string ModulePath() {
  char self[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::string folder(self, n);
    const size_t slash = folder.find_last_of("\\/");
    if (slash != std::string::npos) {
      const std::string path = folder.substr(0, slash + 1) + KEYLOCK_MODULE_FILE;
      if (FileExists(path)) return path;
    }
  }
  return std::string(KEYLOCK_BIN_DIR) + "/" + KEYLOCK_MODULE_FILE;
}

typedef HRESULT(STDAPICALLTYPE* PFN_SERVER_ENTRY)(void);
typedef HRESULT(STDAPICALLTYPE* PFN_GET_CLASS_OBJECT)(REFCLSID, REFIID, LPVOID*);

template <class Fn>
Fn EntryPoint(HMODULE hModule, const char* name) {
  FARPROC proc = hModule ? GetProcAddress(hModule, name) : NULL;
  return proc ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc)) : nullptr;
}

// The module loaded by path, with its four entry points; unloaded again when
// this goes away.
class ServerModule {
 public:
  ServerModule() : m_Path(ModulePath()), m_hModule(LoadLibraryA(m_Path.c_str())) {
    Register = EntryPoint<PFN_SERVER_ENTRY>(m_hModule, "DllRegisterServer");
    Unregister = EntryPoint<PFN_SERVER_ENTRY>(m_hModule, "DllUnregisterServer");
    CanUnloadNow = EntryPoint<PFN_SERVER_ENTRY>(m_hModule, "DllCanUnloadNow");
    GetClassObject = EntryPoint<PFN_GET_CLASS_OBJECT>(m_hModule, "DllGetClassObject");
  }
  ~ServerModule() {
    if (m_hModule) FreeLibrary(m_hModule);
  }
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  bool Loaded() const { return m_hModule && Register && Unregister && CanUnloadNow && GetClassObject; }
  const std::string& Path() const { return m_Path; }

  PFN_SERVER_ENTRY Register = nullptr;
  PFN_SERVER_ENTRY Unregister = nullptr;
  PFN_SERVER_ENTRY CanUnloadNow = nullptr;
  PFN_GET_CLASS_OBJECT GetClassObject = nullptr;

 private:
  std::string m_Path;
  HMODULE m_hModule;
};

// --- VARIANT arguments ------------------------------------------------------

inline VARIANT I4(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

inline VARIANT I2(SHORT value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = value;
  return v;
}

inline VARIANT Bool(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// A VT_BSTR argument; the BSTR belongs to the caller (free with VariantClear).
inline VARIANT Str(const char* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(Wide(text).c_str());
  return v;
}

inline VARIANT Disp(IDispatch* pDispatch) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = pDispatch;
  return v;
}

// The outcome of one Invoke.
struct CallResult {
  HRESULT hr = E_FAIL;
  VARIANT value;  // VT_EMPTY unless the method returned something
  UINT argErr = 0;
  CallResult() { VariantInit(&value); }
  ~CallResult() { VariantClear(&value); }
  CallResult(const CallResult&) = delete;
  CallResult& operator=(const CallResult&) = delete;
  CallResult(CallResult&& o) noexcept : hr(o.hr), value(o.value), argErr(o.argErr) { VariantInit(&o.value); }
};

// Looks up name's DISPID; DISPID_UNKNOWN and the failure code when that fails.
inline HRESULT DispIdOf(IDispatch* pDispatch, const char* name, DISPID* pId) {
  OleString wide = Wide(name);
  LPOLESTR names[1] = {&wide[0]};
  *pId = DISPID_UNKNOWN;
  return pDispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, pId);
}

// Invokes dispid as a method with args given in the method's order (Invoke
// takes them last first). The arguments stay the caller's.
inline CallResult InvokeId(IDispatch* pDispatch, DISPID dispid, std::vector<VARIANT> args) {
  std::reverse(args.begin(), args.end());
  DISPPARAMS params = {args.empty() ? NULL : args.data(), NULL, static_cast<UINT>(args.size()), 0};
  CallResult r;
  EXCEPINFO info;
  std::memset(&info, 0, sizeof info);
  r.hr = pDispatch->Invoke(dispid, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, &r.value, &info,
                           &r.argErr);
  if (info.bstrSource) SysFreeString(info.bstrSource);
  if (info.bstrDescription) SysFreeString(info.bstrDescription);
  if (info.bstrHelpFile) SysFreeString(info.bstrHelpFile);
  return r;
}

// Looks the name up and invokes it, as a control object does.
inline CallResult Call(IDispatch* pDispatch, const char* name, std::vector<VARIANT> args = {}) {
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = DispIdOf(pDispatch, name, &id);
  if (FAILED(hr)) {
    CallResult r;
    r.hr = hr;
    return r;
  }
  return InvokeId(pDispatch, id, std::move(args));
}

// A method's long result, or a value no OPOS call gives when the call did not
// succeed or returned something else.
constexpr LONG kNoLong = -0x7FFF0000;
inline LONG LongOf(const CallResult& r) { return SUCCEEDED(r.hr) && r.value.vt == VT_I4 ? r.value.lVal : kNoLong; }

// --- The registry -----------------------------------------------------------

// Every key and value below root\path, one sorted line each: "key" for a
// key, "key|name|type|hex data" for a value. Empty when the key is missing.
inline void DumpKey(HKEY root, const std::string& path, std::vector<std::string>* out) {
  HKEY hKey = NULL;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return;
  out->push_back(path);
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD cchName = sizeof name;
    BYTE data[2048];
    DWORD cbData = sizeof data;
    DWORD type = 0;
    if (RegEnumValueA(hKey, i, name, &cchName, NULL, &type, data, &cbData) != ERROR_SUCCESS) break;
    std::string line = path + "|" + std::string(name, cchName) + "|" + std::to_string(type) + "|";
    char hex[4];
    for (DWORD b = 0; b < cbData; ++b) {
      std::snprintf(hex, sizeof hex, "%02X", data[b]);
      line += hex;
    }
    out->push_back(line);
  }
  std::vector<std::string> subkeys;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD cchName = sizeof name;
    if (RegEnumKeyExA(hKey, i, name, &cchName, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
    subkeys.push_back(std::string(name, cchName));
  }
  RegCloseKey(hKey);
  for (const std::string& sub : subkeys) DumpKey(root, path + "\\" + sub, out);
}

inline std::string ClsidText(REFCLSID clsid) {
  char text[KEYLOCK_CLSID_CHARS + 1] = {};
  FormatClsid(clsid, text, sizeof text);
  return text;
}

// Everything the class's registration can have written: the ProgID's key
// and the CLSID's key, with all below them.
inline std::vector<std::string> ClassEntries() {
  std::vector<std::string> out;
  DumpKey(HKEY_CLASSES_ROOT, "ZOROPOS.RIZEZ232.SO", &out);
  DumpKey(HKEY_CLASSES_ROOT, "CLSID\\" + ClsidText(CLSID_Keylock), &out);
  std::sort(out.begin(), out.end());
  return out;
}

// A string value of root\path, or false when it cannot be read.
inline bool ReadString(HKEY root, const std::string& path, const char* value, std::string* text, DWORD* type,
                       DWORD* bytes) {
  HKEY hKey = NULL;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return false;
  char data[1024] = {};
  DWORD cb = sizeof data - 1;
  const LSTATUS rc = RegQueryValueExA(hKey, value, NULL, type, reinterpret_cast<BYTE*>(data), &cb);
  RegCloseKey(hKey);
  if (rc != ERROR_SUCCESS) return false;
  *text = data;
  if (bytes) *bytes = cb;
  return true;
}

// --- The suite's module --------------------------------------------------------

// A suite with the module registered for all its cases, in this process's
// registry, and taken out again at the suite's end; a registration found
// (regsvr32 ran before) stays.
class RegisteredModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitialize(NULL);
    s_pModule = new ServerModule();
    s_WasRegistered = !ClassEntries().empty();
    if (s_pModule->Loaded()) s_pModule->Register();
  }
  static void TearDownTestSuite() {
    if (s_pModule->Loaded() && !s_WasRegistered) s_pModule->Unregister();
    delete s_pModule;
    s_pModule = nullptr;
    CoUninitialize();
  }

  static inline ServerModule* s_pModule = nullptr;
  static inline bool s_WasRegistered = false;
};

}  // namespace comtest
