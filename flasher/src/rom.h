/* Functions of the chip's ROM that the flasher calls, at their addresses in the ROM (rom.ld).
 * The flash functions return 0 on success. */
#ifndef FLASHER_ROM_H
#define FLASHER_ROM_H

#include <stdint.h>

int SPIRead(uint32_t address, void *dst, uint32_t size);
int SPIWrite(uint32_t address, const void *src, uint32_t size);
int SPIEraseSector(uint32_t sector);
int SPIEraseBlock(uint32_t block);
int SPIUnlock(void);
int SPIParamCfg(uint32_t id, uint32_t chip_size, uint32_t block_size, uint32_t sector_size,
                uint32_t page_size, uint32_t status_mask);
void ets_delay_us(uint32_t us);
void uart_div_modify(uint32_t uart, uint32_t divider);
void ets_wdt_disable(void);

/* The chip's UART0 clock divider register: bit rate = UART clock / divider (bits 0-19). */
#define UART0_CLKDIV 0x60000014u
#define UART_CLKDIV_MASK 0xFFFFFu

/* Where the CPU starts after a reset: the ROM's reset vector. */
#define ROM_RESET_VECTOR 0x40000080u

#endif
