// The stand-in's I/O port space: the virtual keylock in a shared,
// memory-mapped file, or the real ports through /dev/port; and the
// <intrin.h> port instructions on top of it.
#include <intrin.h>
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "devio_device.h"
#include "gpd_control.h"
#include "hardware/KeylockHardware.h"
#include "winstandin/testing_devices.h"

namespace winstandin {
namespace {

constexpr WORD kIndexPort = KEYLOCK_INDEX_PORT;
constexpr WORD kDataPort = KEYLOCK_DATA_PORT;
constexpr BYTE kKeyRegister = KEYLOCK_REGISTER;
constexpr BYTE kKeyNormal = KEYLOCK_KEY_NORMAL;
constexpr uint32_t kMagic = 0x4B4C5631;  // "KLV1"
constexpr size_t kFileSize = 4096;

// Layout of the shared keylock file. Every field is a lock-free atomic, so
// the threads of all processes that map the file may read and write it at
// any time; a new file is set up under an exclusive flock and `magic` is
// stored last.
struct SharedKeylock {
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> fault;
  std::atomic<uint8_t> index;
  std::atomic<uint8_t> reg[256];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared counters must be lock-free");
static_assert(std::atomic<uint8_t>::is_always_lock_free, "shared registers must be lock-free");
static_assert(sizeof(SharedKeylock) <= kFileSize, "layout fits the file");

// The keylock file: WINSTANDIN_KEYLOCK as given, else the per-user default.
// *isDefault tells which, since only the default's directory may be created.
std::string KeylockPath(bool* isDefault) {
  *isDefault = false;
  if (const char* p = std::getenv("WINSTANDIN_KEYLOCK"); p != nullptr && *p) return p;
  *isDefault = true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r) return std::string(r) + "/winstandin-keylock";
  return "/tmp/winstandin-keylock-" + std::to_string(getuid());
}

// The Win32 error that CreateFileA would give for a file that open() refused.
DWORD OpenErrorOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:  // a symbolic link, refused by O_NOFOLLOW
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_OPEN_FAILED;
  }
}

void Initialise(SharedKeylock* k) {
  k->fault.store(GPD_FAULT_NONE);
  k->index.store(0);
  for (auto& r : k->reg) r.store(0);
  k->reg[kKeyRegister].store(kKeyNormal);
  k->magic.store(kMagic, std::memory_order_release);
}

// Maps the keylock file, creating and setting it up on first use. nullptr
// with *error set (a Win32 error) when the file cannot be opened or mapped.
// Only the default file's own directory is made when it is missing; a
// directory named through WINSTANDIN_KEYLOCK must exist.
SharedKeylock* MapKeylock(const std::string& path, bool isDefault, DWORD* error) {
  if (isDefault) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) (void)mkdir(path.substr(0, slash).c_str(), 0700);
  }
  // The default lives in /tmp when there is no runtime directory: follow no
  // symbolic link and take only a regular file of our own, so another user
  // cannot point the mapping (and its set-up writes) at a file of theirs.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = OpenErrorOf(errno);
    return nullptr;
  }
  struct stat own {};
  if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != geteuid()) {
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // One process sets a new file up; the others wait on the lock.
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  struct stat st {};
  bool fresh = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < kFileSize;
  void* p = MAP_FAILED;
  if (!fresh || (fchmod(fd, 0600) == 0 && ftruncate(fd, kFileSize) == 0))
    p = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  auto* k = p == MAP_FAILED ? nullptr : static_cast<SharedKeylock*>(p);
  if (k != nullptr && (fresh || k->magic.load(std::memory_order_acquire) != kMagic)) Initialise(k);
  if (k == nullptr) *error = ERROR_WRITE_FAULT;
  // The mapping keeps the open file alive, so closing alone would not drop
  // the lock.
  flock(fd, LOCK_UN);
  close(fd);
  return k;
}

// One selected port space. Immutable once built (its fields are set in
// Build); the atomics it points to carry the shared state. Spaces are never
// freed, so a thread still using an old one after a reload stays safe.
struct Space {
  bool devport = false;
  int devportFd = -1;          // /dev/port, or -1 when it could not be opened
  SharedKeylock* keylock = nullptr;  // the shared file (registers and fault mode); nullptr when unusable
  DWORD keylockError = ERROR_SUCCESS;  // why keylock is nullptr
  std::string keylockPath;

  BYTE In(WORD port) const {
    if (devport) {
      BYTE b = 0xFF;
      if (devportFd < 0 || pread(devportFd, &b, 1, port) != 1) return 0xFF;
      return b;
    }
    // Without its file the keylock is not there at all: an empty bus.
    if (keylock == nullptr) return 0xFF;
    if (port == kIndexPort) return keylock->index.load();
    if (port == kDataPort) return keylock->reg[keylock->index.load()].load();
    return 0xFF;
  }

