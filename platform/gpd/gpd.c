/* gpd.sys: a kernel-mode stand-in for the generic port I/O driver, for
 * Windows and Wine. It creates \Device\GpdDev (device type 40000) with the
 * link \??\GpdDev, so CreateFileA("\\\\.\\GpdDev") opens it, and answers the
 * port requests of gpd_control.h exactly as the Linux stand-in does, against
 * a register file in driver memory instead of real ports:
 *
 *   offset 0 (port 0x240)  write: select a register; read: the selection
 *   offset 1 (port 0x241)  read/write: the selected register
 *   offsets 2..7           read 0xFF, writes ignored (an empty bus)
 *
 * Register 0x26 (the key switch) starts at 0x0E, "normal".
 *
 * Answers: wrong input length or an offset/width outside the 8-port range
 * STATUS_INVALID_PARAMETER; a read whose output buffer is smaller than its
 * width STATUS_BUFFER_TOO_SMALL; an unknown code
 * STATUS_INVALID_DEVICE_REQUEST; a read on a handle opened without read
 * access or a write on one without write access STATUS_ACCESS_DENIED (the
 * access is taken from the create request, as the I/O manager would check
 * the code's access bits). Fault modes, set with IOCTL_GPD_STANDIN_SET_FAULT:
 * REFUSE fails every well-formed port request with STATUS_UNSUCCESSFUL;
 * SHORT answers reads with one byte fewer than asked.
 *
 * Plain C; no run-time library, only ntoskrnl. */
#include <ntddk.h>

#include "gpd_control.h"
#include "hardware/KeylockHardware.h"

/* Access bits kept per open handle (FileObject->FsContext2). */
#define GPD_MAY_READ 0x1u
#define GPD_MAY_WRITE 0x2u
#define GPD_ACCESS_KNOWN 0x80000000u

/* The simulated keylock. Invariant: `index` and `reg` are read and written
 * only with `lock` held (a spin lock of our own, so one request's bytes are
 * not interleaved with another's); `fault` is a whole LONG written with an
 * interlocked exchange and read plainly; `requests` only moves by
 * interlocked increments. Requests may arrive on any thread. */
static struct {
  volatile LONG lock;
  volatile LONG fault;
  volatile LONG requests;
  UCHAR index;
  UCHAR reg[256];
} g_gpd;

static void GpdLock(void) {
  while (InterlockedCompareExchange(&g_gpd.lock, 1, 0) != 0) {
    /* held for a handful of byte moves only */
  }
}

static void GpdUnlock(void) { InterlockedExchange(&g_gpd.lock, 0); }

static UCHAR GpdIn(ULONG offset) {
  if (offset == 0) return g_gpd.index;
  if (offset == 1) return g_gpd.reg[g_gpd.index];
  return 0xFF;
}

static void GpdOut(ULONG offset, UCHAR value) {
  if (offset == 0) g_gpd.index = value;
  if (offset == 1) g_gpd.reg[g_gpd.index] = value;
}

