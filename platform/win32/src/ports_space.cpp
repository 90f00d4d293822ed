// The stand-in's I/O port space: the virtual keylock in a small file that
// every process shares, or the real ports through /dev/port; and the
// <intrin.h> port instructions on top of it.
//
// The keylock file is read and written with positioned reads and writes,
// never mapped: a file truncated by someone else then reads short instead of
// killing the process with SIGBUS. Each access starts with one read of the
// whole header and register file; a file that lost its content (truncated,
// overwritten) reads short or without its magic number and is set up again at
// normal. The path is looked at again before each port instruction, test
// control and driver open, and before a driver request once the last look is
// the look period old (2000 ms unless a test set another with
// WinStandinSetPathLookPeriod): a file that was replaced or deleted is noticed and the file
// now at the path (a new one if none) is used. A request through an open
// driver handle (the poller's, every period) so costs one read of the file,
// and a write that would store what a port already holds is left out.
#include <intrin.h>
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
constexpr off_t kFileSize = 4096;
// How old the last look at the path may be when a driver request starts;
// WinStandinSetPathLookPeriod sets it for the process.
constexpr int64_t kPathLookMs = 2000;
std::atomic<int64_t> g_pathLookMs{kPathLookMs};

// Layout of the keylock file, in host byte order: the magic number (stored
// last when a file is set up), the port driver's fault mode, the selected
// register and the 256 registers. Each field is read and written whole by
// one pread or pwrite, so processes sharing the file never see half a value.
constexpr off_t kMagicAt = 0;
constexpr off_t kFaultAt = 4;
constexpr off_t kIndexAt = 8;
constexpr off_t kRegistersAt = 9;
static_assert(kRegistersAt + 256 <= kFileSize, "layout fits the file");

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

bool ReadAt(int fd, off_t at, void* buf, size_t n) {
  ssize_t r;
  do {
    r = pread(fd, buf, n, at);
  } while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(n);
}

bool WriteAt(int fd, off_t at, const void* buf, size_t n) {
  ssize_t r;
  do {
    r = pwrite(fd, buf, n, at);
  } while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(n);
}

// Whole and set up: long enough, and the magic number in place.
bool Intact(int fd) {
  struct stat st {};
  uint32_t magic = 0;
  return fstat(fd, &st) == 0 && st.st_size >= kFileSize && ReadAt(fd, kMagicAt, &magic, 4) && magic == kMagic;
}

// Sets a new or damaged file up at normal, under an exclusive flock so that
// one process does it while the others wait and then find it done.
bool SetUp(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  bool ok = Intact(fd);
  if (!ok) {
    BYTE image[kRegistersAt + 256] = {};
    const uint32_t fault = GPD_FAULT_NONE;
    std::memcpy(image + kFaultAt, &fault, 4);
    image[kRegistersAt + kKeyRegister] = kKeyNormal;
    const uint32_t magic = kMagic;
    ok = fchmod(fd, 0600) == 0 && ftruncate(fd, kFileSize) == 0 &&
         WriteAt(fd, kFaultAt, image + kFaultAt, sizeof image - kFaultAt) && WriteAt(fd, kMagicAt, &magic, 4);
  }
  flock(fd, LOCK_UN);
  return ok;
}

// I/O on every keylock file of the process. Held across fork(), so a child
// never inherits it locked; built while the library loads.
std::mutex& FileLock() {
  static std::mutex* lock = [] {
    auto* m = new std::mutex;
    pthread_atfork([] { FileLock().lock(); }, [] { FileLock().unlock(); }, [] { FileLock().unlock(); });
    return m;
  }();
  return *lock;
}
[[maybe_unused]] const bool g_fileLockAtLoad = (FileLock(), true);

// The start of the keylock file, header and registers, read in one piece.
// A file cut short after its header holds only the first `held` registers.
struct Image {
  uint32_t magic = 0;
  uint32_t fault = GPD_FAULT_NONE;
  BYTE index = 0;
  unsigned held = 0;
  BYTE registers[256] = {};
};

// When an access looks at the keylock path again.
enum class Look {
  kNow,      // every time: port instructions, test controls, driver opens
  kWhenDue,  // once the last look is g_pathLookMs old: driver requests
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The keylock file of one port space. Invariant: fd, dev, ino, lookedAt and
// error are read and written only with FileLock() held, and every access of
// the file happens under it too, so no thread uses a descriptor that another
// one is replacing. path and isDefault are fixed at construction.
class KeylockFile {
 public:
  KeylockFile(std::string path, bool isDefault) : path_(std::move(path)), isDefault_(isDefault) {}

  const std::string& Path() const { return path_; }

