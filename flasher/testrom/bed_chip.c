/* The test bed on the emulated ESP8266 (-M esp8266): the flash through the SPI0 flash
 * controller's registers and UART0 through its own, the way the chip's ROM drives them; reports
 * and the end of the run through the emulator's semihosting (standard error, exit status). The
 * configuration comes from the block the bridge loads at TESTROM_CONFIG_ADDRESS.
 *
 * This SPI0 layer is written apart from the flasher's (flasher/src/chip_driver.c) on purpose,
 * though both drive the same registers: code shared by the two would carry one misreading of a
 * register into both, and the tests, which run the flasher on top of this ROM, would pass. */
#include <stdint.h>

#include "bed.h"
#include "config.h"

#define REG(address) (*(volatile uint32_t *)(address))
#define UART0_FIFO 0x60000000u
#define UART0_CLKDIV 0x60000014u
#define UART0_STATUS 0x6000001Cu
#define SPI0_CMD 0x60000200u
#define SPI0_ADDR 0x60000204u
#define SPI0_RD_STATUS 0x60000210u
#define SPI0_CTRL 0x60000208u
#define SPI0_CLOCK 0x60000218u
#define SPI0_W0 0x60000240u
#define DPORT_SPI_STATE 0x3FF0000Cu
#define DPORT_SPI_BUSY (1u << 9) /* SPI0 is sending a transaction */
#define SPI_READ (1u << 31)
#define SPI_WREN (1u << 30)
#define SPI_RDSR (1u << 27)
#define SPI_WRSR (1u << 26)
#define SPI_PP (1u << 25)
#define SPI_SE (1u << 24)
#define SPI_BE (1u << 23)
#define SPI_CE (1u << 22)
#define SPI_RES (1u << 20)
#define SPI_CTRL_WRSR_2B (1u << 22)
#define SPI_CLOCK_QUARTER 0x3043u /* counters N 3, H 1, L 3: a quarter of the base clock */
#define STATUS_WIP 1u
#define STATUS_WEL 2u
#define COMMAND_BYTES 32u /* the ROM moves 32 bytes per read or program command */
#define CCOUNT_PER_US 52u

#define SYS_EXIT 1
#define SYS_WRITE 4

/* The field order is the layout the bridge writes: words at +0, +4 and +8. */
struct config {
  uint32_t magic, entry, flags;
};

#define CONFIG (*(const volatile struct config *)TESTROM_CONFIG_ADDRESS)

/* The call number and arguments must sit in a2 to a5, and the result comes back in a2. The
   "memory" clobber makes the compiler store buffers before the emulator reads them through a
   pointer. */
static int32_t simcall(int32_t number, int32_t a, int32_t b, int32_t c) {
  register int32_t a2 __asm__("a2") = number;
  register int32_t a3 __asm__("a3") = a;
  register int32_t a4 __asm__("a4") = b;
  register int32_t a5 __asm__("a5") = c;
  __asm__ volatile("simcall" : "+r"(a2), "+r"(a3) : "r"(a4), "r"(a5) : "memory");
  return a2;
}

static uint32_t ccount(void) {
  uint32_t c;
  __asm__ volatile("rsr %0, ccount" : "=r"(c));
  return c;
}

