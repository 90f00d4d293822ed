// Port input and output of the Win32 stand-in (the x86 IN and OUT
// instructions of <intrin.h>).
//
// By default the ports are simulated: I/O ports 0x240 and 0x241 are the
// virtual keylock (0x240 selects one of 256 registers and reads back the
// selection; 0x241 reads or writes the selected register), kept in a shared
// file (WINSTANDIN_KEYLOCK) so that every process sees the same keylock. Every
// other port reads 0xFF (a floating ISA bus) and ignores writes.
//
// The file is read and written in place (never mapped) and looked up again
// at each access, so a file replaced, deleted or cut short meanwhile is taken
// up, made anew or set up again at normal. It must be a regular file owned by
// the user (a symbolic link is not followed), in a directory that exists
// (only the default file's own directory is created). If it cannot be used,
// there is no keylock: the port driver's device fails to open with the
// file's error and these ports read 0xFF like every other port.
//
// With WINSTANDIN_PORTS=/dev/port the same calls reach the real ports through
// /dev/port (pread/pwrite at the port number; needs root). If /dev/port cannot
// be opened, reads give all ones and writes are dropped, like an empty bus.
//
// The word and dword forms touch consecutive ports, lowest byte at the lowest
// port, as the 16- and 32-bit IN/OUT of an 8-bit device would be split.
#pragma once
#include "winstandin/types.h"

#ifdef __cplusplus
extern "C" {
#endif

WINSTANDIN_API unsigned char __inbyte(unsigned short Port);
WINSTANDIN_API unsigned short __inword(unsigned short Port);
WINSTANDIN_API DWORD __indword(unsigned short Port);
WINSTANDIN_API void __outbyte(unsigned short Port, unsigned char Data);
WINSTANDIN_API void __outword(unsigned short Port, unsigned short Data);
WINSTANDIN_API void __outdword(unsigned short Port, DWORD Data);

#ifdef __cplusplus
}
#endif
