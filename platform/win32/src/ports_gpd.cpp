// `\\.\GpdDev`: the stand-in for the generic port I/O driver. It answers the
// six port requests of gpd_control.h against the stand-in's port space
// (offset n is I/O port 0x240 + n, GPD_PORT_COUNT ports), as a buffered
// driver does:
// - input of the wrong length, or an offset and width that leave the range:
//   ERROR_INVALID_PARAMETER;
// - a read whose output buffer is smaller than its width:
//   ERROR_INSUFFICIENT_BUFFER;
// - a read on a handle opened without read access, a write on one opened
//   without write access: ERROR_ACCESS_DENIED, as Windows' I/O manager
//   refuses codes whose access bits the handle lacks;
// - an unknown code: ERROR_INVALID_FUNCTION;
// - fault mode REFUSE: every well-formed port request fails with
//   ERROR_GEN_FAILURE; SHORT: reads succeed with one byte fewer than asked;
// - IOCTL_GPD_STANDIN_REQUESTS: the port requests this process has made of
//   the device (the kernel driver counts every process's: here each process
//   has its own driver).
// CreateFileA on it fails with the keylock file's error (ERROR_PATH_NOT_FOUND
// for a missing directory, ERROR_ACCESS_DENIED for a file that is not the
// user's own regular file) while that file cannot be used.
#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "devio_device.h"
#include "gpd_control.h"
#include "winstandin/testing_devices.h"

namespace winstandin {
namespace {

constexpr ACCESS_MASK kFileReadData = 0x0001u;
constexpr ACCESS_MASK kFileWriteData = 0x0002u;
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000u;

bool MayRead(ACCESS_MASK a) { return (a & (GENERIC_READ | GENERIC_ALL | kMaximumAllowed | kFileReadData)) != 0; }
bool MayWrite(ACCESS_MASK a) { return (a & (GENERIC_WRITE | GENERIC_ALL | kMaximumAllowed | kFileWriteData)) != 0; }

DWORD Le32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

// The port requests made of the device so far, for IOCTL_GPD_STANDIN_REQUESTS.
std::atomic<DWORD> g_requests{0};

bool IsPortRequest(DWORD code) {
  switch (code) {
    case IOCTL_GPD_READ_BYTE:
    case IOCTL_GPD_READ_WORD:
    case IOCTL_GPD_READ_DWORD:
    case IOCTL_GPD_WRITE_BYTE:
    case IOCTL_GPD_WRITE_WORD:
    case IOCTL_GPD_WRITE_DWORD:
      return true;
    default:
      return false;
  }
}

// Holds no state of its own: the registers and the fault mode live in the
// port space, whose fields are atomic, and the request count is atomic, so
// any thread may call Control.
class GpdDevice : public Device {
 public:
  DWORD Control(ACCESS_MASK granted, DWORD code, BYTE* buf, DWORD inLen, DWORD outLen, DWORD* returned) override {
    *returned = 0;
    if (IsPortRequest(code)) g_requests.fetch_add(1, std::memory_order_relaxed);
    switch (code) {
      case IOCTL_GPD_STANDIN_SET_FAULT:
        if (inLen != 4) return ERROR_INVALID_PARAMETER;
        return SetPortDriverFault(Le32(buf)) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
      case IOCTL_GPD_STANDIN_REQUESTS: {
        if (outLen < 4) return ERROR_INSUFFICIENT_BUFFER;
        const DWORD n = g_requests.load(std::memory_order_relaxed);
        for (int i = 0; i < 4; ++i) buf[i] = static_cast<BYTE>(n >> (8 * i));
        *returned = 4;
        return ERROR_SUCCESS;
      }
      case IOCTL_GPD_READ_BYTE:
        return Read(granted, 1, buf, inLen, outLen, returned);
      case IOCTL_GPD_READ_WORD:
        return Read(granted, 2, buf, inLen, outLen, returned);
      case IOCTL_GPD_READ_DWORD:
        return Read(granted, 4, buf, inLen, outLen, returned);
      case IOCTL_GPD_WRITE_BYTE:
        return Write(granted, 1, buf, inLen);
      case IOCTL_GPD_WRITE_WORD:
        return Write(granted, 2, buf, inLen);
      case IOCTL_GPD_WRITE_DWORD:
        return Write(granted, 4, buf, inLen);
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  // Offset and width inside the driver's range (no overflow for huge offsets).
  static bool InRange(DWORD offset, DWORD width) { return offset < GPD_PORT_COUNT && GPD_PORT_COUNT - offset >= width; }

  static DWORD Read(ACCESS_MASK granted, DWORD width, BYTE* buf, DWORD inLen, DWORD outLen, DWORD* returned) {
    if (!MayRead(granted)) return ERROR_ACCESS_DENIED;
    if (inLen != 4) return ERROR_INVALID_PARAMETER;
    const DWORD offset = Le32(buf);
    if (!InRange(offset, width)) return ERROR_INVALID_PARAMETER;
    if (outLen < width) return ERROR_INSUFFICIENT_BUFFER;
    // Lowest port first, into the lowest byte: little-endian, as the
    // consecutive ports of a byte-wide device read.
    const DWORD fault = PortDriverRead(static_cast<WORD>(GPD_PORT_BASE + offset), width, buf);
    if (fault == GPD_FAULT_REFUSE) return ERROR_GEN_FAILURE;
    *returned = fault == GPD_FAULT_SHORT ? width - 1 : width;
    return ERROR_SUCCESS;
  }

  static DWORD Write(ACCESS_MASK granted, DWORD width, const BYTE* buf, DWORD inLen) {
    if (!MayWrite(granted)) return ERROR_ACCESS_DENIED;
    if (inLen != 4 + width) return ERROR_INVALID_PARAMETER;
    const DWORD offset = Le32(buf);
    if (!InRange(offset, width)) return ERROR_INVALID_PARAMETER;
    if (PortDriverWrite(static_cast<WORD>(GPD_PORT_BASE + offset), width, buf + 4) == GPD_FAULT_REFUSE)
      return ERROR_GEN_FAILURE;
    return ERROR_SUCCESS;
  }
};

// -1: follow WINSTANDIN_GPD; 0 absent; 1 present (set by the test control).
std::atomic<int> g_present{-1};

bool Present() {
  const int p = g_present.load();
  if (p >= 0) return p != 0;
  const char* env = std::getenv("WINSTANDIN_GPD");
  return env == nullptr || std::strcmp(env, "absent") != 0;
}

// The device opens only while its keylock file is in use: a driver that
// cannot reach its registers is not there for its callers either.
std::shared_ptr<Device> OpenGpd(DWORD* error) {
  if (!Present()) return nullptr;
  if (const DWORD e = PortSpaceError(); e != ERROR_SUCCESS) {
    *error = e;
    return nullptr;
  }
  static const std::shared_ptr<Device> device = std::make_shared<GpdDevice>();
  return device;
}

// QueryDosDeviceA names the keylock file, so a tool can say which file it
// could not open.
std::string GpdTarget() { return Present() ? PortSpaceFile() : std::string(); }

[[maybe_unused]] const bool g_registered = (RegisterDeviceProvider("GpdDev", &OpenGpd, &GpdTarget), true);

}  // namespace
}  // namespace winstandin

extern "C" void WinStandinSetGpdPresent(BOOL present) { winstandin::g_present.store(present ? 1 : 0); }
