/* The chip's own UART0 and SPI0 flash controller, run as it is on the emulated ESP8266 too (its
 * UART0 and SPI0 are modelled from the vendor's register descriptions). Register addresses and
 * fields are the vendor's; the overrun flag's bit, the ID read's method and the flash commands
 * through SPI0's command register have not been tried on a chip.
 *
 * The flash commands go as the ROM's own flash functions send them, less the wait at the end:
 * write enable (and the latch read back from the status register), then the address (for a page
 * program with the byte count in bits 24-31) and the data in W0..W7, the command's bit in the
 * command register, which clears once the controller has sent it. The flash is then busy for
 * milliseconds; the flasher reads the line meanwhile and asks the status register when it has a
 * moment. */
#include "driver.h"
#include "rom.h"

#define REG(address) (*(volatile uint32_t *)(address))
#define UART0_FIFO 0x60000000u
#define UART0_INT_RAW 0x60000004u
#define UART0_INT_ENA 0x6000000Cu
#define UART0_INT_CLR 0x60000010u
#define UART0_STATUS 0x6000001Cu
#define UART_RXFIFO_OVF 0x10u /* bit 4 of INT_RAW and INT_CLR */
#define UART_FIFO_DEPTH 128u
#define SPI0_CMD 0x60000200u
#define SPI0_ADDR 0x60000204u
#define SPI0_RD_STATUS 0x60000210u
#define SPI0_W0 0x60000240u
#define SPI_CMD_WREN 0x40000000u    /* bit 30 */
#define SPI_CMD_READ_ID 0x10000000u /* bit 28 */
#define SPI_CMD_RDSR 0x08000000u    /* bit 27 */
#define SPI_CMD_PP 0x02000000u      /* bit 25 */
#define SPI_CMD_SE 0x01000000u      /* bit 24 */
#define SPI_CMD_BE 0x00800000u      /* bit 23 */
#define SPI_ADDR_MASK 0xFFFFFFu
#define SPI_LENGTH_SHIFT 24u
/* Status reads after a write enable before the latch counts as not set: the latch is set by
 * the write-enable command itself, so the first read finds it on a chip that took it. A flash
 * still busy (a status write the ROM left running, say) ignores the write enable: that is not a
 * failure, and the caller tries again once the flash is idle. */
#define WREN_TRIES 8u

static void chip_start(void) {
  REG(UART0_INT_ENA) = 0; /* the ROM's interrupt handler must not take our bytes */
  REG(UART0_INT_CLR) = 0xFFFFu;
}

static uint32_t chip_receive(uint8_t *dst, uint32_t room) {
  uint32_t n = REG(UART0_STATUS) & 0xFFu, i;
  if (n > room) n = room;
  for (i = 0; i < n; i++) dst[i] = (uint8_t)REG(UART0_FIFO);
  return n;
}

static uint32_t chip_overrun(void) {
  if ((REG(UART0_INT_RAW) & UART_RXFIFO_OVF) == 0) return 0;
  REG(UART0_INT_CLR) = UART_RXFIFO_OVF;
  return 1;
}

static uint32_t chip_send_room(void) {
  return UART_FIFO_DEPTH - ((REG(UART0_STATUS) >> 16) & 0xFFu);
}

static void chip_send(const uint8_t *src, uint32_t count) {
  uint32_t i;
  for (i = 0; i < count; i++) REG(UART0_FIFO) = src[i];
}

static void chip_send_drain(void) {
  while (((REG(UART0_STATUS) >> 16) & 0xFFu) != 0) {
  }
}

/* The flasher has waited for the flash to be idle (Wait_SPI_Idle) before it asks. */
static uint32_t chip_flash_id(void) {
  REG(SPI0_W0) = 0;
  REG(SPI0_CMD) = SPI_CMD_READ_ID;
  while (REG(SPI0_CMD) != 0) {
  }
  return REG(SPI0_W0) & 0xFFFFFFu;
}

static void chip_idle(void) {}

static void spi_command(uint32_t command) {
  REG(SPI0_CMD) = command;
  while (REG(SPI0_CMD) != 0) {
  }
}

static uint32_t chip_flash_status(void) {
  REG(SPI0_RD_STATUS) = 0;
  spi_command(SPI_CMD_RDSR);
  return REG(SPI0_RD_STATUS);
}

static uint32_t chip_flash_start(uint32_t op, uint32_t address, const uint8_t *src,
                                 uint32_t count) {
  uint32_t tries = 0, i, status;
  spi_command(SPI_CMD_WREN);
  while (((status = chip_flash_status()) & FLASH_STATUS_WRITE_ENABLED) == 0) {
    if (status & FLASH_STATUS_BUSY) return FLASH_START_BUSY;
    if (++tries == WREN_TRIES) return 0;
  }
  if (op == FLASH_OP_PROGRAM) {
    for (i = 0; i < count; i += 4) {
      REG(SPI0_W0 + i) = (uint32_t)src[i] | ((uint32_t)src[i + 1] << 8) |
                         ((uint32_t)src[i + 2] << 16) | ((uint32_t)src[i + 3] << 24);
    }
    REG(SPI0_ADDR) = (address & SPI_ADDR_MASK) | (count << SPI_LENGTH_SHIFT);
    spi_command(SPI_CMD_PP);
  } else {
    REG(SPI0_ADDR) = address & SPI_ADDR_MASK;
    spi_command(op == FLASH_OP_BLOCK_ERASE ? SPI_CMD_BE : SPI_CMD_SE);
  }
  return 1;
}

const struct flasher_driver chip_driver = {
    chip_start, chip_receive, chip_overrun, chip_send_room, chip_send, chip_send_drain,
    chip_flash_id, chip_idle, chip_flash_start, chip_flash_status,
};
