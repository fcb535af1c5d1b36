/* The test ROM: what stands in for the chip's ROM on the emulated ESP8266. It starts first and
 * jumps to the entry of the program the UART loader was told to start (our flasher, or any
 * other), which then drives the chip's UART and SPI0 registers itself. Its ROM functions sit at
 * the real ROM's addresses (vectors.S), work on the SPI0 and UART registers the way the ROM
 * does (bed_chip.c), and refuse what the chip's ROM cannot do:
 *
 *   rule                                               broken: what the function does
 *   the flash is attached first (SelectSpiFunction      every flash function and the JEDEC read
 *     and spi_flash_attach)                              crash, naming the function
 *   Wait_SPI_Idle is given the ROM's flash descriptor   crash
 *   SPIRead stores whole words: ceil(length / 4) of     a buffer not word-aligned: the CPU's
 *     them, whatever the address and the length          alignment exception; up to 3 bytes
 *                                                        after the length overwritten
 *   SPIWrite takes a length that is a multiple of 4     status 1, nothing written; a source
 *     and reads its source a word at a time              not word-aligned: the exception
 *   addresses, sectors and blocks inside the size in    status 1
 *     the descriptor (preset to 4 MiB, as the ROM's
 *     own flash boot needs it before anything calls
 *     SPIParamCfg; the size itself is a guess)
 *   SPIUnlock and spi_flash_attach return while the     a command sent to the flash before it
 *     flash still writes its status register             is idle again is ignored
 *   the ROM's waits have no limit                       with no flash answering, a hang
 *
 * Nothing is refused that the chip's ROM takes: SPIParamCfg stores whatever it is given.
 *   the reset vector comes back into the UART loader    the run ends: TESTROM_EXIT_RESET
 *   the boot path (where a program the loader started  the run ends: TESTROM_EXIT_BOOT, the
 *     returns to) runs on the ROM's own stack            application started; a crash on any
 *                                                        other stack
 *   a ROM function this ROM does not provide            the run ends, naming its address
 *
 * Level-1 interrupts reach the handlers that ets_isr_attach registered, as in the ROM. */
#include <stdint.h>

#include "bed.h"
#include "config.h"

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
    &testrom_flashchip.descriptor, {0x1640EFu, 4u << 20, BLOCK_SIZE, SECTOR_SIZE, PAGE_SIZE, 0xFFFFu}};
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
  bed_flash_attach(DESCRIPTOR.status_mask);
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
  bed_flash_wait_idle(DESCRIPTOR.status_mask);
  return 0;
}

int testrom_SPIRead(uint32_t address, uint8_t *dst, uint32_t size) {
  rule_attached("SPIRead");
  if (!rule_inside(address, size)) return 1;
  return bed_flash_read(address, dst, size, DESCRIPTOR.status_mask) ? 0 : 1;
}

/* Up to the end of each flash page, 32 bytes per program command, as the ROM does, each waited
 * for before the next. */
int testrom_SPIWrite(uint32_t address, const uint8_t *src, uint32_t size) {
  uint32_t done = 0;
  rule_attached("SPIWrite");
  if ((size & 3u) != 0 || !rule_inside(address, size)) return 1;
  while (done < size) {
    uint32_t n = PAGE_SIZE - ((address + done) & (PAGE_SIZE - 1u));
    if (n > PROGRAM_COMMAND) n = PROGRAM_COMMAND;
    if (n > size - done) n = size - done;
    if (!bed_flash_program(address + done, src + done, n, DESCRIPTOR.status_mask)) return 1;
    done += n;
  }
  return 0;
}

int testrom_SPIEraseSector(uint32_t sector) {
  rule_attached("SPIEraseSector");
  if (sector >= DESCRIPTOR.chip_size / SECTOR_SIZE) return 1;
  return bed_flash_erase(sector * SECTOR_SIZE, SECTOR_SIZE, DESCRIPTOR.status_mask) ? 0 : 1;
}

int testrom_SPIEraseBlock(uint32_t block) {
  rule_attached("SPIEraseBlock");
  if (block >= DESCRIPTOR.chip_size / BLOCK_SIZE) return 1;
  return bed_flash_erase(block * BLOCK_SIZE, BLOCK_SIZE, DESCRIPTOR.status_mask) ? 0 : 1;
}

int testrom_SPIEraseChip(void) {
  rule_attached("SPIEraseChip");
  return bed_flash_erase(0, 0, DESCRIPTOR.status_mask) ? 0 : 1;
}

/* Clears the flash's protection bits and returns 0 while the flash still writes them. */
int testrom_SPIUnlock(void) {
  rule_attached("SPIUnlock");
  bed_flash_write_status(0, DESCRIPTOR.status_mask);
  return 0;
}

