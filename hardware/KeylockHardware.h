/* The keylock as the terminal's hardware lays it out: an index/data port pair
 * and one register that holds the key switch bits. Plain C, so that the
 * service object, the simulated keylock of the Linux stand-in, the Windows
 * port driver stand-in and the tests all take these values from here. */
#ifndef KEYLOCK_HARDWARE_H
#define KEYLOCK_HARDWARE_H

/* An 8-bit write to the index port selects a register; an 8-bit read of the
 * data port returns the selected register. */
#define KEYLOCK_INDEX_PORT 0x240
#define KEYLOCK_DATA_PORT 0x241
/* The register whose low three bits show the key position. */
#define KEYLOCK_REGISTER 0x26

/* The register bytes of the three positions as the switch presents them (the
 * decoder looks at the low three bits only). A simulated keylock starts at
 * normal. */
#define KEYLOCK_KEY_LOCK 0x0F
#define KEYLOCK_KEY_NORMAL 0x0E
#define KEYLOCK_KEY_SUPERVISOR 0x0D

#endif
