// Port access: platform detection, the port driver requests and the key
// switch read.
//
// CPortIo's invariant: by default it holds no state, and every driver request
// opens, uses and closes the device afresh, so any number of threads may use
// one object at once. An object told to KeepDeviceOpen holds one handle
// across requests instead (opened at the first request, closed after a
// failed one so that the next request opens it again, and closed by
// CloseDevice or destruction); such an object belongs to one thread.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include "hardware/KeylockHardware.h"

// Platform codes.
constexpr LONG PLATFORM_NT = 3100;
constexpr LONG PLATFORM_WIN9X = 3200;
constexpr LONG PLATFORM_WIN32S = 3300;
constexpr LONG PLATFORM_OTHER = -1;

// Requests of the generic port I/O driver (device type 40000).
#define GPD_TYPE 40000
#define IOCTL_READ_PORT_BYTE CTL_CODE(GPD_TYPE, 0x900, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_READ_PORT_WORD CTL_CODE(GPD_TYPE, 0x901, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_READ_PORT_DWORD CTL_CODE(GPD_TYPE, 0x902, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_WRITE_PORT_BYTE CTL_CODE(GPD_TYPE, 0x910, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_WRITE_PORT_WORD CTL_CODE(GPD_TYPE, 0x911, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_WRITE_PORT_DWORD CTL_CODE(GPD_TYPE, 0x912, METHOD_BUFFERED, FILE_WRITE_ACCESS)

#define GPD_DEVICE_NAME "\\\\.\\GpdDev"

// How a driver request ended, for a caller that reports a failure: the step
// that failed and the error code it left (GetLastError right after the call),
// or for a short answer the bytes returned. Filled only by the requests that
// are given one; a request that succeeds leaves it as it was.
constexpr LONG PORT_OK = 0;
constexpr LONG PORT_OPEN_FAILED = 1;     // CreateFileA on the device failed
constexpr LONG PORT_REQUEST_FAILED = 2;  // DeviceIoControl returned zero
constexpr LONG PORT_SHORT_ANSWER = 3;    // a read returned another number of bytes than asked
struct CPortStatus {
  LONG Step = PORT_OK;
  DWORD Error = 0;
  DWORD Returned = 0;
  DWORD Requested = 0;
};

class CPortIo {
 public:
  CPortIo() = default;
  ~CPortIo();
  CPortIo(const CPortIo&) = delete;
  CPortIo& operator=(const CPortIo&) = delete;

  BOOL WritePort(ULONG Offset, ULONG Size, ULONG Data, CPortStatus* pStatus = nullptr);
  BOOL ReadPort(ULONG Offset, ULONG Size, ULONG* pValue, CPortStatus* pStatus = nullptr);
  void ReadIndexedPort(ULONG Index, ULONG Size, ULONG* pValue, CPortStatus* pStatus = nullptr);
  void ReadIndexedByte(ULONG Index, BYTE* pValue, CPortStatus* pStatus = nullptr);

  // From now on one driver handle, opened for reading and writing, serves
  // every request (the poller's way: two requests a reading, no open).
  void KeepDeviceOpen();
  // Closes the kept handle, if any; the next request opens one again.
  void CloseDevice();

 private:
  // The handle a request uses: the kept one (opened if need be) or a new one
  // with the request's own access, which the caller closes. INVALID_HANDLE_VALUE
  // when the device cannot be opened.
  HANDLE Acquire(DWORD Access, DWORD Share);
  // Ends a request's use of Device: closes a handle of its own, and a kept
  // one after a failed request, whose handle may be what failed.
  void Finish(HANDLE Device, BOOL Succeeded);

  BOOL m_bKeepOpen = FALSE;
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
};

// Process-wide platform classification, cached after the first call.
LONG DetectPlatform();

// Raw content of KEYLOCK_REGISTER, through the driver on PLATFORM_NT and by
// direct port access otherwise (0 after a failed driver request). pStatus,
// when given, tells why a driver reading failed; the direct path detects no
// failure.
BYTE ReadKeySwitch(LONG Platform, CPortIo& PortIo, CPortStatus* pStatus = nullptr);

// The key position that a register byte shows (its low three bits): 3
// supervisor, 2 normal, 1 lock, or 0 when the byte shows no position.
LONG DecodeKeySwitch(BYTE Raw);

// How one reading of the key switch came out, for those who tell a switch
// that cannot be read from one that shows a position.
constexpr LONG KEYSWITCH_READABLE = 0;   // the byte shows a position
constexpr LONG KEYSWITCH_NO_DRIVER = 1;  // the port driver cannot be opened
constexpr LONG KEYSWITCH_FAILING = 2;    // the driver refused, answered short, or the byte shows no position
struct CKeySwitchReading {
  BYTE Raw = 0;
  LONG Position = 0;  // DecodeKeySwitch(Raw)
  LONG Reach = KEYSWITCH_READABLE;
  CPortStatus Status;
};

// One reading through ReadKeySwitch, classified.
CKeySwitchReading ReadKeySwitchReach(LONG Platform, CPortIo& PortIo);

// What a reading that is not KEYSWITCH_READABLE found, as a phrase such as
// "port driver \\.\GpdDev not available (error 2)", into Text (Size
// characters, always terminated); "" for a readable one.
void DescribeKeySwitchReading(const CKeySwitchReading& Reading, char* Text, size_t Size);
