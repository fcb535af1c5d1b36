/* What the emulator's test ROM is told at start, and how it talks to the bridge (flashemu).
 * Shared by the test ROM (C, lx106) and flashemu (C++): only constants.
 *
 * The bridge loads a block of little-endian words at TESTROM_CONFIG_ADDRESS before the CPU
 * starts:
 *
 *   +0   TESTROM_CONFIG_MAGIC
 *   +4   the flasher's entry
 *   +8   flash size in bytes
 *   +12  the JEDEC ID the flash chip answers
 *   +16  the UART divider the ROM left (the bridge's rate = TESTROM_UART_CLOCK / divider)
 *   +20  flags (TESTROM_FLAG_*)
 *   +24  the number of the program operation whose bytes are corrupted, 0xFFFFFFFF for none
 *   +28  a flash address that every other read covering it returns with one bit flipped
 *        (the first such read included), 0xFFFFFFFF for none
 *   +32  the flash file's path, NUL-terminated (at most TESTROM_PATH_MAX bytes with the NUL)
 *
 * The emulated UART: the emulator's standard input is the receive FIFO itself (the bridge
 * writes a byte into the pipe only when it has crossed the line, and only while fewer than
 * TESTROM_FIFO_DEPTH bytes wait there), read without blocking. Its standard output carries
 * records, each one write:
 *
 *   'D' n b1 .. bn     n (1-255) bytes put into the transmit FIFO
 *   'R' d d d d        the divider changed to d (little-endian); bytes after it go at the new rate
 *   'W' u u u u t*8    the flasher waits u microseconds for the flash, reading nothing, from
 *                      t (64-bit CCOUNT; the emulator's clock follows the host's monotonic one)
 *   'C' c c c c g g g g w w w w s s s s
 *                      CCOUNT ticks spent working so far; since the last 'C', the most of them
 *                      between two looks at the FIFO, the most microseconds of flash waits
 *                      between two looks, and the longest stretch between two looks as the chip
 *                      would take it, in nanoseconds: its work at 52 MHz and 1.5 cycles an
 *                      instruction plus its flash waits (measuring runs only), before each 'D'
 *
 * Standard error gets the test ROM's own reports (a CPU exception, a broken rule of the ROM, a
 * missing flash file, how the flasher left). */
#ifndef TESTROM_CONFIG_H
#define TESTROM_CONFIG_H

#define TESTROM_CONFIG_ADDRESS 0x3FFFE000u
#define TESTROM_CONFIG_MAGIC 0x46435254u /* "TRCF" */
#define TESTROM_PATH_MAX 1024u
#define TESTROM_CONFIG_SIZE (32u + TESTROM_PATH_MAX)

#define TESTROM_FLAG_FLASH_TIMINGS 1u
#define TESTROM_FLAG_NEVER_START 2u
#define TESTROM_FLAG_MEASURE 4u
#define TESTROM_FLAG_SHORT_ERASE 8u /* every erase leaves the last byte of its region as it was */

/* The ROM's UART loader runs the CPU and the UART at 52 MHz (26 MHz crystal). */
#define TESTROM_UART_CLOCK 52000000u
#define TESTROM_CCOUNT_PER_US 40u /* the emulated CPU's CCOUNT runs at 40 MHz */
/* One CCOUNT tick is 25 emulated instructions; at 1.5 cycles each at 52 MHz the chip takes
 * 721 ns for them. */
#define TESTROM_CHIP_NS_PER_TICK 721u
#define TESTROM_FIFO_DEPTH 128u

#define TESTROM_RECORD_DATA 'D'
#define TESTROM_RECORD_RATE 'R'
#define TESTROM_RECORD_CYCLES 'C'
#define TESTROM_RECORD_FLASH_WAIT 'W'

#define TESTROM_EXIT_RESET 0     /* the flasher jumped to the reset vector: back in the loader */
#define TESTROM_EXIT_NO_FLASH 1
#define TESTROM_EXIT_EXCEPTION 2 /* a CPU exception, or a ROM function used as the ROM refuses */
#define TESTROM_EXIT_BOOT 3      /* the flasher left through the ROM's boot path: the
                                    application started */

#endif
