/* Requests of the generic port I/O driver and the private requests of its
 * stand-ins, which a real driver does not have: they let tests and tools steer
 * the simulated keylock. Shared by the Linux driver stand-in, the Windows
 * kernel driver and the tests; plain C so the kernel driver can include it.
 * Device type 40000, METHOD_BUFFERED. */
#ifndef GPD_CONTROL_H
#define GPD_CONTROL_H

#include "hardware/KeylockHardware.h"

#define GPD_DEVICE_TYPE 40000u

/* CTL_CODE(40000, function, METHOD_BUFFERED, access) */
#define GPD_CTL_ACCESS(function, access) ((0x9C40u << 16) | ((access) << 14) | ((function) << 2))
/* CTL_CODE(40000, function, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define GPD_CTL(function) GPD_CTL_ACCESS(function, 0u)

/* The port requests. Input: the port offset as 4 little-endian bytes, then
 * (writes) the data in the request's width. Output (reads): the data in the
 * request's width. Offset n is I/O port 0x240 + n; the driver's range is
 * GPD_PORT_COUNT ports. Reads need a handle opened for reading, writes one
 * opened for writing. */
#define IOCTL_GPD_READ_BYTE GPD_CTL_ACCESS(0x900u, 1u)   /* 0x9C406400 */
#define IOCTL_GPD_READ_WORD GPD_CTL_ACCESS(0x901u, 1u)   /* 0x9C406404 */
#define IOCTL_GPD_READ_DWORD GPD_CTL_ACCESS(0x902u, 1u)  /* 0x9C406408 */
#define IOCTL_GPD_WRITE_BYTE GPD_CTL_ACCESS(0x910u, 2u)  /* 0x9C40A440 */
#define IOCTL_GPD_WRITE_WORD GPD_CTL_ACCESS(0x911u, 2u)  /* 0x9C40A444 */
#define IOCTL_GPD_WRITE_DWORD GPD_CTL_ACCESS(0x912u, 2u) /* 0x9C40A448 */

#define GPD_PORT_BASE ((unsigned)KEYLOCK_INDEX_PORT)
#define GPD_PORT_COUNT 8u

/* Input: 4 bytes, one of the GPD_FAULT_* modes. No output. Any access. */
#define IOCTL_GPD_STANDIN_SET_FAULT GPD_CTL(0xA00u)

#define GPD_FAULT_NONE 0u   /* answer every request as the real driver */
#define GPD_FAULT_REFUSE 1u /* fail every port request (DeviceIoControl FALSE) */
#define GPD_FAULT_SHORT 2u  /* answer reads with one byte fewer than asked */

/* Input: ignored. Output: 4 bytes, the number of port requests (the six above)
 * the driver has been given since it started, failed ones included, modulo
 * 2^32; this request itself is not counted. Any access. Lets a benchmark
 * count the readings another process or thread makes. */
#define IOCTL_GPD_STANDIN_REQUESTS GPD_CTL(0xA01u)

#endif
