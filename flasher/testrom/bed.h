/* What the test ROM's ROM functions (testrom.c) stand on: the chip's flash controller and UART
 * registers as the ROM drives them (bed_chip.c), the clock, reports and the end of the run. */
#ifndef TESTROM_BED_H
#define TESTROM_BED_H

#include <stdint.h>

/* Reads the configuration the bridge loaded; ends the run when there is none. Returns the
 * entry of the program the ROM starts. */
uint32_t bed_start(void);
/* 1 when the program is never to be started: the bed then waits for ever. */
int bed_never_start(void);
void bed_wait_forever(void) __attribute__((noreturn));

/* The flash chip through SPI0, addressed as the chip addresses it (past its size the address
 * wraps). Each waits for the flash to be idle first and returns 1 on success. A program writes
 * at most 32 bytes inside one 256-byte page; an erase is of a 4 KiB sector, a 64 KiB block or
 * (size 0) the whole chip. */
int bed_flash_read(uint32_t address, uint8_t *dst, uint32_t n);
int bed_flash_program(uint32_t address, const uint8_t *src, uint32_t n);
int bed_flash_erase(uint32_t address, uint32_t size);
/* Waits until the flash's status register shows it idle. */
void bed_flash_wait_idle(void);
/* Writes the flash's status register (the protection bits); 1 on success. */
int bed_flash_write_status(uint32_t status);

/* UART0: one byte into the transmit FIFO once it has room; the divider register. */
void bed_uart_tx(uint8_t byte);
void bed_uart_divider(uint32_t divider);

void bed_delay_us(uint32_t us);

void bed_report(const char *text);
void bed_report_hex(uint32_t value);
void bed_exit(uint32_t code) __attribute__((noreturn));

#endif
