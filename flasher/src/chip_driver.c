/* The chip's own UART0 and flash-ID access, run as it is on the emulated ESP8266 too (its UART0
 * and SPI0 are modelled from the vendor's register descriptions). Register addresses and fields
 * are the vendor's; the overrun flag's bit and the ID read's method have not been tried on a
 * chip. */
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
#define SPI0_W0 0x60000240u
#define SPI_CMD_READ_ID 0x10000000u /* bit 28 */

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

const struct flasher_driver chip_driver = {
    chip_start, chip_receive, chip_overrun, chip_send_room, chip_send, chip_send_drain,
    chip_flash_id, chip_idle,
};