static ULONG Le32(const UCHAR* p) {
  return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

static BOOLEAN InRange(ULONG offset, ULONG width) { return offset < GPD_PORT_COUNT && GPD_PORT_COUNT - offset >= width; }

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static ULONG HandleAccess(PIO_STACK_LOCATION sp) {
  ULONG a = sp->FileObject ? (ULONG)(ULONG_PTR)sp->FileObject->FsContext2 : 0;
  /* No access recorded at create time: do not refuse what we cannot judge. */
  if ((a & GPD_ACCESS_KNOWN) == 0) return GPD_MAY_READ | GPD_MAY_WRITE;
  return a;
}

static NTSTATUS NTAPI GpdCreate(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  (void)device;
  if (sp->FileObject && sp->Parameters.Create.SecurityContext) {
    ACCESS_MASK want = sp->Parameters.Create.SecurityContext->DesiredAccess;
    ULONG a = GPD_ACCESS_KNOWN;
    if (want & (GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA)) a |= GPD_MAY_READ;
    if (want & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA)) a |= GPD_MAY_WRITE;
    sp->FileObject->FsContext2 = (PVOID)(ULONG_PTR)a;
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI GpdClose(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS GpdRead(ULONG access, ULONG width, UCHAR* buf, ULONG inLen, ULONG outLen, ULONG_PTR* returned) {
  ULONG offset, i;
  LONG fault;
  if ((access & GPD_MAY_READ) == 0) return STATUS_ACCESS_DENIED;
  if (inLen != 4) return STATUS_INVALID_PARAMETER;
  offset = Le32(buf);
  if (!InRange(offset, width)) return STATUS_INVALID_PARAMETER;
  if (outLen < width) return STATUS_BUFFER_TOO_SMALL;
  fault = g_gpd.fault;
  if (fault == GPD_FAULT_REFUSE) return STATUS_UNSUCCESSFUL;
  /* Lowest port into the lowest byte, as consecutive byte-wide ports read. */
  GpdLock();
  for (i = 0; i < width; ++i) buf[i] = GpdIn(offset + i);
  GpdUnlock();
  *returned = fault == GPD_FAULT_SHORT ? width - 1 : width;
  return STATUS_SUCCESS;
}

static NTSTATUS GpdWrite(ULONG access, ULONG width, const UCHAR* buf, ULONG inLen) {
  ULONG offset, i;
  if ((access & GPD_MAY_WRITE) == 0) return STATUS_ACCESS_DENIED;
  if (inLen != 4 + width) return STATUS_INVALID_PARAMETER;
  offset = Le32(buf);
  if (!InRange(offset, width)) return STATUS_INVALID_PARAMETER;
  if (g_gpd.fault == GPD_FAULT_REFUSE) return STATUS_UNSUCCESSFUL;
  GpdLock();
  for (i = 0; i < width; ++i) GpdOut(offset + i, buf[4 + i]);
  GpdUnlock();
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI GpdControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  UCHAR* buf = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
  ULONG inLen = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outLen = sp->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG access = HandleAccess(sp);
  ULONG_PTR returned = 0;
  NTSTATUS status;
  (void)device;
  /* Buffered requests: a non-empty input or output has a system buffer. */
  if (buf == NULL && (inLen != 0 || outLen != 0)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_GPD_STANDIN_SET_FAULT: {
      ULONG mode;
      if (inLen != 4) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      mode = Le32(buf);
      if (mode != GPD_FAULT_NONE && mode != GPD_FAULT_REFUSE && mode != GPD_FAULT_SHORT) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      InterlockedExchange(&g_gpd.fault, (LONG)mode);
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_GPD_STANDIN_REQUESTS: {
      ULONG n;
      if (outLen < 4) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      n = (ULONG)InterlockedCompareExchange(&g_gpd.requests, 0, 0);
      buf[0] = (UCHAR)n;
      buf[1] = (UCHAR)(n >> 8);
      buf[2] = (UCHAR)(n >> 16);
      buf[3] = (UCHAR)(n >> 24);
      returned = 4;
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_GPD_READ_BYTE:
      InterlockedIncrement(&g_gpd.requests);
      status = GpdRead(access, 1, buf, inLen, outLen, &returned);
      break;
    case IOCTL_GPD_READ_WORD:
      InterlockedIncrement(&g_gpd.requests);
      status = GpdRead(access, 2, buf, inLen, outLen, &returned);
      break;
    case IOCTL_GPD_READ_DWORD:
      InterlockedIncrement(&g_gpd.requests);
      status = GpdRead(access, 4, buf, inLen, outLen, &returned);
      break;
    case IOCTL_GPD_WRITE_BYTE:
      InterlockedIncrement(&g_gpd.requests);
      status = GpdWrite(access, 1, buf, inLen);
      break;
    case IOCTL_GPD_WRITE_WORD:
      InterlockedIncrement(&g_gpd.requests);
      status = GpdWrite(access, 2, buf, inLen);
      break;
    case IOCTL_GPD_WRITE_DWORD:
      InterlockedIncrement(&g_gpd.requests);
      status = GpdWrite(access, 4, buf, inLen);
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  return Complete(irp, status, NT_SUCCESS(status) ? returned : 0);
}

/* The device takes no plain reads or writes. */
static NTSTATUS NTAPI GpdReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Initialised in the image, not by code: the pointers to the names are
// absolute addresses, which the loader fixes up through .reloc wherever it
// places the driver.
#define GPD_NAME(text) {sizeof(text) - sizeof(WCHAR), sizeof(text), (PWCH)(text)}
static UNICODE_STRING g_deviceName = GPD_NAME(L"\\Device\\GpdDev");
static UNICODE_STRING g_linkName = GPD_NAME(L"\\??\\GpdDev");

static void NTAPI GpdUnload(PDRIVER_OBJECT driver) {
  IoDeleteSymbolicLink(&g_linkName);
  if (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status;
  ULONG i;
  (void)registryPath;

  g_gpd.lock = 0;
  g_gpd.fault = GPD_FAULT_NONE;
  g_gpd.index = 0;
  for (i = 0; i < 256; ++i) g_gpd.reg[i] = 0;
  g_gpd.reg[KEYLOCK_REGISTER] = KEYLOCK_KEY_NORMAL;

  status = IoCreateDevice(driver, 0, &g_deviceName, GPD_DEVICE_TYPE, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&g_linkName, &g_deviceName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = GpdCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = GpdClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = GpdControl;
  driver->MajorFunction[IRP_MJ_READ] = GpdReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = GpdReadWrite;
  driver->DriverUnload = GpdUnload;
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
