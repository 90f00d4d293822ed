// CreateFileA, DeviceIoControl, ReadFile, WriteFile and QueryDosDeviceA of
// the stand-in: the `\\.\NAME` device namespace on top of the process's
// handle table.
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "devio_device.h"
#include "handles.h"

namespace winstandin {
namespace {

std::string Lower(const char* s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// The device namespace. Invariant: Providers() is read and changed only with
// ProvidersLock() held; providers register during static initialisation and
// are looked up by CreateFileA on any thread.
std::mutex& ProvidersLock() {
  static std::mutex m;
  return m;
}
struct ProviderEntry {
  std::string name;  // as registered, for the list of all names
  DeviceProvider open = nullptr;
  DeviceTarget target = nullptr;
};
std::map<std::string, ProviderEntry>& Providers() {
  static std::map<std::string, ProviderEntry> p;
  return p;
}

ProviderEntry FindProvider(const std::string& lowerName) {
  std::lock_guard<std::mutex> g(ProvidersLock());
  auto it = Providers().find(lowerName);
  return it == Providers().end() ? ProviderEntry{} : it->second;
}

// What a device handle names: the opened device and the access it was opened
// with. Immutable after CreateFileA, so any thread may use it.
struct DeviceHandle : KernelObject {
  DeviceHandle(std::shared_ptr<Device> d, ACCESS_MASK a) : device(std::move(d)), access(a) {}
  const std::shared_ptr<Device> device;
  const ACCESS_MASK access;
};

}  // namespace

void RegisterDeviceProvider(const char* name, DeviceProvider provider, DeviceTarget target) {
  std::lock_guard<std::mutex> g(ProvidersLock());
  Providers()[Lower(name)] = ProviderEntry{name, provider, target};
}

}  // namespace winstandin

using winstandin::DeviceHandle;

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  try {
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    static const char kPrefix[] = "\\\\.\\";
    if (std::strncmp(lpFileName, kPrefix, 4) != 0) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return INVALID_HANDLE_VALUE;
    }
    winstandin::DeviceProvider provider = winstandin::FindProvider(winstandin::Lower(lpFileName + 4)).open;
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::shared_ptr<winstandin::Device> device = provider ? provider(&error) : nullptr;
    if (!device) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    return winstandin::InsertHandle(std::make_shared<DeviceHandle>(std::move(device), dwDesiredAccess));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
  if (lpBytesReturned) *lpBytesReturned = 0;
  try {
    auto handle = winstandin::LookupHandleAs<DeviceHandle>(hDevice);
    if (!handle) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0)) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
    // A buffered request works on a private copy, so input and output may
    // overlap and the driver never sees the caller's memory.
    std::vector<BYTE> system(nInBufferSize > nOutBufferSize ? nInBufferSize : nOutBufferSize);
    if (nInBufferSize) std::memcpy(system.data(), lpInBuffer, nInBufferSize);
    DWORD returned = 0;
    DWORD err = handle->device->Control(handle->access, dwIoControlCode, system.data(), nInBufferSize,
                                        nOutBufferSize, &returned);
    if (err != ERROR_SUCCESS) {
      SetLastError(err);
      return FALSE;
    }
    if (returned > nOutBufferSize) returned = nOutBufferSize;
    if (returned) std::memcpy(lpOutBuffer, system.data(), returned);
    if (lpBytesReturned) *lpBytesReturned = returned;
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax) {
  try {
    std::string list;  // NUL-terminated strings, then one more NUL
    if (lpDeviceName == nullptr) {
      std::lock_guard<std::mutex> g(winstandin::ProvidersLock());
      for (const auto& entry : winstandin::Providers()) list += entry.second.name + '\0';
    } else {
      const winstandin::ProviderEntry entry = winstandin::FindProvider(winstandin::Lower(lpDeviceName));
      std::string target;
      if (entry.open != nullptr) target = entry.target ? entry.target() : "\\Device\\" + entry.name;
      if (target.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
      }
      list = target + '\0';
    }
    list += '\0';
    if (lpTargetPath == nullptr || ucchMax < list.size()) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(lpTargetPath, list.data(), list.size());
    return static_cast<DWORD>(list.size());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

// Devices of the stand-in are control-only.
static BOOL RefuseTransfer(HANDLE h, LPDWORD count) {
  if (count) *count = 0;
  SetLastError(winstandin::LookupHandleAs<DeviceHandle>(h) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  return RefuseTransfer(hFile, lpNumberOfBytesRead);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  return RefuseTransfer(hFile, lpNumberOfBytesWritten);
}

}  // extern "C"
