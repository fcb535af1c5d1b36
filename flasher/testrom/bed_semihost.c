/* The test bed on qemu's sim machine (qemu-system-xtensa -M sim -semihosting): the flash chip
 * is a file of the host, NOR flash with the chip's timings; the UART is the emulator's standard
 * input (the receive FIFO, fed by the bridge at the line rate) and records on its standard output
 * (config.h); reports go to its standard error. The configuration comes from the block the bridge
 * loads at TESTROM_CONFIG_ADDRESS. */
#include <stdint.h>

#include "bed.h"
#include "config.h"

#define SYS_EXIT 1
#define SYS_READ 3
#define SYS_WRITE 4
#define SYS_OPEN 5
#define SYS_LSEEK 19
#define SYS_SELECT_ONE 29
#define SELECT_ONE_READ 1
#define SELECT_ONE_EXCEPT 3
#define OPEN_READ_WRITE 2

#define UART0_CLKDIV 0x60000014u
#define CCOUNT_PER_US TESTROM_CCOUNT_PER_US
#define SECTOR_ERASE_US 45000u
#define BLOCK_ERASE_US 150000u
#define PAGE_PROGRAM_US 700u /* a whole 256-byte page; a part of one takes its share */

struct config {
  uint32_t magic, entry, flash_size, jedec_id, divider, flags, corrupt_program, spoil_address;
  char path[TESTROM_PATH_MAX];
};

#define CONFIG (*(const volatile struct config *)TESTROM_CONFIG_ADDRESS)

struct bed_state {
  int32_t flash_fd;
  uint32_t flags;
  uint32_t flash_size;
  uint32_t programs;        /* program operations so far */
  uint32_t corrupt_program;
  uint32_t spoil_address;
  uint32_t spoil_reads;     /* reads that covered spoil_address */
  uint32_t idle_ticks;      /* CCOUNT spent waiting, not working */
  uint32_t polled_at;       /* working ticks at the last look at the FIFO */
  uint32_t longest_gap;     /* the most working ticks between two looks at the FIFO */
  uint32_t waited_us;       /* flash waits since the last look at the FIFO */
  uint32_t longest_wait_us; /* the most of them between two looks */
  uint32_t longest_stretch_ns; /* the longest stretch between two looks on the chip */
  uint32_t clock_low, clock_high; /* CCOUNT widened to 64 bits */
  uint8_t record[260];
  uint8_t scratch[256];
};

static struct bed_state bed;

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

