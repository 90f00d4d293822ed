// CPortIo: the port driver requests. Each request sends one DeviceIoControl,
// on a handle of its own that it opens and closes, or on the kept one.
#include <windows.h>
#include <winioctl.h>

#include <cstdio>

#include "hardware/PortIo.h"

namespace {

void PutLittleEndian(BYTE* out, ULONG value, ULONG bytes) {
  for (ULONG i = 0; i < bytes; ++i) out[i] = static_cast<BYTE>((value >> (8 * i)) & 0xFF);
}

// Records the failed step with the error the call just left; FALSE.
BOOL Failed(CPortStatus* pStatus, LONG Step) {
  if (pStatus != nullptr) {
    pStatus->Step = Step;
    pStatus->Error = GetLastError();
  }
  return FALSE;
}

}  // namespace

CPortIo::~CPortIo() { CloseDevice(); }

void CPortIo::KeepDeviceOpen() { m_bKeepOpen = TRUE; }

void CPortIo::CloseDevice() {
  if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
  m_hDevice = INVALID_HANDLE_VALUE;
}

HANDLE CPortIo::Acquire(DWORD Access, DWORD Share) {
  if (!m_bKeepOpen) return CreateFileA(GPD_DEVICE_NAME, Access, Share, NULL, OPEN_EXISTING, 0, NULL);
  if (m_hDevice == INVALID_HANDLE_VALUE)
    m_hDevice = CreateFileA(GPD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL);
  return m_hDevice;
}

void CPortIo::Finish(HANDLE Device, BOOL Succeeded) {
  if (Device == INVALID_HANDLE_VALUE) return;
  if (!m_bKeepOpen)
    CloseHandle(Device);
  else if (!Succeeded)
    CloseDevice();  // a driver restarted or gone: the next request opens afresh
}

BOOL CPortIo::WritePort(ULONG Offset, ULONG Size, ULONG Data, CPortStatus* pStatus) {
  DWORD code;
  switch (Size) {
    case 1: code = IOCTL_WRITE_PORT_BYTE; break;
    case 2: code = IOCTL_WRITE_PORT_WORD; break;
    case 4: code = IOCTL_WRITE_PORT_DWORD; break;
    default: return FALSE;  // no such request; the device is not opened
  }
  const HANDLE device = Acquire(GENERIC_WRITE, FILE_SHARE_WRITE);
  if (device == INVALID_HANDLE_VALUE) return Failed(pStatus, PORT_OPEN_FAILED);

  BYTE input[8];
  PutLittleEndian(input, Offset, 4);
  PutLittleEndian(input + 4, Data, Size);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device, code, input, 4 + Size, NULL, 0, &returned, NULL) ? TRUE : FALSE;
  if (!ok) Failed(pStatus, PORT_REQUEST_FAILED);  // before Finish closes anything
  Finish(device, ok);
  return ok;
}

BOOL CPortIo::ReadPort(ULONG Offset, ULONG Size, ULONG* pValue, CPortStatus* pStatus) {
  DWORD code;
  switch (Size) {
    case 1: code = IOCTL_READ_PORT_BYTE; break;
    case 2: code = IOCTL_READ_PORT_WORD; break;
    case 4: code = IOCTL_READ_PORT_DWORD; break;
    default: return FALSE;  // no such request; the device is not opened
  }
  if (pValue == nullptr) return FALSE;
  const HANDLE device = Acquire(GENERIC_READ, FILE_SHARE_READ);
  if (device == INVALID_HANDLE_VALUE) return Failed(pStatus, PORT_OPEN_FAILED);

  BYTE input[4];
  PutLittleEndian(input, Offset, 4);
  // The receive buffer belongs to this call, so concurrent pollers never share one.
  BYTE output[4] = {0, 0, 0, 0};
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device, code, input, sizeof(input), output, Size, &returned, NULL) ? TRUE : FALSE;
  if (!ok) Failed(pStatus, PORT_REQUEST_FAILED);  // before Finish closes anything
  Finish(device, ok);
  if (!ok) return FALSE;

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
  if (returned == Size) return TRUE;
  if (pStatus != nullptr) {
    pStatus->Step = PORT_SHORT_ANSWER;
    pStatus->Error = 0;
    pStatus->Returned = returned;
    pStatus->Requested = Size;
  }
  return FALSE;
}

void CPortIo::ReadIndexedPort(ULONG Index, ULONG Size, ULONG* pValue, CPortStatus* pStatus) {
  // The index goes to offset 0 as one byte; only then is the data port read.
  if (WritePort(0, 1, Index & 0xFF, pStatus)) ReadPort(1, Size, pValue, pStatus);
}

void CPortIo::ReadIndexedByte(ULONG Index, BYTE* pValue, CPortStatus* pStatus) {
  ULONG value = 0;
  ReadIndexedPort(Index, 1, &value, pStatus);
  if (pValue != nullptr) *pValue = static_cast<BYTE>(value & 0xFF);
}

CKeySwitchReading ReadKeySwitchReach(LONG Platform, CPortIo& PortIo) {
  CKeySwitchReading r;
  r.Raw = ReadKeySwitch(Platform, PortIo, &r.Status);
  r.Position = DecodeKeySwitch(r.Raw);
  if (r.Status.Step == PORT_OPEN_FAILED)
    r.Reach = KEYSWITCH_NO_DRIVER;
  else if (r.Status.Step != PORT_OK || r.Position == 0)
    r.Reach = KEYSWITCH_FAILING;
  return r;
}

void DescribeKeySwitchReading(const CKeySwitchReading& Reading, char* Text, size_t Size) {
  if (Text == nullptr || Size == 0) return;
  const CPortStatus& s = Reading.Status;
  switch (s.Step) {
    case PORT_OPEN_FAILED:
      std::snprintf(Text, Size, "port driver %s not available (error %lu)", GPD_DEVICE_NAME,
                    static_cast<unsigned long>(s.Error));
      return;
    case PORT_REQUEST_FAILED:
      std::snprintf(Text, Size, "port driver %s refused the request (error %lu)", GPD_DEVICE_NAME,
                    static_cast<unsigned long>(s.Error));
      return;
    case PORT_SHORT_ANSWER:
      std::snprintf(Text, Size, "port driver %s answered %lu of %lu bytes", GPD_DEVICE_NAME,
                    static_cast<unsigned long>(s.Returned), static_cast<unsigned long>(s.Requested));
      return;
    default: break;
  }
  if (Reading.Position == 0)
    std::snprintf(Text, Size, "key switch shows no position (register 0x%02X reads 0x%02X)",
                  static_cast<unsigned>(KEYLOCK_REGISTER), static_cast<unsigned>(Reading.Raw));
  else
    Text[0] = '\0';
}
