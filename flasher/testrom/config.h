/* What the emulator's test ROM is told at start. Shared by the test ROM (C, lx106) and flashemu
 * (C++): only constants.
 *
 * The bridge loads a block of little-endian words at TESTROM_CONFIG_ADDRESS before the CPU
 * starts:
 *
 *   +0   TESTROM_CONFIG_MAGIC
 *   +4   the entry of the program the ROM starts (the downloaded program's entry)
 *   +8   flags (TESTROM_FLAG_*)
 *
 * Everything else (the flash file, its size, the line, the faults) is the machine's: the
 * emulator's esp8266 machine (emulator/). Standard error gets the test ROM's own reports (a CPU
 * exception, a broken rule of the ROM, a call to a ROM function it lacks, how the program left);
 * the exit status says how the run ended (TESTROM_EXIT_*). */
#ifndef TESTROM_CONFIG_H
#define TESTROM_CONFIG_H

#define TESTROM_CONFIG_ADDRESS 0x3FFFE000u
#define TESTROM_CONFIG_MAGIC 0x46435254u /* "TRCF" */
#define TESTROM_CONFIG_SIZE 12u

#define TESTROM_FLAG_NEVER_START 2u

/* The ROM's UART loader runs the CPU and the UART at 52 MHz (26 MHz crystal). */
#define TESTROM_UART_CLOCK 52000000u
#define TESTROM_FIFO_DEPTH 128u

#define TESTROM_EXIT_RESET 0     /* the program jumped to the reset vector: back in the loader */
#define TESTROM_EXIT_NO_FLASH 1  /* no configuration */
#define TESTROM_EXIT_EXCEPTION 2 /* a CPU exception, a ROM function used as the ROM refuses, or
                                    a call to a ROM function this ROM lacks */
#define TESTROM_EXIT_BOOT 3      /* the program left through the ROM's boot path: the
                                    application started */

#endif