static uint32_t length_of(const char *s) {
  uint32_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

void bed_report(const char *text) {
  simcall(SYS_WRITE, 2, (int32_t)(uintptr_t)text, (int32_t)length_of(text));
}

void bed_report_hex(uint32_t v) {
  char text[11];
  uint32_t i;
  text[0] = '0';
  text[1] = 'x';
  for (i = 0; i < 8; i++) text[2 + i] = "0123456789ABCDEF"[(v >> (28 - 4 * i)) & 15u];
  text[10] = 0;
  bed_report(text);
}

void bed_exit(uint32_t code) {
  simcall(SYS_EXIT, (int32_t)code, 0, 0);
  for (;;) {
  }
}

/* The unsigned difference stays right when CCOUNT wraps during the wait. The product fits 32 bits
   up to 82,595,524 us. */
void bed_delay_us(uint32_t us) {
  const uint32_t start = ccount();
  while (ccount() - start < us * CCOUNT_PER_US) {
  }
}

/* ---- UART0 ---- */

void bed_uart_tx(uint8_t byte) {
  /* Bits 16-23 count the bytes waiting in the transmit FIFO, which holds 128. */
  while (((REG(UART0_STATUS) >> 16) & 0xFFu) >= 126u) {
  }
  REG(UART0_FIFO) = byte;
}

void bed_uart_divider(uint32_t divider) { REG(UART0_CLKDIV) = divider & 0xFFFFFu; }

/* ---- the flash through SPI0 ---- */

static void spi_command(uint32_t command) {
  /* The controller clears the command bit when it is done, so address and data registers must be
     set before this write. */
  REG(SPI0_CMD) = command;
  while (REG(SPI0_CMD) != 0) {
  }
}

static uint32_t flash_status(void) {
  /* Cleared first so that an old status cannot pass for the new one. */
  REG(SPI0_RD_STATUS) = 0;
  spi_command(SPI_RDSR);
  return REG(SPI0_RD_STATUS);
}

/* As the ROM waits, without a limit: for the controller, then until the flash's status, masked
 * as the descriptor says, shows it idle. With no flash answering the status reads 0xFF, and this
 * never returns, as on the chip. */
void bed_flash_wait_idle(uint32_t status_mask) {
  while (REG(DPORT_SPI_STATE) & DPORT_SPI_BUSY) {
  }
  while (flash_status() & status_mask & STATUS_WIP) {
  }
}

/* As the ROM's write enable: the command alone, then status reads until the latch shows (each
 * also waiting while the flash is busy); no limit. */
static void write_enable(uint32_t status_mask) {
  spi_command(SPI_WREN);
  for (;;) {
    const uint32_t status = flash_status() & status_mask;
    if ((status & STATUS_WIP) == 0 && (status & STATUS_WEL) != 0) return;
  }
}

/* Whole words into dst, as the ROM copies W0..W7: a length that is not a multiple of 4 still
 * fills its last word, and a dst that is not word-aligned takes the CPU's alignment exception. */
int bed_flash_read(uint32_t address, uint8_t *dst, uint32_t n, uint32_t status_mask) {
  volatile uint32_t *word = (volatile uint32_t *)(void *)dst;
  bed_flash_wait_idle(status_mask);
  while (n != 0) {
    const uint32_t part = n < COMMAND_BYTES ? n : COMMAND_BYTES;
    uint32_t i;
    REG(SPI0_ADDR) = (address & 0xFFFFFFu) | (part << 24);
    spi_command(SPI_READ);
    for (i = 0; i < part; i += 4) *word++ = REG(SPI0_W0 + i);
    address += part;
    n -= part;
  }
  return 1;
}

/* src is read a word at a time, as the ROM reads it. */
int bed_flash_program(uint32_t address, const uint8_t *src, uint32_t n, uint32_t status_mask) {
  const volatile uint32_t *word = (const volatile uint32_t *)(const void *)src;
  uint32_t i;
  if (n == 0 || n > COMMAND_BYTES || (n & 3u) != 0 || (address & 255u) + n > 256u) return 0;
  bed_flash_wait_idle(status_mask);
  write_enable(status_mask);
  for (i = 0; i < n; i += 4) REG(SPI0_W0 + i) = *word++;
  REG(SPI0_ADDR) = (address & 0xFFFFFFu) | (n << 24);
  spi_command(SPI_PP);
  bed_flash_wait_idle(status_mask);
  return 1;
}

int bed_flash_erase(uint32_t address, uint32_t size, uint32_t status_mask) {
  bed_flash_wait_idle(status_mask);
  write_enable(status_mask);
  REG(SPI0_ADDR) = address & 0xFFFFFFu;
  spi_command(size == 0 ? SPI_CE : size > 4096u ? SPI_BE : SPI_SE);
  bed_flash_wait_idle(status_mask);
  return 1;
}

/* As the ROM's status write: it returns while the flash still writes (for 10 ms or more). */
void bed_flash_write_status(uint32_t status, uint32_t status_mask) {
  bed_flash_wait_idle(status_mask);
  write_enable(status_mask);
  REG(SPI0_RD_STATUS) = status;
  spi_command(SPI_WRSR);
}

/* As spi_flash_attach leaves the controller and the flash: the bus at a quarter of the base
 * clock, the flash woken (RES), two-byte status writes, and such a write (clearing QE) still
 * running. */
void bed_flash_attach(uint32_t status_mask) {
  REG(SPI0_CLOCK) = SPI_CLOCK_QUARTER;
  spi_command(SPI_RES);
  REG(SPI0_CTRL) |= SPI_CTRL_WRSR_2B;
  bed_flash_write_status(flash_status() & 0xFCu, status_mask);
}

/* ---- start ---- */

uint32_t bed_start(void) {
  if (CONFIG.magic != TESTROM_CONFIG_MAGIC) {
    bed_report("testrom: no configuration\n");
    bed_exit(TESTROM_EXIT_NO_FLASH);
  }
  return CONFIG.entry;
}

int bed_never_start(void) { return (CONFIG.flags & TESTROM_FLAG_NEVER_START) != 0; }

void bed_wait_forever(void) {
  /* waiti 15 halts the CPU with interrupts masked up to level 15; the loop halts it again should
     it wake. */
  for (;;) __asm__ volatile("waiti 15");
}
