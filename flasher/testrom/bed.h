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
 * wraps), its status read through status_mask (the descriptor's). Each waits for the flash to
 * be idle first, and for the write-enable latch where it needs it, without a limit, as the ROM
 * does; 1 on success. A read stores whole words into dst (ceil(n / 4) of them); a program
 * writes 4 to 32 bytes, whole words read from src, inside one 256-byte page; an erase is of a
 * 4 KiB sector, a 64 KiB block or (size 0) the whole chip, and is waited for. */
int bed_flash_read(uint32_t address, uint8_t *dst, uint32_t n, uint32_t status_mask);
int bed_flash_program(uint32_t address, const uint8_t *src, uint32_t n, uint32_t status_mask);
int bed_flash_erase(uint32_t address, uint32_t size, uint32_t status_mask);
/* Waits until the controller and then the flash's status register show them idle. */
void bed_flash_wait_idle(uint32_t status_mask);
/* Starts a status write (the protection bits, and QE after a two-byte one) and returns while
 * the flash writes it. */
void bed_flash_write_status(uint32_t status, uint32_t status_mask);
/* The controller and the flash as spi_flash_attach leaves them: a status write still running. */
void bed_flash_attach(uint32_t status_mask);

/* UART0: one byte into the transmit FIFO once it has room; the divider register. */
void bed_uart_tx(uint8_t byte);
void bed_uart_divider(uint32_t divider);

void bed_delay_us(uint32_t us);

void bed_report(const char *text);
void bed_report_hex(uint32_t value);
void bed_exit(uint32_t code) __attribute__((noreturn));

#endif
