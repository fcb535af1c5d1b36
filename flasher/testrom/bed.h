/* What the test ROM's ROM functions (testrom.c) stand on: the flash chip, the UART, the clock,
 * reports and the end of the run. bed_semihost.c provides them on qemu's sim machine through
 * semihosting (a flash file, the standard streams); a model of the chip's registers replaces
 * that file and keeps testrom.c, where the rules of the chip's ROM are. */
#ifndef TESTROM_BED_H
#define TESTROM_BED_H

#include <stdint.h>

/* Sets up the flash and the UART from the bridge's configuration; ends the run on failure.
 * Returns the flasher's entry. */
uint32_t bed_start(void);
/* 1 when the flasher is never to be started: the bed then waits for ever. */
int bed_never_start(void);
void bed_wait_forever(void) __attribute__((noreturn));

/* The flash chip, addressed as the chip addresses it (past its size the address wraps). Each
 * returns 1 on success. A program clears bits (NOR) and takes the chip's time for n bytes; an
 * erase sets 0xFF and takes a sector's or a block's time. */
int bed_flash_read(uint32_t address, uint8_t *dst, uint32_t n);
int bed_flash_program(uint32_t address, const uint8_t *src, uint32_t n);
int bed_flash_erase(uint32_t address, uint32_t size);
uint32_t bed_flash_jedec_id(void);

/* The UART as the flasher's driver table (driver.h) needs it; flash_id is the ROM's. */
void bed_uart_start(void);
uint32_t bed_uart_receive(uint8_t *dst, uint32_t room);
uint32_t bed_uart_overrun(void);
uint32_t bed_uart_send_room(void);
void bed_uart_send(const uint8_t *src, uint32_t count);
void bed_uart_send_drain(void);
void bed_uart_idle(void);
/* The divider register changed (uart_div_modify). */
void bed_uart_divider(uint32_t divider);

void bed_delay_us(uint32_t us);

void bed_report(const char *text);
void bed_report_hex(uint32_t value);
void bed_exit(uint32_t code) __attribute__((noreturn));

#endif