/* Only writes the descriptor, whatever it is given: no flash access, so no attach needed. */
int testrom_SPIParamCfg(uint32_t id, uint32_t chip_size, uint32_t block_size, uint32_t sector_size,
                        uint32_t page_size, uint32_t status_mask) {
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

int testrom_uart_tx_one_char(uint8_t byte) {
  bed_uart_tx(byte);
  return 0;
}

/* ---- interrupts ---- */

struct isr {
  void (*handler)(void *);
  void *arg;
};

static struct isr isrs[16];

void testrom_ets_isr_attach(uint32_t number, void (*handler)(void *), void *arg) {
  isrs[number & 15u].handler = handler;
  isrs[number & 15u].arg = arg;
}

void testrom_ets_isr_unmask(uint32_t mask) {
  uint32_t enabled;
  __asm__ volatile("rsr %0, intenable" : "=r"(enabled));
  enabled |= mask;
  __asm__ volatile("wsr %0, intenable; rsync" ::"r"(enabled));
}

void testrom_ets_isr_mask(uint32_t mask) {
  uint32_t enabled;
  __asm__ volatile("rsr %0, intenable" : "=r"(enabled));
  enabled &= ~mask;
  __asm__ volatile("wsr %0, intenable; rsync" ::"r"(enabled));
}

/* The level-1 interrupt vector's dispatch (vectors.S saves and restores the registers). */
void testrom_interrupt(void) {
  uint32_t pending, enabled, i;
  __asm__ volatile("rsr %0, interrupt" : "=r"(pending));
  __asm__ volatile("rsr %0, intenable" : "=r"(enabled));
  pending &= enabled;
  for (i = 0; i < 16; i++) {
    if (!(pending & (1u << i))) continue;
    if (isrs[i].handler == 0) {
      bed_report("testrom: interrupt ");
      bed_report_hex(i);
      bed_report(" is enabled but no handler is attached\n");
      bed_exit(TESTROM_EXIT_EXCEPTION);
    }
    isrs[i].handler(isrs[i].arg);
  }
}

/* ---- memory ---- */

/* Whole words where the addresses and the length allow it (instruction RAM takes nothing else). */
void *testrom_memcpy(void *dst, const void *src, uint32_t n) {
  uint8_t *d = dst;
  const uint8_t *s = src;
  if ((((uint32_t)(uintptr_t)d | (uint32_t)(uintptr_t)s | n) & 3u) == 0) {
    uint32_t *dw = dst;
    const uint32_t *sw = src;
    for (; n != 0; n -= 4) *dw++ = *sw++;
  } else {
    while (n-- != 0) *d++ = *s++;
  }
  return dst;
}

void *testrom_memmove(void *dst, const void *src, uint32_t n) {
  uint8_t *d = dst;
  const uint8_t *s = src;
  if (d <= s || d >= s + n) return testrom_memcpy(dst, src, n);
  while (n-- != 0) d[n] = s[n];
  return dst;
}

void *testrom_memset(void *dst, int value, uint32_t n) {
  uint8_t *d = dst;
  if ((((uint32_t)(uintptr_t)d | n) & 3u) == 0) {
    uint32_t *dw = dst;
    const uint32_t word = 0x01010101u * (uint8_t)value;
    for (; n != 0; n -= 4) *dw++ = word;
  } else {
    while (n-- != 0) *d++ = (uint8_t)value;
  }
  return dst;
}

/* ---- MD5 (RFC 1321), with the ROM's context: state, bit count, the block being filled ---- */

struct md5_context {
  uint32_t state[4];
  uint32_t bits[2];
  uint8_t block[64];
};

static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
static const uint8_t md5_r[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

static void md5_block(uint32_t state[4], const uint8_t *p) {
  uint32_t m[16], a = state[0], b = state[1], c = state[2], d = state[3], i;
  for (i = 0; i < 16; i++)
    m[i] = p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 | (uint32_t)p[4 * i + 3] << 24;
  for (i = 0; i < 64; i++) {
    uint32_t f, g, t;
    const uint32_t round = i >> 4;
    if (round == 0) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (round == 1) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15u;
    } else if (round == 2) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15u;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15u;
    }
    t = a + f + md5_k[i] + m[g];
    a = d;
    d = c;
    c = b;
    {
      const uint32_t r = md5_r[round * 4 + (i & 3u)];
      b = b + ((t << r) | (t >> (32 - r)));
    }
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void testrom_MD5Init(struct md5_context *ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  ctx->bits[0] = 0;
  ctx->bits[1] = 0;
}

void testrom_MD5Update(struct md5_context *ctx, const uint8_t *data, uint32_t n) {
  uint32_t used = (ctx->bits[0] >> 3) & 63u;
  const uint32_t low = ctx->bits[0] + (n << 3);
  if (low < ctx->bits[0]) ctx->bits[1]++;
  ctx->bits[0] = low;
  ctx->bits[1] += n >> 29;
  while (n != 0) {
    ctx->block[used++] = *data++;
    n--;
    if (used == 64) {
      md5_block(ctx->state, ctx->block);
      used = 0;
    }
  }
}

void testrom_MD5Final(uint8_t digest[16], struct md5_context *ctx) {
  uint8_t length[8];
  const uint8_t one = 0x80, zero = 0;
  uint32_t i;
  for (i = 0; i < 8; i++) length[i] = (uint8_t)(ctx->bits[i / 4] >> (8 * (i & 3u)));
  testrom_MD5Update(ctx, &one, 1);
  while (((ctx->bits[0] >> 3) & 63u) != 56u) testrom_MD5Update(ctx, &zero, 1);
  testrom_MD5Update(ctx, length, 8);
  for (i = 0; i < 16; i++) digest[i] = (uint8_t)(ctx->state[i / 4] >> (8 * (i & 3u)));
}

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

/* ---- start, the ways out, and exceptions ---- */

#define ROM_END 0x40010000u /* the chip's ROM; this ROM's own code lies above it */

void testrom_exception(uint32_t vector, uint32_t cause, uint32_t pc, uint32_t address, uint32_t a0) {
  if (cause == 0 && pc >= 0x40000000u && pc < ROM_END) {
    /* IllegalInstruction where the ROM has no code of ours: a ROM function we lack */
    bed_report("testrom: a call to ");
    bed_report_hex(pc);
    bed_report(", a ROM function this test ROM does not provide (return address ");
    bed_report_hex(a0);
    bed_report(")\n");
    bed_exit(TESTROM_EXIT_EXCEPTION);
  }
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
  bed_report("testrom: the flasher jumped to the reset vector: "
             "the chip is back in its UART loader\n");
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
  testrom_run_flasher(entry);
}
