/* Requests of the generic port I/O driver stand-in that a real driver does not
 * have: they let tests and tools steer the simulated keylock. Shared by the
 * Linux driver stand-in, the Windows kernel driver and the tests; plain C so
 * the kernel driver can include it. Device type 40000 like the port requests,
 * function numbers in the vendor range above them. */
#ifndef GPD_CONTROL_H
#define GPD_CONTROL_H

/* CTL_CODE(40000, function, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define GPD_CTL(function) ((0x9C40u << 16) | ((function) << 2))

/* Input: 4 bytes, one of the GPD_FAULT_* modes. No output. */
#define IOCTL_GPD_STANDIN_SET_FAULT GPD_CTL(0xA00u)

#define GPD_FAULT_NONE 0u   /* answer every request as the real driver */
#define GPD_FAULT_REFUSE 1u /* fail every port request (DeviceIoControl FALSE) */
#define GPD_FAULT_SHORT 2u  /* answer reads with one byte fewer than asked */

#endif
