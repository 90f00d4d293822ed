// The handle table, last error, CloseHandle, DuplicateHandle and
// GetProcessHandleCount.
#include <windows.h>

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "kernel_internal.h"
#include "kernel_objects.h"

namespace winstandin {
namespace {

// Pseudo handles, as Windows gives them.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// Invariant: `entries` and `next` are touched only with `lock` held. Values
// grow by 4 from 0x1000 and are never reused, so a closed handle never names
// a later object.
struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> entries;
  uintptr_t next = 0x1000;
};

// Leaked on purpose: threads that end during static destruction still close
// their handles. Held across fork(), so a child (a death test, say) never
// inherits it locked by a thread that does not exist there.
HandleTable& Table() {
  static HandleTable* table = [] {
    auto* t = new HandleTable;
    pthread_atfork([] { Table().lock.lock(); }, [] { Table().lock.unlock(); }, [] { Table().lock.unlock(); });
    return t;
  }();
  return *table;
}

// Built while the library loads, before a thread of the program can be in
// the middle of building it: a fork() at that moment would leave the child
// waiting for good on the half-done initialisation.
[[maybe_unused]] const bool g_handleTableAtLoad = (Table(), true);

thread_local DWORD t_lastError = ERROR_SUCCESS;

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) return NULL;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  const uintptr_t value = t.next;
  t.next += 4;
  t.entries.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  return it == t.entries.end() ? nullptr : it->second;
}

size_t HandleCount() {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  return t.entries.size();
}

bool RemoveHandle(HANDLE h) {
  std::shared_ptr<KernelObject> last;  // dies after the table lock is let go
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end()) return false;
  last = std::move(it->second);
  t.entries.erase(it);
  return true;
}

}  // namespace winstandin

using namespace winstandin;

// Per thread, like Windows' TEB field.
DWORD WINAPI GetLastError(void) { return t_lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// FALSE with ERROR_INVALID_HANDLE for unknown and closed handles; TRUE and
// nothing done for the two pseudo handles, as on Windows.
BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (hObject == kCurrentProcess || hObject == kCurrentThread) return TRUE;
  // The object's destructor may run here; RemoveHandle lets go of the table
  // lock before the last reference, so a destructor that closes other
  // handles is safe.
  if (!RemoveHandle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcess; }

// The handles open in the process: every entry of the table (pseudo handles
// are none). FALSE with ERROR_INVALID_HANDLE for another process,
// ERROR_INVALID_PARAMETER without pdwHandleCount.
BOOL WINAPI GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount) {
  if (hProcess != kCurrentProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (pdwHandleCount == NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pdwHandleCount = static_cast<DWORD>(HandleCount());
  return TRUE;
}

HANDLE WINAPI GetCurrentThread(void) { return kCurrentThread; }

// Returns TRUE and the new handle in *lpTargetHandle; FALSE with
// ERROR_INVALID_HANDLE when a process handle is not GetCurrentProcess() or
// the source is unknown, ERROR_INVALID_PARAMETER without a target pointer
// (where Windows makes a duplicate it does not hand back). Access and
// inheritance are ignored: every handle has full access. DUPLICATE_CLOSE_SOURCE
// closes the source even when duplication fails, as on Windows.
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                            DWORD dwOptions) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (hSourceProcessHandle != kCurrentProcess || hTargetProcessHandle != kCurrentProcess) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    std::shared_ptr<KernelObject> object;
    if (hSourceHandle == kCurrentThread) {
      object = CurrentThreadObject();
    } else if (hSourceHandle != kCurrentProcess) {
      object = LookupHandle(hSourceHandle);
    }
    if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0 && object && hSourceHandle != kCurrentThread)
      RemoveHandle(hSourceHandle);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (lpTargetHandle == NULL) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *lpTargetHandle = InsertHandle(std::move(object));
    return TRUE;
  });
}
