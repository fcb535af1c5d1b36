/* The flasher reaches the chip's UART and the flash chip through one table of functions.
 * The table's address is kept in a word at FLASHER_DRIVER_POINTER, the first word of the
 * flasher's data; its initial value is the chip's own driver (chip_driver.c), which is also what
 * runs on the emulated ESP8266. The table stays as the one seam between the flasher and the
 * chip's registers. */
#ifndef FLASHER_DRIVER_H
#define FLASHER_DRIVER_H

#include <stdint.h>

#define FLASHER_DRIVER_POINTER 0x3FFE8000u

struct flasher_driver {
  /* Called once before anything else: the UART to polling, its overrun flag cleared. */
  void (*start)(void);
  /* Takes up to room received bytes out of the receive FIFO; returns how many. */
  uint32_t (*receive)(uint8_t *dst, uint32_t room);
  /* 1 when the receive FIFO lost bytes since the last call, 0 otherwise. */
  uint32_t (*overrun)(void);
  /* Free places in the transmit FIFO. */
  uint32_t (*send_room)(void);
  /* Puts count bytes (at most send_room()) into the transmit FIFO. */
  void (*send)(const uint8_t *src, uint32_t count);
  /* Returns once the transmit FIFO is empty (the last byte may still be in the shifter). */
  void (*send_drain)(void);
  /* The flash chip's JEDEC ID: manufacturer in bits 0-7, type in 8-15, capacity in 16-23.
   * Called with the flash attached and idle. */
  uint32_t (*flash_id)(void);
  /* Called when the flasher has nothing to do until a byte arrives; may return at any time. */
  void (*idle)(void);
  /* Starts a command that changes the flash (FLASH_OP_*) and returns at once, the flash busy
   * with it: the write-enable latch is set first and checked, so FLASH_START_BUSY when the flash
   * ignored it for being busy still, 0 when it did not take it otherwise (nothing started in
   * either case), else 1. For FLASH_OP_PROGRAM, count bytes of src (a multiple of 4, at
   * most 32, inside one 256-byte page) go to address; the erases take the address of their
   * sector or block. Called with the flash idle. */
  uint32_t (*flash_start)(uint32_t op, uint32_t address, const uint8_t *src, uint32_t count);
  /* The flash's status register: bit 0 is set while it erases or programs. */
  uint32_t (*flash_status)(void);
};

#define FLASH_OP_SECTOR_ERASE 1u /* 4 KiB */
#define FLASH_OP_BLOCK_ERASE 2u  /* 64 KiB */
#define FLASH_OP_PROGRAM 3u
#define FLASH_START_BUSY 2u
#define FLASH_STATUS_BUSY 1u
#define FLASH_STATUS_WRITE_ENABLED 2u

#endif
