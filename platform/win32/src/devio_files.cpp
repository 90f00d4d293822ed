// CreateFileA, ReadFile, WriteFile, GetFileType, DeleteFileA,
// DeviceIoControl and QueryDosDeviceA of the stand-in: host files under
// Windows paths (drive letters mapped to per-user drive folders) and the
// `\\.\NAME` device namespace, on top of the process's handle table.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "devio_device.h"
#include "handles.h"
#include "state_folder.h"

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

// ---- Files ------------------------------------------------------------------

// One open host file. Its descriptor is closed with the object, unless
// DetachFileDescriptor handed it to the C runtime first (then it is -1); the
// type is fixed at the open. Any thread may use it.
struct FileHandle : KernelObject {
  FileHandle(int descriptor, DWORD fileType) : fd(descriptor), type(fileType) {}
  ~FileHandle() override {
    const int f = fd.exchange(-1);
    if (f >= 0) close(f);
  }
  std::atomic<int> fd;
  const DWORD type;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The host path of a Windows file path (rules in fileio.h). False with
// *error set for the forms that are not served.
bool HostPath(const char* name, std::string* host, DWORD* error) {
  const std::string path(name);
  if (path.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    // `\\?\`, `\\.\` (not a device served here) or `\\server\share`.
    const bool local = path.size() >= 4 && (path[2] == '?' || path[2] == '.') && IsSeparator(path[3]);
    *error = local ? ERROR_NOT_SUPPORTED : ERROR_BAD_NETPATH;
    return false;
  }
  const char letter = path[0];
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'));
  std::string windowsPart = path;
  std::string root;
  if (drive) {
    root = StateFolder() + "/drive_";
    root += static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter);
    MakeFolders(root);
    size_t from = 2;
    while (from < path.size() && IsSeparator(path[from])) ++from;
    windowsPart = path.substr(from);
  }
  for (char& c : windowsPart)
    if (c == '\\') c = '/';
  *host = !drive ? windowsPart : windowsPart.empty() ? root : root + "/" + windowsPart;
  return true;
}

// The folder part of a host path ("." for a bare name).
std::string ParentOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

