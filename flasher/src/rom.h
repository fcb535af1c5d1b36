/* Functions and data of the chip's ROM that the flasher uses, at their addresses in the ROM
 * (rom.ld). The flash functions return 0 on success. */
#ifndef FLASHER_ROM_H
#define FLASHER_ROM_H

#include <stdint.h>

/* The ROM's UART loader leaves the SPI flash detached: nothing reaches it until these two have
 * run (the loader calls them itself only for its own flash commands). Both are given 0, the
 * flash on its usual pins, whether or not they read an argument. */
void SelectSpiFunction(uint32_t ishspi);
void spi_flash_attach(uint32_t ishspi, uint32_t legacy);

/* Erases and page programs go to SPI0 directly (chip_driver.c), so that the flasher works on
 * while the flash does; reads go through the ROM. */
int SPIRead(uint32_t address, void *dst, uint32_t size);
int SPIUnlock(void);
int SPIParamCfg(uint32_t id, uint32_t chip_size, uint32_t block_size, uint32_t sector_size,
                uint32_t page_size, uint32_t status_mask);
/* Waits until the flash chip is idle; takes the ROM's flash descriptor (rom_flash_descriptor). */
uint32_t Wait_SPI_Idle(void *descriptor);
void ets_delay_us(uint32_t us);
void uart_div_modify(uint32_t uart, uint32_t divider);
void ets_wdt_disable(void);

/* The ROM keeps a pointer to its flash descriptor here (the descriptor itself follows it): the
 * chip's ID, size, block, sector and page sizes and status mask, which SPIParamCfg sets. */
#define ROM_FLASHCHIP_POINTER 0x3FFFC714u

static inline void *rom_flash_descriptor(void) {
  return *(void *const volatile *)ROM_FLASHCHIP_POINTER;
}

/* The chip's UART0 clock divider register: bit rate = UART clock / divider (bits 0-19). */
#define UART0_CLKDIV 0x60000014u
#define UART_CLKDIV_MASK 0xFFFFFu

/* Where the ROM goes on when the program it started from its UART loader returns: it boots the
 * application from flash. The boot-mode pins are latched at reset, so a jump to the reset
 * vector (0x40000080) would only come back into the UART loader. */
#define ROM_BOOT_PATH 0x400010A8u

#endif
