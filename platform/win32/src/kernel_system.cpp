// Time, version, modules and the stand-in's test controls for them.
#include <windows.h>
#include <winstandin/testing.h>

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Test controls. Each is one atomic word, read and written whole.
std::atomic<bool> g_versionOverridden{false};
std::atomic<DWORD> g_versionOverride{0};
std::atomic<bool> g_kernel32Present{true};
std::atomic<LONG> g_versionCalls{0};
std::atomic<LONG> g_moduleHandleCalls{0};

// Windows 8 as GetVersion encodes it: build 0x23F0, minor 2, major 6.
constexpr DWORD kDefaultVersion = 0x23F00206u;

void FillSystemTime(const struct tm& t, long nanoseconds, LPSYSTEMTIME out) {
  out->wYear = static_cast<WORD>(t.tm_year + 1900);
  out->wMonth = static_cast<WORD>(t.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  out->wDay = static_cast<WORD>(t.tm_mday);
  out->wHour = static_cast<WORD>(t.tm_hour);
  out->wMinute = static_cast<WORD>(t.tm_min);
  // A leap second (60) is shown as 59, as Windows never reports one.
  out->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
  out->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

// Parses "0x..." as hex and anything else as decimal; false unless the whole
// text is a number that fits 32 bits.
bool ParseVersion(const char* text, DWORD* out) {
  if (text == nullptr || *text == '\0') return false;
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
    if (*text == '\0') return false;
  }
  if (*text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(value);
  return true;
}

bool IsKernel32Name(const char* name) {
  return strcasecmp(name, "kernel32.dll") == 0 || strcasecmp(name, "kernel32") == 0;
}

// The handle that stands for kernel32: this library's own, whose symbols are
// the kernel functions, so GetProcAddress on it finds them.
HMODULE SelfModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetVersion), &info) == 0 || info.dli_fname == nullptr) return NULL;
  void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  // The library stays loaded while this code runs, so the reference is not
  // kept: the handle stays valid without it.
  if (handle != nullptr) dlclose(handle);
  return static_cast<HMODULE>(handle);
}

// True when `handle` is one of the process's loaded modules. glibc's dlopen
// handles are the modules' link maps, so a walk of the link-map chain tells a
// real handle from a stale or made-up one before dlinfo, dlsym or dlclose
// would trip over it.
bool IsLoadedModule(const void* handle) {
  if (handle == nullptr) return false;
  void* self = dlopen(nullptr, RTLD_LAZY);
  struct link_map* map = nullptr;
  if (self == nullptr || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0) return false;
  while (map != nullptr && map->l_prev != nullptr) map = map->l_prev;
  for (; map != nullptr; map = map->l_next)
    if (static_cast<const void*>(map) == handle) return true;
  return false;
}

HMODULE MainProgram() {
  void* handle = dlopen(nullptr, RTLD_LAZY);
  return static_cast<HMODULE>(handle);
}

}  // namespace

// ---- Time ------------------------------------------------------------------

ULONGLONG WINAPI GetTickCount64(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec / 1000000);
}

DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime == NULL) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  localtime_r(&ts.tv_sec, &t);
  FillSystemTime(t, ts.tv_nsec, lpSystemTime);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime == NULL) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  gmtime_r(&ts.tv_sec, &t);
  FillSystemTime(t, ts.tv_nsec, lpSystemTime);
}

// ---- Version -----------------------------------------------------------------

// The test override, else WINSTANDIN_VERSION when it parses, else the
// default NT value.
DWORD WINAPI GetVersion(void) {
  g_versionCalls.fetch_add(1);
  if (g_versionOverridden.load()) return g_versionOverride.load();
  DWORD value;
  if (ParseVersion(std::getenv("WINSTANDIN_VERSION"), &value)) return value;
  return kDefaultVersion;
}

void WinStandinSetVersion(DWORD version) {
  g_versionOverride.store(version);
  g_versionOverridden.store(true);
}

void WinStandinResetVersion(void) { g_versionOverridden.store(false); }

