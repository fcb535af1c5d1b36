/* The test ROM: what stands in for the chip's ROM when the flasher runs on an emulated lx106.
 * It starts first, has the test bed (bed.h) set up the flash and the UART, points the flasher's
 * driver table at the bed's UART, and jumps to the flasher's entry. Its ROM functions sit at the
 * real ROM's addresses (vectors.S) and refuse what the chip's ROM cannot do:
 *
 *   rule                                               broken: what the function does
 *   the flash is attached first (SelectSpiFunction      every flash function and the JEDEC read
 *     and spi_flash_attach)                              crash, naming the function
 *   Wait_SPI_Idle is given the ROM's flash descriptor   crash
 *   SPIRead and SPIWrite take whole words: address,     status 1, nothing read or written
 *     buffer and length multiples of 4
 *   addresses, sectors and blocks inside the size in    status 1
 *     the descriptor (0 until SPIParamCfg sets it)
 *   the reset vector comes back into the UART loader    the run ends: TESTROM_EXIT_RESET
 *   the boot path (where a program the loader started  the run ends: TESTROM_EXIT_BOOT, the
 *     returns to) runs on the ROM's own stack            application started; a crash on any
 *                                                        other stack
 *
 * The rules live here; the flash and the line are the bed's, so that another bed (a model of
 * the chip's registers) keeps this file. */
#include <stdint.h>

#include "bed.h"
#include "config.h"
#include "driver.h"

#define SECTOR_SIZE 4096u
#define BLOCK_SIZE 65536u
#define PAGE_SIZE 256u
#define PROGRAM_COMMAND 32u /* the ROM programs the flash 32 bytes per command */

/* The ROM's flash descriptor and, before it, the ROM's pointer to it (at 0x3FFFC714). */
struct flash_descriptor {
  uint32_t id, chip_size, block_size, sector_size, page_size, status_mask;
};
struct rom_flashchip {
  struct flash_descriptor *pointer;
  struct flash_descriptor descriptor;
};
struct rom_flashchip testrom_flashchip __attribute__((section(".rom.flashchip"), used)) = {
    &testrom_flashchip.descriptor, {0, 0, BLOCK_SIZE, SECTOR_SIZE, PAGE_SIZE, 0xFFFFu}};
#define DESCRIPTOR testrom_flashchip.descriptor

struct rom_state {
  uint32_t selected;   /* SelectSpiFunction ran */
  uint32_t attached;   /* spi_flash_attach ran */
};

static struct rom_state rom;
/* The stack pointer the ROM jumped to the flasher with (vectors.S). */
uint32_t testrom_jump_stack;

/* ---- the rules ---- */

static void crash(const char *function, const char *what) {
  bed_report("testrom: ");
  bed_report(function);
  bed_report(": ");
  bed_report(what);
  bed_report("\n");
  bed_exit(TESTROM_EXIT_EXCEPTION);
}

static void rule_attached(const char *function) {
  if (!rom.selected || !rom.attached)
    crash(function, "called before the flash was attached (SelectSpiFunction, spi_flash_attach)");
}

static int rule_words(uint32_t address, const void *buffer, uint32_t size) {
  return ((address | (uint32_t)(uintptr_t)buffer | size) & 3u) == 0;
}

static int rule_inside(uint32_t address, uint32_t size) {
  return size <= DESCRIPTOR.chip_size && address <= DESCRIPTOR.chip_size - size;
}

/* ---- the ROM's functions ---- */

void testrom_SelectSpiFunction(uint32_t ishspi) {
  (void)ishspi;
  rom.selected = 1;
}

void testrom_spi_flash_attach(uint32_t ishspi, uint32_t legacy) {
  (void)ishspi;
  (void)legacy;
  rom.attached = 1;
}

uint32_t testrom_Wait_SPI_Idle(const struct flash_descriptor *descriptor) {
  rule_attached("Wait_SPI_Idle");
  if (descriptor != &DESCRIPTOR) {
    bed_report("testrom: Wait_SPI_Idle: given ");
    bed_report_hex((uint32_t)(uintptr_t)descriptor);
    bed_report(", not the ROM's flash descriptor ");
    bed_report_hex((uint32_t)(uintptr_t)&DESCRIPTOR);
    bed_report(" (the pointer at 0x3FFFC714 holds its address)\n");
    bed_exit(TESTROM_EXIT_EXCEPTION);
  }
  return 0;
}

int testrom_SPIRead(uint32_t address, uint8_t *dst, uint32_t size) {
  rule_attached("SPIRead");
  if (!rule_words(address, dst, size) || !rule_inside(address, size)) return 1;
  return bed_flash_read(address, dst, size) ? 0 : 1;
}

/* Up to the end of each flash page, 32 bytes per program command, as the ROM does. */
int testrom_SPIWrite(uint32_t address, const uint8_t *src, uint32_t size) {
  uint32_t done = 0;
  rule_attached("SPIWrite");
  if (!rule_words(address, src, size) || !rule_inside(address, size)) return 1;
  while (done < size) {
    uint32_t n = PAGE_SIZE - ((address + done) & (PAGE_SIZE - 1u));
    if (n > PROGRAM_COMMAND) n = PROGRAM_COMMAND;
    if (n > size - done) n = size - done;
    if (!bed_flash_program(address + done, src + done, n)) return 1;
    done += n;
  }
  return 0;
}

