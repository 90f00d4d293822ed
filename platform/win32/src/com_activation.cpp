// COM initialisation counts, ProgID look-up and activation of in-process
// servers from the registry stand-in.
#include "com_internal.h"

#include <windows.h>

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using winstandin_com::FormatGuid;
using winstandin_com::ParseGuid;

// Per-thread initialisation: how many CoInitialize(Ex) calls are unmatched,
// and the model of the first one. Only the owning thread touches them.
thread_local unsigned t_initCount = 0;
thread_local DWORD t_initModel = 0;

// Reads the default value of HKEY_CLASSES_ROOT\<subKey> as text. Values that
// are not strings, or that are missing, give false.
bool ReadDefaultString(const std::string& subKey, std::string& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  bool ok = false;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // One byte more than asked for, so the text is terminated even when the
    // stored value is not.
    std::vector<BYTE> buf(static_cast<size_t>(size) + 1, 0);
    DWORD got = size;
    if (RegQueryValueExA(key, nullptr, nullptr, &type, buf.data(), &got) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && got <= size) {
      out.assign(reinterpret_cast<const char*>(buf.data()));
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}

std::string ClsidKey(REFCLSID clsid) {
  char text[39];
  FormatGuid(clsid, text);
  return std::string("CLSID\\") + text;
}

// Windows' default unload delay (CoFreeUnusedLibrariesEx with INFINITE).
constexpr DWORD kDefaultUnloadDelayMs = 10 * 60 * 1000;

// The in-process servers that activation has loaded, by path.
// Invariant: every field is read and written only with m_lock held. A
// module's 'busy' count is the activations from it in progress (between
// finding the module and the end of the factory's work). A module that
// answers S_OK to DllCanUnloadNow becomes a candidate, stamped with the
// time; it is unloaded by a later sweep that finds it idle again once the
// sweep's delay has passed since the stamp (at once for a delay of 0). Any
// activation from it, or an S_FALSE, makes it active again. The delay lets
// a thread finish the code of the module it was running when the module's
// last object went away. The lock is recursive so that a module's static
// initialisers or DllCanUnloadNow may call back into COM on the same thread.
class ModuleTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Module {
    HMODULE handle = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;
    unsigned busy = 0;
    bool candidate = false;
    Clock::time_point candidateSince;
  };

  // Loads (or finds) the module and marks one activation from it as busy.
  HRESULT Acquire(const std::string& path, LPFNGETCLASSOBJECT& entry) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto it = m_modules.find(path);
    if (it == m_modules.end()) {
      HMODULE h = LoadLibraryA(path.c_str());
      if (h == nullptr) return CO_E_DLLNOTFOUND;
      Module m;
      m.handle = h;
      // FARPROC to the entry point's real type, through a neutral function type.
      m.getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void (*)()>(GetProcAddress(h, "DllGetClassObject")));
      m.canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(reinterpret_cast<void (*)()>(GetProcAddress(h, "DllCanUnloadNow")));
      if (m.getClassObject == nullptr) {
        FreeLibrary(h);
        return CO_E_ERRORINDLL;
      }
      it = m_modules.emplace(path, m).first;
    }
    ++it->second.busy;
    it->second.candidate = false;  // in use again
    entry = it->second.getClassObject;
    return S_OK;
  }

  void ReleaseBusy(const std::string& path) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto it = m_modules.find(path);
    if (it != m_modules.end() && it->second.busy > 0) --it->second.busy;
  }

  void FreeUnused(DWORD delayMs) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_freeing) return;  // a DllCanUnloadNow that called back in
    m_freeing = true;
    const Clock::time_point now = Clock::now();
    for (auto it = m_modules.begin(); it != m_modules.end();) {
      Module& m = it->second;
      // A module without DllCanUnloadNow stays loaded, as on Windows.
      bool idle = m.busy == 0 && m.canUnloadNow != nullptr && m.canUnloadNow() == S_OK;
      bool unload = false;
      if (!idle) {
        m.candidate = false;
      } else if (delayMs == 0) {
        unload = true;
      } else if (!m.candidate) {
        m.candidate = true;
        m.candidateSince = now;
      } else {
        unload = now - m.candidateSince >= std::chrono::milliseconds(delayMs);
      }
      if (unload) {
        FreeLibrary(m.handle);
        it = m_modules.erase(it);
      } else {
        ++it;
      }
    }
    m_freeing = false;
  }

 private:
  std::recursive_mutex m_lock;
  std::map<std::string, Module> m_modules;
  bool m_freeing = false;
};

// Never destroyed: modules stay loaded until the process ends, and no static
// destructor unloads code that other static destructors may still run.
ModuleTable& Modules() {
  static ModuleTable* table = new ModuleTable;
  return *table;
}

