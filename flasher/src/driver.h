/* The flasher reaches the chip's UART and the flash chip's ID through one table of functions.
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
};

#endif
