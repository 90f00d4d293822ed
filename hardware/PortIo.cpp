// CPortIo: the port driver requests. Every request opens the device, sends
// one DeviceIoControl and closes the handle again; nothing is cached.
#include <windows.h>
#include <winioctl.h>

#include "hardware/PortIo.h"

namespace {

// Closes a device handle when the request is done, on every path.
class DeviceHandle {
 public:
  explicit DeviceHandle(HANDLE handle) : m_Handle(handle) {}
  ~DeviceHandle() {
    if (m_Handle != INVALID_HANDLE_VALUE) CloseHandle(m_Handle);
  }
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  bool Valid() const { return m_Handle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return m_Handle; }

 private:
  HANDLE m_Handle;
};

void PutLittleEndian(BYTE* out, ULONG value, ULONG bytes) {
  for (ULONG i = 0; i < bytes; ++i) out[i] = static_cast<BYTE>((value >> (8 * i)) & 0xFF);
}

}  // namespace

BOOL CPortIo::WritePort(ULONG Offset, ULONG Size, ULONG Data) {
  DWORD code;
  switch (Size) {
    case 1: code = IOCTL_WRITE_PORT_BYTE; break;
    case 2: code = IOCTL_WRITE_PORT_WORD; break;
    case 4: code = IOCTL_WRITE_PORT_DWORD; break;
    default: return FALSE;  // no such request; the device is not opened
  }
  DeviceHandle device(CreateFileA(GPD_DEVICE_NAME, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL));
  if (!device.Valid()) return FALSE;

  BYTE input[8];
  PutLittleEndian(input, Offset, 4);
  PutLittleEndian(input + 4, Data, Size);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device.Get(), code, input, 4 + Size, NULL, 0, &returned, NULL);
  return ok ? TRUE : FALSE;
}

BOOL CPortIo::ReadPort(ULONG Offset, ULONG Size, ULONG* pValue) {
  DWORD code;
  switch (Size) {
    case 1: code = IOCTL_READ_PORT_BYTE; break;
    case 2: code = IOCTL_READ_PORT_WORD; break;
    case 4: code = IOCTL_READ_PORT_DWORD; break;
    default: return FALSE;  // no such request; the device is not opened
  }
  if (pValue == nullptr) return FALSE;
  DeviceHandle device(CreateFileA(GPD_DEVICE_NAME, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL));
  if (!device.Valid()) return FALSE;

  BYTE input[4];
  PutLittleEndian(input, Offset, 4);
  // The receive buffer belongs to this call, so concurrent pollers never share one.
  BYTE output[4] = {0, 0, 0, 0};
  DWORD returned = 0;
  if (!DeviceIoControl(device.Get(), code, input, sizeof(input), output, Size, &returned, NULL)) return FALSE;

  // Deliver what the driver says it returned, even when that is not what was asked.
  switch (returned) {
    case 1: *pValue = output[0]; break;
    case 2: *pValue = static_cast<ULONG>(output[0]) | (static_cast<ULONG>(output[1]) << 8); break;
    case 4:
      *pValue = static_cast<ULONG>(output[0]) | (static_cast<ULONG>(output[1]) << 8) |
                (static_cast<ULONG>(output[2]) << 16) | (static_cast<ULONG>(output[3]) << 24);
      break;
    default: break;
  }
  return returned == Size ? TRUE : FALSE;
}

void CPortIo::ReadIndexedPort(ULONG Index, ULONG Size, ULONG* pValue) {
  // The index goes to offset 0 as one byte; only then is the data port read.
  if (WritePort(0, 1, Index & 0xFF)) ReadPort(1, Size, pValue);
}

void CPortIo::ReadIndexedByte(ULONG Index, BYTE* pValue) {
  ULONG value = 0;
  ReadIndexedPort(Index, 1, &value);
  if (pValue != nullptr) *pValue = static_cast<BYTE>(value & 0xFF);
}