void WinStandinSetKernel32Present(BOOL present) { g_kernel32Present.store(present != FALSE); }

LONG WinStandinGetVersionCallCount(void) { return g_versionCalls.load(); }

LONG WinStandinGetModuleHandleCallCount(void) { return g_moduleHandleCalls.load(); }

void WinStandinResetCallCounts(void) {
  g_versionCalls.store(0);
  g_moduleHandleCalls.store(0);
}

// ---- Modules -------------------------------------------------------------------

// Does not add a reference, as on Windows.
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  g_moduleHandleCalls.fetch_add(1);
  if (lpModuleName == NULL) return MainProgram();
  HMODULE module = NULL;
  if (IsKernel32Name(lpModuleName)) {
    if (g_kernel32Present.load()) module = SelfModule();
  } else {
    void* handle = dlopen(lpModuleName, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    module = static_cast<HMODULE>(handle);
  }
  if (module == NULL) SetLastError(ERROR_MOD_NOT_FOUND);
  return module;
}

// FROM_ADDRESS finds the module that holds the address; by name it is
// GetModuleHandleA. PIN is accepted and has no effect beyond a reference that
// is never given back. FALSE with ERROR_MOD_NOT_FOUND when nothing matches,
// ERROR_INVALID_PARAMETER without phModule.
BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
  if (phModule == NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = NULL;
  const bool keepCount = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
  void* handle = nullptr;
  if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
    Dl_info info{};
    struct link_map* map = nullptr;
    if (dladdr1(lpModuleName, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    // The main program's link map has an empty name.
    if (map->l_name == nullptr || map->l_name[0] == '\0')
      handle = dlopen(nullptr, RTLD_LAZY);
    else
      handle = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
  } else if (lpModuleName == NULL) {
    handle = dlopen(nullptr, RTLD_LAZY);
  } else if (IsKernel32Name(lpModuleName)) {
    Dl_info info{};
    if (g_kernel32Present.load() && dladdr(reinterpret_cast<void*>(&GetVersion), &info) != 0)
      handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  } else {
    handle = dlopen(lpModuleName, RTLD_LAZY | RTLD_NOLOAD);
  }
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (keepCount) dlclose(handle);
  *phModule = static_cast<HMODULE>(handle);
  return TRUE;
}

// Copies the module's absolute path. On a short buffer: truncated,
// terminated, returns nSize with ERROR_INSUFFICIENT_BUFFER. 0 with
// ERROR_MOD_NOT_FOUND for a handle that names no loaded module,
// ERROR_NOT_ENOUGH_MEMORY when the path cannot be held.
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) try {
  std::string path;
  struct link_map* map = nullptr;
  void* handle = hModule == NULL ? dlopen(nullptr, RTLD_LAZY) : static_cast<void*>(hModule);
  if (!IsLoadedModule(handle) || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (map->l_name != nullptr && map->l_name[0] != '\0') {
    char resolved[PATH_MAX];
    path = realpath(map->l_name, resolved) != nullptr ? resolved : map->l_name;
  } else {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path.assign(buffer, static_cast<size_t>(n));
  }
  if (lpFilename == NULL || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() + 1 > nSize) {
    std::memcpy(lpFilename, path.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
} catch (const std::bad_alloc&) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

// kernel32 answers this library (one more reference); other names go to
// dlopen as given.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  void* handle = nullptr;
  if (IsKernel32Name(lpLibFileName)) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GetVersion), &info) != 0) handle = dlopen(info.dli_fname, RTLD_NOW);
  } else {
    handle = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return NULL;
  }
  return static_cast<HMODULE>(handle);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (!IsLoadedModule(hLibModule) || dlclose(hLibModule) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!IsLoadedModule(hModule) || reinterpret_cast<ULONG_PTR>(lpProcName) <= 0xFFFF) {
    SetLastError(!IsLoadedModule(hModule) ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
    return NULL;
  }
  void* symbol = dlsym(hModule, lpProcName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return NULL;
  }
  return reinterpret_cast<FARPROC>(symbol);
}