  // ERROR_SUCCESS when the file at the path is usable now (opened, or opened
  // again, and set up), with its header and registers in *im; else why not.
  // With Look::kWhenDue a file replaced or deleted since the last look may
  // still be the one read, for at most g_pathLookMs.
  DWORD Ready(Image* im, Look look) {
    const int64_t now = NowMs();
    if (fd_ < 0 || look == Look::kNow || now - lookedAt_ >= g_pathLookMs.load(std::memory_order_relaxed)) {
      struct stat st {};
      const bool same = fd_ >= 0 && lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
      if (!same) {
        if (const DWORD e = Attach()) return e;  // never opened, replaced, or deleted
      }
      lookedAt_ = now;
    }
    // A file that lost its header (truncated, overwritten) is set up again.
    if (!ReadImage(im) && (!SetUp(fd_) || !ReadImage(im))) return ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
  }

  // True when *im (which Ready filled) holds the selected register: a file
  // cut short before it is set up again first and read anew, keeping the
  // selection its surviving header held.
  bool HoldsSelected(Image* im) const {
    if (im->index < im->held) return true;
    const BYTE selected = im->index;
    if (!SetUp(fd_) || !ReadImage(im)) return false;
    WriteIndex(im, selected);
    return im->index < im->held;
  }

  // Selects a register, in the file and in *im.
  void WriteIndex(Image* im, BYTE b) const {
    if (im->index != b) (void)WriteAt(fd_, kIndexAt, &b, 1);
    im->index = b;
  }
  // Stores into the selected register, in the file and in *im.
  void WriteRegister(Image* im, BYTE b) const {
    if (!HoldsSelected(im)) return;
    if (im->registers[im->index] != b) (void)WriteAt(fd_, kRegistersAt + im->index, &b, 1);
    im->registers[im->index] = b;
  }
  bool WriteFault(DWORD mode) const {
    const uint32_t v = mode;
    return WriteAt(fd_, kFaultAt, &v, 4);
  }

 private:
  // Opens the file at the path (made, with the default's own directory if
  // need be) in place of the one held. On failure none is held.
  DWORD Attach() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (isDefault_) {
      const size_t slash = path_.rfind('/');
      if (slash != std::string::npos && slash > 0) (void)mkdir(path_.substr(0, slash).c_str(), 0700);
    }
    // The default lives in /tmp when there is no runtime directory: follow no
    // symbolic link and take only a regular file of our own, so another user
    // cannot point the set-up writes at a file of theirs.
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return error_ = OpenErrorOf(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      close(fd);
      return error_ = ERROR_ACCESS_DENIED;
    }
    if (!Intact(fd) && !SetUp(fd)) {
      close(fd);
      return error_ = ERROR_WRITE_FAULT;
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return error_ = ERROR_SUCCESS;
  }