  void Out(WORD port, BYTE value) const {
    if (devport) {
      if (devportFd >= 0) (void)!pwrite(devportFd, &value, 1, port);
      return;
    }
    if (keylock == nullptr) return;
    if (port == kIndexPort) keylock->index.store(value);
    if (port == kDataPort) keylock->reg[keylock->index.load()].store(value);
  }
};

Space* Build() {
  auto* s = new Space();
  bool isDefault = false;
  s->keylockPath = KeylockPath(&isDefault);
  // No private stand-in for an unusable file: the driver then refuses to
  // open and the port instructions see an empty bus, so the caller notices.
  s->keylock = MapKeylock(s->keylockPath, isDefault, &s->keylockError);
  const char* mode = std::getenv("WINSTANDIN_PORTS");
  if (mode != nullptr && std::strcmp(mode, "/dev/port") == 0) {
    s->devport = true;
    s->devportFd = open("/dev/port", O_RDWR | O_CLOEXEC);
  }
  return s;
}

// The space in use. Invariant: g_space is written only with SpaceLock() held
// (first use and reloads); readers load it without the lock. Replaced spaces
// stay in Retired() (also under the lock) for the life of the process, since
// a reader may still hold one.
std::atomic<Space*> g_space{nullptr};
std::mutex& SpaceLock() {
  static std::mutex m;
  return m;
}
std::vector<Space*>& Retired() {
  static auto* v = new std::vector<Space*>();  // never destroyed: no exit-order hazard
  return *v;
}

// Used while no space can be built (out of memory): no keylock, so the
// driver refuses to open and the ports read as an empty bus. Built once
// without allocating; the next call tries to build the real space again.
const Space& Fallback() {
  static const Space space = [] {
    Space fallback;
    fallback.keylockError = ERROR_NOT_ENOUGH_MEMORY;
    return fallback;
  }();
  return space;
}

const Space& Current() {
  Space* s = g_space.load(std::memory_order_acquire);
  if (s != nullptr) return *s;
  std::lock_guard<std::mutex> g(SpaceLock());
  s = g_space.load(std::memory_order_acquire);
  if (s == nullptr) {
    // The port instructions cannot fail: no exception may leave them.
    try {
      s = Build();
    } catch (const std::bad_alloc&) {
      return Fallback();
    }
    g_space.store(s, std::memory_order_release);
  }
  return *s;
}

}  // namespace

BYTE PortIn(WORD port) { return Current().In(port); }
void PortOut(WORD port, BYTE value) { Current().Out(port, value); }

DWORD PortDriverFault() {
  const Space& s = Current();
  return s.keylock != nullptr ? s.keylock->fault.load() : GPD_FAULT_NONE;
}

bool SetPortDriverFault(DWORD mode) {
  if (mode != GPD_FAULT_NONE && mode != GPD_FAULT_REFUSE && mode != GPD_FAULT_SHORT) return false;
  const Space& s = Current();
  if (s.keylock == nullptr) return false;
  s.keylock->fault.store(mode);
  return true;
}

DWORD PortSpaceError() { return Current().keylockError; }

std::string PortSpaceFile() { return Current().keylockPath; }

}  // namespace winstandin

using winstandin::PortIn;
using winstandin::PortOut;

extern "C" {

unsigned char __inbyte(unsigned short Port) { return PortIn(Port); }

unsigned short __inword(unsigned short Port) {
  return static_cast<unsigned short>(PortIn(Port) | (PortIn(static_cast<WORD>(Port + 1)) << 8));
}

DWORD __indword(unsigned short Port) {
  DWORD v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | PortIn(static_cast<WORD>(Port + i));
  return v;
}

void __outbyte(unsigned short Port, unsigned char Data) { PortOut(Port, Data); }

void __outword(unsigned short Port, unsigned short Data) {
  PortOut(Port, static_cast<BYTE>(Data));
  PortOut(static_cast<WORD>(Port + 1), static_cast<BYTE>(Data >> 8));
}

void __outdword(unsigned short Port, DWORD Data) {
  for (int i = 0; i < 4; ++i) PortOut(static_cast<WORD>(Port + i), static_cast<BYTE>(Data >> (8 * i)));
}

BOOL WinStandinSetGpdFault(DWORD mode) { return winstandin::SetPortDriverFault(mode) ? TRUE : FALSE; }

DWORD WinStandinGetGpdFault(void) { return winstandin::PortDriverFault(); }

void WinStandinReloadPortSettings(void) {
  try {
    std::lock_guard<std::mutex> g(winstandin::SpaceLock());
    winstandin::Space* fresh = winstandin::Build();
    if (winstandin::Space* old = winstandin::g_space.load()) winstandin::Retired().push_back(old);
    winstandin::g_space.store(fresh, std::memory_order_release);
  } catch (...) {
    // Out of memory: the old space stays in use.
  }
}

const char* WinStandinPortBackend(void) { return winstandin::Current().devport ? "/dev/port" : "virtual"; }

const char* WinStandinKeylockPath(void) { return winstandin::Current().keylockPath.c_str(); }

}  // extern "C"