// Runs body and returns its result; an exception (a failed allocation, or a
// server's entry point that throws) becomes a failure code instead of
// leaving the COM call.
template <typename F>
HRESULT NoThrow(F body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_UNEXPECTED;
  }
}

// The module path registered for an in-process class.
HRESULT InprocServerPath(REFCLSID rclsid, std::string& path) {
  if (!ReadDefaultString(ClsidKey(rclsid) + "\\InprocServer32", path) || path.empty()) return REGDB_E_CLASSNOTREG;
  return S_OK;
}

// CoGetClassObject's work, keeping the module marked busy until 'work' has
// run on the class object (so CoFreeUnusedLibraries cannot unload it in
// between).
template <typename Work>
HRESULT WithClassObject(REFCLSID rclsid, DWORD ctx, REFIID riid, LPVOID* ppv, Work work) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  if ((ctx & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::string path;
  HRESULT hr = InprocServerPath(rclsid, path);
  if (FAILED(hr)) return hr;
  LPFNGETCLASSOBJECT entry = nullptr;
  hr = Modules().Acquire(path, entry);
  if (FAILED(hr)) return hr;
  // Busy ends on every way out, an exception included.
  struct BusyGuard {
    const std::string& path;
    ~BusyGuard() { Modules().ReleaseBusy(path); }
  } busy{path};
  hr = entry(rclsid, riid, ppv);
  if (SUCCEEDED(hr) && *ppv == nullptr) hr = E_UNEXPECTED;  // a module that claims success without an object
  if (SUCCEEDED(hr)) hr = work();
  return hr;
}

}  // namespace

extern "C" {

HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  if (t_initCount > 0) {
    if (model != t_initModel) return RPC_E_CHANGED_MODE;
    ++t_initCount;
    return S_FALSE;
  }
  t_initModel = model;
  t_initCount = 1;
  return S_OK;
}

HRESULT STDAPICALLTYPE CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void STDAPICALLTYPE CoUninitialize(void) {
  if (t_initCount > 0) --t_initCount;
}

HRESULT STDAPICALLTYPE CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
  return NoThrow([&]() -> HRESULT {
    *lpclsid = CLSID_NULL;
    std::string progId;
    // A backslash would reach another key of the registry.
    if (!winstandin_com::Utf8FromWide(lpszProgID, progId) || progId.empty() ||
        progId.find('\\') != std::string::npos || progId.find('/') != std::string::npos)
      return CO_E_CLASSSTRING;
    std::string text;
    if (!ReadDefaultString(progId + "\\CLSID", text)) return CO_E_CLASSSTRING;
    CLSID clsid;
    if (!ParseGuid(text.c_str(), &clsid)) return CO_E_CLASSSTRING;
    *lpclsid = clsid;
    return S_OK;
  });
}

HRESULT STDAPICALLTYPE ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (lplpszProgID == nullptr) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  return NoThrow([&]() -> HRESULT {
    std::string text;
    if (!ReadDefaultString(ClsidKey(clsid) + "\\ProgID", text) || text.empty()) return REGDB_E_CLASSNOTREG;
    return winstandin_com::DupWideFromUtf8(text, lplpszProgID);
  });
}

HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                                        LPVOID* ppv) {
  return NoThrow([&] { return WithClassObject(rclsid, dwClsContext, riid, ppv, [] { return S_OK; }); });
}

HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                        LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  LPVOID factoryPtr = nullptr;
  LPVOID object = nullptr;
  HRESULT hr = NoThrow([&] {
    return WithClassObject(rclsid, dwClsContext, IID_IClassFactory, &factoryPtr, [&] {
      IClassFactory* factory = static_cast<IClassFactory*>(factoryPtr);
      HRESULT created = factory->CreateInstance(pUnkOuter, riid, &object);
      factory->Release();
      if (SUCCEEDED(created) && object == nullptr) created = E_UNEXPECTED;
      if (FAILED(created)) object = nullptr;
      return created;
    });
  });
  if (SUCCEEDED(hr)) *ppv = object;
  return hr;
}

void STDAPICALLTYPE CoFreeUnusedLibraries(void) {
  // As on Windows: no delay on a single-threaded apartment's thread, the
  // default delay elsewhere (here also on threads never initialised).
  bool sta = t_initCount > 0 && t_initModel == COINIT_APARTMENTTHREADED;
  Modules().FreeUnused(sta ? 0 : kDefaultUnloadDelayMs);
}

void STDAPICALLTYPE CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved) {
  Modules().FreeUnused(dwUnloadDelay == INFINITE ? kDefaultUnloadDelayMs : dwUnloadDelay);
}

}  // extern "C"