// ENOENT means a missing file when its folder is there, else a missing
// folder, as Windows tells the two apart.
DWORD MissingError(const std::string& host) {
  struct stat st;
  return stat(ParentOf(host).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                       : ERROR_PATH_NOT_FOUND;
}

DWORD OpenError(int err, const std::string& host) {
  switch (err) {
    case ENOENT: return MissingError(host);
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENXIO: {
      // A FIFO without a reader (opened without waiting) or a socket; else a
      // device node whose device is not there.
      struct stat st;
      const bool pipe = stat(host.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
      return pipe ? ERROR_PIPE_NOT_CONNECTED : ERROR_FILE_NOT_FOUND;
    }
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

int OpenRetrying(const std::string& host, int flags) {
  int fd;
  do {
    fd = open(host.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

HANDLE OpenHostFile(const std::string& host, DWORD access, DWORD disposition, DWORD attributes) {
  const bool read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  const bool write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  const bool append = !write && (access & FILE_APPEND_DATA) != 0;
  if (disposition == TRUNCATE_EXISTING && !write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // O_NONBLOCK only for the open itself: a FIFO with no reader fails at
  // once (ENXIO) instead of waiting for one. Cleared again below.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= write || append ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (append) flags |= O_APPEND;

  bool existed = false;
  int fd = -1;
  switch (disposition) {
    case CREATE_NEW: fd = OpenRetrying(host, flags | O_CREAT | O_EXCL); break;
    case OPEN_EXISTING: fd = OpenRetrying(host, flags); break;
    case TRUNCATE_EXISTING: fd = OpenRetrying(host, flags | O_TRUNC); break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: {
      // Made here, or there before: the last error tells the caller which.
      const int keep = disposition == CREATE_ALWAYS ? O_TRUNC : 0;
      fd = OpenRetrying(host, flags | O_CREAT | O_EXCL);
      if (fd < 0 && errno == EEXIST) {
        existed = true;
        fd = OpenRetrying(host, flags | O_CREAT | keep);
      }
      break;
    }
  }
  if (fd < 0) {
    SetLastError(OpenError(errno, host));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (S_ISDIR(st.st_mode) && (attributes & FILE_FLAG_BACKUP_SEMANTICS) == 0)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Reads and writes wait, as on a Windows handle opened for synchronous I/O.
  const int status = fcntl(fd, F_GETFL);
  if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);

  DWORD type = FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) type = FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) type = FILE_TYPE_PIPE;
  std::shared_ptr<FileHandle> file;
  try {
    file = std::make_shared<FileHandle>(fd, type);
  } catch (...) {
    close(fd);
    throw;
  }
  HANDLE h = InsertHandle(std::move(file));
  SetLastError(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return h;
}

// Blocks SIGPIPE on the calling thread for one write to a pipe and takes back
// the signal that a write to a pipe without reader raises, so the write
// fails with EPIPE instead of ending the process.
class PipeSignalGuard {
 public:
  explicit PipeSignalGuard(bool active) : active_(active) {
    if (!active_) return;
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &old_);
  }
  ~PipeSignalGuard() {
    if (!active_) return;
    if (broke_ && !wasPending_) {
      const struct timespec none = {0, 0};
      while (sigtimedwait(&pipeOnly_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  void Broke() { broke_ = true; }

 private:
  bool active_;
  bool wasPending_ = false;
  bool broke_ = false;
  sigset_t pipeOnly_;
  sigset_t old_;
};

BOOL WriteHostFile(const FileHandle& file, const void* buffer, DWORD length, LPDWORD written) {
  const int fd = file.fd.load();
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  PipeSignalGuard pipeSignal(file.type == FILE_TYPE_PIPE);
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < length) {
    const ssize_t n = write(fd, p + done, length - done);
    if (n >= 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    if (written) *written = done;
    switch (err) {
      case EBADF: SetLastError(ERROR_ACCESS_DENIED); break;
      case EPIPE: pipeSignal.Broke(); SetLastError(ERROR_NO_DATA); break;
      case ENOSPC:
      case EDQUOT:
      case EFBIG: SetLastError(ERROR_DISK_FULL); break;
      default: SetLastError(ERROR_WRITE_FAULT); break;
    }
    return FALSE;
  }
  if (written) *written = done;
  return TRUE;
}

BOOL ReadHostFile(const FileHandle& file, void* buffer, DWORD length, LPDWORD read) {
  const int fd = file.fd.load();
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ssize_t n;
  do {
    n = ::read(fd, buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (read) *read = 0;
    SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : errno == EISDIR ? ERROR_INVALID_FUNCTION : ERROR_READ_FAULT);
    return FALSE;
  }
  if (read) *read = static_cast<DWORD>(n);
  return TRUE;
}

// ---- Devices ----------------------------------------------------------------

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

int DetachFileDescriptor(HANDLE h) {
  auto file = LookupHandleAs<FileHandle>(h);
  if (!file) return -1;
  // Whoever empties the slot owns the descriptor; a second caller gets -1.
  const int fd = file->fd.exchange(-1);
  RemoveHandle(h);
  return fd;
}

}  // namespace winstandin

using winstandin::DeviceHandle;
using winstandin::FileHandle;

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
      std::string host;
      DWORD error = ERROR_SUCCESS;
      if (winstandin::Lower(lpFileName) == "nul") {
        // The null device, which every Windows process can open by this name.
        host = "/dev/null";
      } else if (!winstandin::HostPath(lpFileName, &host, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
      }
      return winstandin::OpenHostFile(host, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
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
    // overlap and the driver never sees the caller's memory. Small requests
    // (every port request) copy onto the stack instead of the heap.
    const DWORD size = nInBufferSize > nOutBufferSize ? nInBufferSize : nOutBufferSize;
    BYTE onStack[64];
    std::vector<BYTE> onHeap;
    BYTE* system = onStack;
    if (size > sizeof onStack) {
      onHeap.resize(size);
      system = onHeap.data();
    }
    if (nInBufferSize) std::memcpy(system, lpInBuffer, nInBufferSize);
    DWORD returned = 0;
    DWORD err =
        handle->device->Control(handle->access, dwIoControlCode, system, nInBufferSize, nOutBufferSize, &returned);
    if (err != ERROR_SUCCESS) {
      SetLastError(err);
      return FALSE;
    }
    if (returned > nOutBufferSize) returned = nOutBufferSize;
    if (returned) std::memcpy(lpOutBuffer, system, returned);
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

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  if (auto file = winstandin::LookupHandleAs<FileHandle>(hFile))
    return winstandin::ReadHostFile(*file, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
  // Devices of the stand-in are control-only.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  SetLastError(winstandin::LookupHandleAs<DeviceHandle>(hFile) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  if (auto file = winstandin::LookupHandleAs<FileHandle>(hFile))
    return winstandin::WriteHostFile(*file, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  SetLastError(winstandin::LookupHandleAs<DeviceHandle>(hFile) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  return FALSE;
}

DWORD WINAPI GetFileType(HANDLE hFile) {
  // A known type leaves the last error alone, as Windows does.
  if (auto file = winstandin::LookupHandleAs<FileHandle>(hFile)) return file->type;
  SetLastError(winstandin::LookupHandleAs<DeviceHandle>(hFile) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
  return FILE_TYPE_UNKNOWN;
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  try {
    if (lpFileName == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::string host;
    DWORD error = ERROR_SUCCESS;
    if (!winstandin::HostPath(lpFileName, &host, &error)) {
      SetLastError(error);
      return FALSE;
    }
    if (unlink(host.c_str()) == 0) return TRUE;
    SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED : winstandin::OpenError(errno, host));
    return FALSE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

}  // extern "C"