/* CCOUNT in 64 bits: it wraps every 107 s, and the test ROM reads it far more often. */
static void clock64(uint32_t *low, uint32_t *high) {
  const uint32_t c = ccount();
  if (c < bed.clock_low) bed.clock_high++;
  bed.clock_low = c;
  *low = c;
  *high = bed.clock_high;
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

static void put_word(uint8_t *p, uint32_t value) {
  p[0] = (uint8_t)value;
  p[1] = (uint8_t)(value >> 8);
  p[2] = (uint8_t)(value >> 16);
  p[3] = (uint8_t)(value >> 24);
}

static void put_record(uint8_t *p, uint32_t tag, uint32_t value) {
  p[0] = (uint8_t)tag;
  put_word(p + 1, value);
}

static void write_all(const uint8_t *p, uint32_t n) {
  while (n != 0) {
    const int32_t done = simcall(SYS_WRITE, 1, (int32_t)(uintptr_t)p, (int32_t)n);
    if (done <= 0) continue; /* the bridge drains the pipe; try again */
    p += done;
    n -= (uint32_t)done;
  }
}

/* Waits like the chip, reading nothing meanwhile; the time counts as idle for measurements.
 * Outside measuring runs the emulator sleeps in the host for most of it (the emulated clock
 * follows the host's), so that waiting chips leave the host's processors to others. */
static void wait_us(uint32_t us) {
  const uint32_t start = ccount();
  const uint32_t ticks = us * CCOUNT_PER_US;
  if (us > 100u && !(bed.flags & TESTROM_FLAG_MEASURE)) {
    uint32_t timeout[2];
    timeout[0] = (us - 50u) / 1000000u;
    timeout[1] = (us - 50u) % 1000000u;
    simcall(SYS_SELECT_ONE, 1, SELECT_ONE_EXCEPT, (int32_t)(uintptr_t)timeout);
  }
  while (ccount() - start < ticks) {
  }
  bed.idle_ticks += ccount() - start;
}

void bed_delay_us(uint32_t us) { wait_us(us); }

/* A flash operation's wait: the bridge is told first, as the chip's FIFO keeps filling while the
 * flasher waits for the flash and cannot read it. */
static void flash_wait_us(uint32_t us) {
  uint8_t record[13];
  uint32_t low, high;
  bed.waited_us += us;
  if (!(bed.flags & TESTROM_FLAG_FLASH_TIMINGS)) return;
  clock64(&low, &high);
  record[0] = TESTROM_RECORD_FLASH_WAIT;
  put_word(record + 1, us);
  put_word(record + 5, low);
  put_word(record + 9, high);
  write_all(record, sizeof record);
  wait_us(us);
}

/* ---- the UART ---- */

void bed_uart_start(void) {}

/* A look at an empty FIFO counts as idle: the flasher polls it while it waits. */
uint32_t bed_uart_receive(uint8_t *dst, uint32_t room) {
  const uint32_t start = ccount();
  int32_t n;
  if (bed.polled_at != 0) {
    const uint32_t gap = start - bed.idle_ticks - bed.polled_at;
    const uint32_t stretch = gap * TESTROM_CHIP_NS_PER_TICK + bed.waited_us * 1000u;
    if (gap > bed.longest_gap) bed.longest_gap = gap;
    if (stretch > bed.longest_stretch_ns) bed.longest_stretch_ns = stretch;
  }
  if (bed.waited_us > bed.longest_wait_us) bed.longest_wait_us = bed.waited_us;
  bed.waited_us = 0;
  n = simcall(SYS_READ, 0, (int32_t)(uintptr_t)dst, (int32_t)room);
  if (n <= 0) bed.idle_ticks += ccount() - start;
  bed.polled_at = ccount() - bed.idle_ticks;
  return n > 0 ? (uint32_t)n : 0u;
}

uint32_t bed_uart_overrun(void) { return 0; }

uint32_t bed_uart_send_room(void) { return 255; }

void bed_uart_send(const uint8_t *src, uint32_t count) {
  uint32_t at = 0, i;
  if (bed.flags & TESTROM_FLAG_MEASURE) {
    put_record(bed.record, TESTROM_RECORD_CYCLES, ccount() - bed.idle_ticks);
    put_word(bed.record + 5, bed.longest_gap);
    put_word(bed.record + 9, bed.longest_wait_us);
    put_word(bed.record + 13, bed.longest_stretch_ns);
    bed.longest_gap = 0;
    bed.longest_wait_us = 0;
    bed.longest_stretch_ns = 0;
    at = 17;
  }
  bed.record[at] = TESTROM_RECORD_DATA;
  bed.record[at + 1] = (uint8_t)count;
  for (i = 0; i < count; i++) bed.record[at + 2 + i] = src[i];
  write_all(bed.record, at + 2 + count);
}

void bed_uart_send_drain(void) {}

/* Waits for input in the host (no instructions run meanwhile), at most a millisecond. */
void bed_uart_idle(void) {
  const uint32_t start = ccount();
  uint32_t timeout[2] = {0, 1000};
  simcall(SYS_SELECT_ONE, 0, SELECT_ONE_READ, (int32_t)(uintptr_t)timeout);
  bed.idle_ticks += ccount() - start;
}

void bed_uart_divider(uint32_t divider) {
  uint8_t record[5];
  *(volatile uint32_t *)UART0_CLKDIV = divider;
  put_record(record, TESTROM_RECORD_RATE, divider);
  write_all(record, sizeof record);
}

/* ---- the flash chip ---- */

/* Reads or writes the file at a flash address inside the chip (no wrap). */
static int file_io(int32_t call, uint32_t address, const uint8_t *p, uint32_t n) {
  if (simcall(SYS_LSEEK, bed.flash_fd, (int32_t)address, 0) != (int32_t)address) return 0;
  while (n != 0) {
    const int32_t done = simcall(call, bed.flash_fd, (int32_t)(uintptr_t)p, (int32_t)n);
    if (done <= 0) return 0;
    p += done;
    n -= (uint32_t)done;
  }
  return 1;
}

/* The chip ignores the address bits above its size: an address past the end wraps. */
static int flash_io(int32_t call, uint32_t address, const uint8_t *p, uint32_t n) {
  while (n != 0) {
    const uint32_t at = address % bed.flash_size;
    const uint32_t part = n < bed.flash_size - at ? n : bed.flash_size - at;
    if (!file_io(call, at, p, part)) return 0;
    address += part;
    p += part;
    n -= part;
  }
  return 1;
}

uint32_t bed_flash_jedec_id(void) { return CONFIG.jedec_id; }

int bed_flash_read(uint32_t address, uint8_t *dst, uint32_t n) {
  if (!flash_io(SYS_READ, address, dst, n)) return 0;
  /* The spoiled-read fault: every other read that covers the address, the first included,
   * returns its byte with the lowest bit flipped. */
  if (bed.spoil_address != 0xFFFFFFFFu && bed.spoil_address - address < n) {
    if (bed.spoil_reads++ % 2u == 0) dst[bed.spoil_address - address] ^= 1u;
  }
  return 1;
}

/* Programs like NOR flash: each byte becomes old AND new. timed: a real program, which takes
 * the chip's time and counts for the corrupted-program fault; otherwise a no-op run of the code
 * (n at most 256). */
static int program(uint32_t address, const uint8_t *src, uint32_t n, int timed) {
  uint32_t i;
  if (!flash_io(SYS_READ, address, bed.scratch, n)) return 0;
  for (i = 0; i < n; i++) bed.scratch[i] &= src[i];
  if (timed && bed.programs == bed.corrupt_program) {
    for (i = 0; i < n; i++) {
      if (bed.scratch[i] != 0) {
        bed.scratch[i] &= (uint8_t)(bed.scratch[i] - 1u); /* clears the lowest bit set */
        break;
      }
    }
    if (i == n) bed.corrupt_program++; /* nothing to clear here: the next program then */
  }
  if (timed) bed.programs++;
  if (!flash_io(SYS_WRITE, address, bed.scratch, n)) return 0;
  if (timed) flash_wait_us((PAGE_PROGRAM_US * n + 255u) / 256u);
  return 1;
}

int bed_flash_program(uint32_t address, const uint8_t *src, uint32_t n) {
  return n <= sizeof bed.scratch && program(address, src, n, 1);
}

int bed_flash_erase(uint32_t address, uint32_t size) {
  uint32_t i;
  /* The short-erase fault leaves the region's last byte alone. */
  const uint32_t end = (bed.flags & TESTROM_FLAG_SHORT_ERASE) ? size - 1u : size;
  for (i = 0; i < sizeof bed.scratch; i++) bed.scratch[i] = 0xFF;
  for (i = 0; i < end; i += sizeof bed.scratch) {
    const uint32_t n = end - i < sizeof bed.scratch ? end - i : (uint32_t)sizeof bed.scratch;
    if (!flash_io(SYS_WRITE, address + i, bed.scratch, n)) return 0;
  }
  flash_wait_us(size > 4096u ? BLOCK_ERASE_US : SECTOR_ERASE_US);
  return 1;
}

/* ---- start ---- */

uint32_t bed_start(void) {
  char path[TESTROM_PATH_MAX];
  uint32_t i;
  if (CONFIG.magic != TESTROM_CONFIG_MAGIC) {
    bed_report("testrom: no configuration\n");
    bed_exit(TESTROM_EXIT_NO_FLASH);
  }
  for (i = 0; i + 1 < TESTROM_PATH_MAX && CONFIG.path[i] != 0; i++) path[i] = CONFIG.path[i];
  path[i] = 0;
  bed.flags = CONFIG.flags;
  bed.flash_size = CONFIG.flash_size;
  bed.corrupt_program = CONFIG.corrupt_program;
  bed.spoil_address = CONFIG.spoil_address;
  bed.flash_fd = simcall(SYS_OPEN, (int32_t)(uintptr_t)path, OPEN_READ_WRITE, 0);
  if (bed.flash_fd < 0 || bed.flash_size == 0) {
    bed_report("testrom: cannot open the flash file\n");
    bed_exit(TESTROM_EXIT_NO_FLASH);
  }
  *(volatile uint32_t *)UART0_CLKDIV = CONFIG.divider;
  /* The emulator translates code when it first runs it, which can take longer than the FIFO
   * lasts at high rates: run the flash routines once now, reading a page and programming it with
   * 0xFF, which changes nothing. */
  {
    uint8_t ones[256];
    for (i = 0; i < sizeof ones; i++) ones[i] = 0xFF;
    if (!flash_io(SYS_READ, 0, bed.scratch, sizeof bed.scratch) || !program(0, ones, sizeof ones, 0)) {
      bed_report("testrom: cannot use the flash file\n");
      bed_exit(TESTROM_EXIT_NO_FLASH);
    }
    wait_us(1);
  }
  return CONFIG.entry;
}

int bed_never_start(void) { return (bed.flags & TESTROM_FLAG_NEVER_START) != 0; }

void bed_wait_forever(void) {
  for (;;) bed_uart_idle();
}
