// Internal interface between the stand-in's device I/O (CreateFileA,
// DeviceIoControl) and the devices that serve the `\\.\NAME` namespace, the
// hand-over of file descriptors to the C runtime functions, and the
// simulated port space that the port driver and <intrin.h> share.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace winstandin {

// One opened device. Control runs one buffered request: `buffer` holds the
// input (inLen bytes) and receives the output (at most outLen bytes, the
// buffer is at least as large as both), as a driver's system buffer does.
// Returns ERROR_SUCCESS or the Win32 error of the failed request, with
// *returned = bytes of output. `granted` is the access the handle was opened
// with. Called on any thread, concurrently: implementations guard themselves.
class Device {
 public:
  virtual ~Device() = default;
  virtual DWORD Control(ACCESS_MASK granted, DWORD code, BYTE* buffer, DWORD inLen, DWORD outLen,
                        DWORD* returned) = 0;
};

// Gives a device for a CreateFileA on the provider's name, or nullptr with
// *error set to the Win32 error CreateFileA reports (ERROR_FILE_NOT_FOUND
// when the device does not exist at the moment, which is also the value
// *error holds on entry).
using DeviceProvider = std::shared_ptr<Device> (*)(DWORD* error);

// What backs the device, for QueryDosDeviceA: a file path, or "" for a
// device that stands on nothing of the host. May throw std::bad_alloc.
using DeviceTarget = std::string (*)();

// Makes `name` (compared without case, without the `\\.\` prefix) a device.
// Safe during static initialisation.
void RegisterDeviceProvider(const char* name, DeviceProvider provider, DeviceTarget target = nullptr);

// ---- Files (devio_files.cpp) ----------------------------------------------
// Takes the host file descriptor out of a file handle and closes the handle;
// the caller owns the descriptor from then on. -1 when `h` is not a file
// handle (closed, unknown, a device, a kernel object).
int DetachFileDescriptor(HANDLE h);

// ---- The port space (ports_space.cpp) ----------------------------------
// Byte access to one I/O port of the space selected by WINSTANDIN_PORTS.
BYTE PortIn(WORD port);
void PortOut(WORD port, BYTE value);
// One port driver request, from one look at the keylock file: reads `width`
// consecutive ports from `port` into `out`, or writes them from `in`, unless
// the fault mode is GPD_FAULT_REFUSE. Returns the fault mode (GPD_FAULT_NONE,
// with the ports reading 0xFF, while no keylock file can be used). A file
// replaced or deleted under the driver is taken up within two seconds.
DWORD PortDriverRead(WORD port, DWORD width, BYTE* out);
DWORD PortDriverWrite(WORD port, DWORD width, const BYTE* in);
// The port driver's fault mode (GPD_FAULT_*), kept in the shared keylock file.
DWORD PortDriverFault();
bool SetPortDriverFault(DWORD mode);
// ERROR_SUCCESS while the keylock file is in use, else the Win32 error that
// kept it from being opened (the port driver's open then fails with it).
DWORD PortSpaceError();
// The keylock file of the space in use.
std::string PortSpaceFile();

}  // namespace winstandin