  // One read of the header and the registers (as many as the file still
  // holds); false when the file is cut short inside the header or has no
  // magic number.
  bool ReadImage(Image* im) const {
    BYTE raw[kRegistersAt + 256];
    ssize_t r;
    do {
      r = pread(fd_, raw, sizeof raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < kRegistersAt) return false;
    std::memcpy(&im->magic, raw + kMagicAt, 4);
    std::memcpy(&im->fault, raw + kFaultAt, 4);
    im->index = raw[kIndexAt];
    im->held = static_cast<unsigned>(r - kRegistersAt);
    std::memcpy(im->registers, raw + kRegistersAt, im->held);
    return im->magic == kMagic;
  }

  const std::string path_;
  const bool isDefault_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t lookedAt_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

// One selected port space. Its fields are set in Build and not changed
// afterwards, except inside `keylock` (under FileLock()). Spaces are never
// freed, so a thread still using an old one after a reload stays safe.
struct Space {
  bool devport = false;
  int devportFd = -1;  // /dev/port, or -1 when it could not be opened
  // The shared file (registers and fault mode); nullptr only in the
  // out-of-memory fallback.
  KeylockFile* keylock = nullptr;

  // A port as the keylock file shows it; outside the keylock an empty bus.
  BYTE Peek(Image* im, WORD port) const {
    if (port == kIndexPort) return im->index;
    if (port == kDataPort) return keylock->HoldsSelected(im) ? im->registers[im->index] : 0xFF;
    return 0xFF;
  }
  // A byte to a port of the keylock file, seen by the later ports of the same access.
  void Poke(Image* im, WORD port, BYTE value) const {
    if (port == kIndexPort) {
      keylock->WriteIndex(im, value);
    } else if (port == kDataPort) {
      keylock->WriteRegister(im, value);
    }
  }
  // One port of /dev/port; 0xFF when it cannot be read.
  BYTE DevIn(WORD port) const {
    BYTE b = 0xFF;
    if (devportFd < 0 || pread(devportFd, &b, 1, port) != 1) return 0xFF;
    return b;
  }

  BYTE In(WORD port) const {
    if (devport) return DevIn(port);
    if (port != kIndexPort && port != kDataPort) return 0xFF;
    std::lock_guard<std::mutex> g(FileLock());
    Image im;
    // Without its file the keylock is not there at all: an empty bus.
    if (keylock == nullptr || keylock->Ready(&im, Look::kNow) != ERROR_SUCCESS) return 0xFF;
    return Peek(&im, port);
  }

  void Out(WORD port, BYTE value) const {
    if (devport) {
      if (devportFd >= 0) (void)!pwrite(devportFd, &value, 1, port);
      return;
    }
    if (port != kIndexPort && port != kDataPort) return;
    std::lock_guard<std::mutex> g(FileLock());
    Image im;
    if (keylock == nullptr || keylock->Ready(&im, Look::kNow) != ERROR_SUCCESS) return;
    Poke(&im, port, value);
  }

  // A driver request: the fault mode and, unless it refuses, `width` ports
  // from `port`, all from one look at the file. Without a usable file: no
  // fault and an empty bus.
  DWORD DriverRead(WORD port, DWORD width, BYTE* out) const {
    std::lock_guard<std::mutex> g(FileLock());
    Image im;
    const bool ready = keylock != nullptr && keylock->Ready(&im, Look::kWhenDue) == ERROR_SUCCESS;
    const DWORD fault = ready ? im.fault : GPD_FAULT_NONE;
    if (fault == GPD_FAULT_REFUSE) return fault;
    for (DWORD i = 0; i < width; ++i) {
      const WORD p = static_cast<WORD>(port + i);
      out[i] = devport ? DevIn(p) : ready ? Peek(&im, p) : 0xFF;
    }
    return fault;
  }

  DWORD DriverWrite(WORD port, DWORD width, const BYTE* in) const {
    std::lock_guard<std::mutex> g(FileLock());
    Image im;
    const bool ready = keylock != nullptr && keylock->Ready(&im, Look::kWhenDue) == ERROR_SUCCESS;
    const DWORD fault = ready ? im.fault : GPD_FAULT_NONE;
    if (fault == GPD_FAULT_REFUSE) return fault;
    for (DWORD i = 0; i < width; ++i) {
      const WORD p = static_cast<WORD>(port + i);
      if (devport) {
        if (devportFd >= 0) (void)!pwrite(devportFd, &in[i], 1, p);
      } else if (ready) {
        Poke(&im, p, in[i]);
      }
    }
    return fault;
  }

  DWORD Error() const {
    if (keylock == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::lock_guard<std::mutex> g(FileLock());
    Image im;
    return keylock->Ready(&im, Look::kNow);
  }
};

Space* Build() {
  auto* s = new Space();
  bool isDefault = false;
  std::string path = KeylockPath(&isDefault);
  s->keylock = new KeylockFile(std::move(path), isDefault);
  {
    // Opened now, so that a file that cannot be used shows at once. No
    // private stand-in for it: the driver then refuses to open and the port
    // instructions see an empty bus, so the caller notices.
    std::lock_guard<std::mutex> g(FileLock());
    Image im;
    (void)s->keylock->Ready(&im, Look::kNow);
  }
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
  static const Space space;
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

DWORD PortDriverRead(WORD port, DWORD width, BYTE* out) { return Current().DriverRead(port, width, out); }
DWORD PortDriverWrite(WORD port, DWORD width, const BYTE* in) { return Current().DriverWrite(port, width, in); }

DWORD PortDriverFault() {
  const Space& s = Current();
  std::lock_guard<std::mutex> g(FileLock());
  Image im;
  if (s.keylock == nullptr || s.keylock->Ready(&im, Look::kNow) != ERROR_SUCCESS) return GPD_FAULT_NONE;
  return im.fault;
}

bool SetPortDriverFault(DWORD mode) {
  if (mode != GPD_FAULT_NONE && mode != GPD_FAULT_REFUSE && mode != GPD_FAULT_SHORT) return false;
  const Space& s = Current();
  std::lock_guard<std::mutex> g(FileLock());
  Image im;
  if (s.keylock == nullptr || s.keylock->Ready(&im, Look::kNow) != ERROR_SUCCESS) return false;
  return s.keylock->WriteFault(mode);
}

DWORD PortSpaceError() { return Current().Error(); }

std::string PortSpaceFile() {
  const Space& s = Current();
  return s.keylock != nullptr ? s.keylock->Path() : std::string();
}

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

void WinStandinSetPathLookPeriod(DWORD ms) { winstandin::g_pathLookMs.store(ms, std::memory_order_relaxed); }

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

const char* WinStandinKeylockPath(void) {
  const winstandin::Space& s = winstandin::Current();
  return s.keylock != nullptr ? s.keylock->Path().c_str() : "";
}

}  // extern "C"