int testrom_SPIEraseSector(uint32_t sector) {
  rule_attached("SPIEraseSector");
  if (sector >= DESCRIPTOR.chip_size / SECTOR_SIZE) return 1;
  return bed_flash_erase(sector * SECTOR_SIZE, SECTOR_SIZE) ? 0 : 1;
}

int testrom_SPIEraseBlock(uint32_t block) {
  rule_attached("SPIEraseBlock");
  if (block >= DESCRIPTOR.chip_size / BLOCK_SIZE) return 1;
  return bed_flash_erase(block * BLOCK_SIZE, BLOCK_SIZE) ? 0 : 1;
}

int testrom_SPIUnlock(void) {
  rule_attached("SPIUnlock");
  return 0;
}

/* Only writes the descriptor: no flash access, so no attach needed. */
int testrom_SPIParamCfg(uint32_t id, uint32_t chip_size, uint32_t block_size, uint32_t sector_size,
                        uint32_t page_size, uint32_t status_mask) {
  if (block_size != BLOCK_SIZE || sector_size != SECTOR_SIZE || page_size != PAGE_SIZE) return 1;
  DESCRIPTOR.id = id;
  DESCRIPTOR.chip_size = chip_size;
  DESCRIPTOR.block_size = block_size;
  DESCRIPTOR.sector_size = sector_size;
  DESCRIPTOR.page_size = page_size;
  DESCRIPTOR.status_mask = status_mask;
  return 0;
}

void testrom_ets_delay_us(uint32_t us) { bed_delay_us(us); }

void testrom_uart_div_modify(uint32_t uart, uint32_t divider) {
  if (uart == 0) bed_uart_divider(divider);
}

void testrom_ets_wdt_disable(void) {}

/* Division as the chip's ROM provides it: the CPU has no divide instruction. */
uint32_t testrom___udivsi3(uint32_t n, uint32_t d) {
  uint32_t q = 0, r = 0;
  int32_t i;
  if (d == 0) return 0;
  for (i = 31; i >= 0; i--) {
    r = (r << 1) | ((n >> i) & 1u);
    if (r >= d) {
      r -= d;
      q |= 1u << i;
    }
  }
  return q;
}

uint32_t testrom___umodsi3(uint32_t n, uint32_t d) {
  uint32_t r = 0;
  int32_t i;
  if (d == 0) return n;
  for (i = 31; i >= 0; i--) {
    r = (r << 1) | ((n >> i) & 1u);
    if (r >= d) r -= d;
  }
  return r;
}

/* The JEDEC ID read through SPI0, which the flasher's driver does on the chip. */
static uint32_t rom_flash_id(void) {
  rule_attached("the JEDEC ID read");
  return bed_flash_jedec_id();
}

static const struct flasher_driver bed_driver = {
    bed_uart_start, bed_uart_receive, bed_uart_overrun, bed_uart_send_room, bed_uart_send,
    bed_uart_send_drain, rom_flash_id, bed_uart_idle,
};

/* ---- start, the ways out, and exceptions ---- */

void testrom_exception(uint32_t vector, uint32_t cause, uint32_t pc, uint32_t address) {
  bed_report("testrom: exception (vector ");
  bed_report_hex(vector);
  bed_report(", cause ");
  bed_report_hex(cause);
  bed_report(", pc ");
  bed_report_hex(pc);
  bed_report(", address ");
  bed_report_hex(address);
  bed_report(")\n");
  bed_exit(TESTROM_EXIT_EXCEPTION);
}

/* The boot-mode pins are latched at reset: the chip comes back into its UART loader. */
void testrom_reset(void) {
  bed_report("testrom: the flasher jumped to the reset vector: the chip is back in its UART loader\n");
  bed_exit(TESTROM_EXIT_RESET);
}

/* The ROM's boot path, reached with stack pointer sp: it boots the application from flash, on
 * the ROM's own stack as it was when the ROM jumped to the flasher. */
void testrom_boot(uint32_t sp) {
  if (sp != testrom_jump_stack) {
    bed_report("testrom: the boot path was entered with stack pointer ");
    bed_report_hex(sp);
    bed_report(", not the ROM's ");
    bed_report_hex(testrom_jump_stack);
    bed_report("\n");
    bed_exit(TESTROM_EXIT_EXCEPTION);
  }
  bed_report("testrom: the application started\n");
  bed_exit(TESTROM_EXIT_BOOT);
}

void testrom_flasher_returned(void) {
  bed_report("testrom: the flasher returned\n");
  bed_exit(TESTROM_EXIT_EXCEPTION);
}

void testrom_run_flasher(uint32_t entry) __attribute__((noreturn));

void testrom_main(void) {
  const uint32_t entry = bed_start();
  if (bed_never_start()) bed_wait_forever();
  *(const struct flasher_driver *volatile *)FLASHER_DRIVER_POINTER = &bed_driver;
  testrom_run_flasher(entry);
}
