/* The test ROM: what stands in for the chip's ROM when the flasher runs on an emulated lx106
 * (qemu-system-xtensa -M sim -semihosting). It starts first, sets up the flash file and the
 * UART divider register from the configuration the bridge loaded (config.h), points the
 * flasher's driver table at its own semihosting UART, and jumps to the flasher's entry. Its ROM
 * functions sit at the real ROM's addresses (vectors.S) and work on the flash file like NOR
 * flash: programming only clears bits, erasing sets 0xFF, each taking the chip's time. */
#include <stdint.h>

#include "config.h"
#include "driver.h"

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
#define PAGE_PROGRAM_US 700u

struct config {
  uint32_t magic, entry, flash_size, jedec_id, divider, flags, corrupt_page;
  char path[TESTROM_PATH_MAX];
};

#define CONFIG (*(const volatile struct config *)TESTROM_CONFIG_ADDRESS)

struct testrom_state {
  int32_t flash_fd;
  uint32_t flags;
  uint32_t flash_size;
  uint32_t descriptor_size; /* what SPIParamCfg set; 0 until then: nothing is reachable */
  uint32_t pages;           /* pages programmed so far */
  uint32_t corrupt_page;
  uint32_t idle_ticks;      /* CCOUNT spent waiting, not working */
  uint32_t polled_at;       /* working ticks at the last look at the FIFO */
  uint32_t longest_gap;     /* the most working ticks between two looks at the FIFO */
  uint32_t waited_us;       /* flash waits since the last look at the FIFO */
  uint32_t longest_wait_us; /* the most of them between two looks */
  uint32_t clock_low, clock_high; /* CCOUNT widened to 64 bits */
  uint8_t record[260];
  uint8_t scratch[256];
};

static struct testrom_state rom;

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
  if (c < rom.clock_low) rom.clock_high++;
  rom.clock_low = c;
  *low = c;
  *high = rom.clock_high;
}

static uint32_t length_of(const char *s) {
  uint32_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

static void report(const char *text) {
  simcall(SYS_WRITE, 2, (int32_t)(uintptr_t)text, (int32_t)length_of(text));
}

static void report_hex(uint32_t v) {
  char text[11];
  uint32_t i;
  text[0] = '0';
  text[1] = 'x';
  for (i = 0; i < 8; i++) text[2 + i] = "0123456789ABCDEF"[(v >> (28 - 4 * i)) & 15u];
  text[10] = 0;
  report(text);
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
  if (us > 100u && !(rom.flags & TESTROM_FLAG_MEASURE)) {
    uint32_t timeout[2];
    timeout[0] = (us - 50u) / 1000000u;
    timeout[1] = (us - 50u) % 1000000u;
    simcall(SYS_SELECT_ONE, 1, SELECT_ONE_EXCEPT, (int32_t)(uintptr_t)timeout);
  }
  while (ccount() - start < ticks) {
  }
  rom.idle_ticks += ccount() - start;
}

/* A flash operation's wait: the bridge is told first, as the chip's FIFO keeps filling while the
 * flasher waits for the flash and cannot read it. */
static void flash_wait_us(uint32_t us) {
  uint8_t record[13];
  uint32_t low, high;
  rom.waited_us += us;
  if (!(rom.flags & TESTROM_FLAG_FLASH_TIMINGS)) return;
  clock64(&low, &high);
  record[0] = TESTROM_RECORD_FLASH_WAIT;
  put_word(record + 1, us);
  put_word(record + 5, low);
  put_word(record + 9, high);
  write_all(record, sizeof record);
  wait_us(us);
}

/* ---- the semihosting UART ---- */

static void semi_start(void) {}

/* A look at an empty FIFO counts as idle: the flasher polls it while it waits. */
static uint32_t semi_receive(uint8_t *dst, uint32_t room) {
  const uint32_t start = ccount();
  int32_t n;
  if (rom.polled_at != 0 && start - rom.idle_ticks - rom.polled_at > rom.longest_gap)
    rom.longest_gap = start - rom.idle_ticks - rom.polled_at;
  if (rom.waited_us > rom.longest_wait_us) rom.longest_wait_us = rom.waited_us;
  rom.waited_us = 0;
  n = simcall(SYS_READ, 0, (int32_t)(uintptr_t)dst, (int32_t)room);
  if (n <= 0) rom.idle_ticks += ccount() - start;
  rom.polled_at = ccount() - rom.idle_ticks;
  return n > 0 ? (uint32_t)n : 0u;
}

static uint32_t semi_overrun(void) { return 0; }

static uint32_t semi_send_room(void) { return 255; }

static void semi_send(const uint8_t *src, uint32_t count) {
  uint32_t at = 0, i;
  if (rom.flags & TESTROM_FLAG_MEASURE) {
    put_record(rom.record, TESTROM_RECORD_CYCLES, ccount() - rom.idle_ticks);
    put_word(rom.record + 5, rom.longest_gap);
    put_word(rom.record + 9, rom.longest_wait_us);
    rom.longest_gap = 0;
    rom.longest_wait_us = 0;
    at = 13;
  }
  rom.record[at] = TESTROM_RECORD_DATA;
  rom.record[at + 1] = (uint8_t)count;
  for (i = 0; i < count; i++) rom.record[at + 2 + i] = src[i];
  write_all(rom.record, at + 2 + count);
}

static void semi_send_drain(void) {}

static uint32_t semi_flash_id(void) { return CONFIG.jedec_id; }

/* Waits for input in the host (no instructions run meanwhile), at most a millisecond. */
static void semi_idle(void) {
  const uint32_t start = ccount();
  uint32_t timeout[2] = {0, 1000};
  simcall(SYS_SELECT_ONE, 0, SELECT_ONE_READ, (int32_t)(uintptr_t)timeout);
  rom.idle_ticks += ccount() - start;
}

static const struct flasher_driver semihost_driver = {
    semi_start, semi_receive, semi_overrun, semi_send_room, semi_send, semi_send_drain,
    semi_flash_id, semi_idle,
};

/* ---- the flash ---- */

static int reachable(uint32_t address, uint32_t size) {
  const uint32_t limit = rom.descriptor_size < rom.flash_size ? rom.descriptor_size : rom.flash_size;
  return size <= limit && address <= limit - size;
}

static int flash_io(int32_t call, uint32_t address, const uint8_t *p, uint32_t n) {
  if (simcall(SYS_LSEEK, rom.flash_fd, (int32_t)address, 0) != (int32_t)address) return 0;
  while (n != 0) {
    const int32_t done = simcall(call, rom.flash_fd, (int32_t)(uintptr_t)p, (int32_t)n);
    if (done <= 0) return 0;
    p += done;
    n -= (uint32_t)done;
  }
  return 1;
}

static int fill_erased(uint32_t address, uint32_t size) {
  uint32_t i;
  /* The short-erase fault leaves the region's last byte alone. */
  const uint32_t end = (rom.flags & TESTROM_FLAG_SHORT_ERASE) ? size - 1u : size;
  for (i = 0; i < sizeof rom.scratch; i++) rom.scratch[i] = 0xFF;
  for (i = 0; i < end; i += sizeof rom.scratch) {
    const uint32_t n = end - i < sizeof rom.scratch ? end - i : (uint32_t)sizeof rom.scratch;
    if (!flash_io(SYS_WRITE, address + i, rom.scratch, n)) return 0;
  }
  return 1;
}

int testrom_SPIRead(uint32_t address, uint8_t *dst, uint32_t size) {
  if (!reachable(address, size)) return 1;
  return flash_io(SYS_READ, address, dst, size) ? 0 : 1;
}

/* Programs like NOR flash: each byte becomes old AND new. timed: a real program, which takes
 * the chip's time and counts for the corrupted-page fault; otherwise a no-op run of the code. */
static int program(uint32_t address, const uint8_t *src, uint32_t size, int timed) {
  uint32_t done = 0;
  while (done < size) {
    /* Up to the end of the flash page, as the chip's page program does. */
    uint32_t n = 256u - ((address + done) & 255u), i;
    if (n > size - done) n = size - done;
    if (!flash_io(SYS_READ, address + done, rom.scratch, n)) return 1;
    for (i = 0; i < n; i++) rom.scratch[i] &= src[done + i];
    if (timed && rom.pages == rom.corrupt_page) {
      for (i = 0; i < n; i++) {
        if (rom.scratch[i] != 0) {
          rom.scratch[i] &= (uint8_t)(rom.scratch[i] - 1u); /* clears the lowest bit set */
          break;
        }
      }
      if (i == n) rom.corrupt_page++; /* nothing to clear here: the next page then */
    }
    if (timed) rom.pages++;
    if (!flash_io(SYS_WRITE, address + done, rom.scratch, n)) return 1;
    if (timed) flash_wait_us(PAGE_PROGRAM_US);
    done += n;
  }
  return 0;
}

int testrom_SPIWrite(uint32_t address, const uint8_t *src, uint32_t size) {
  if (!reachable(address, size)) return 1;
  return program(address, src, size, 1);
}

int testrom_SPIEraseSector(uint32_t sector) {
  if (sector >= 4096u || !reachable(sector * 4096u, 4096u)) return 1;
  if (!fill_erased(sector * 4096u, 4096u)) return 1;
  flash_wait_us(SECTOR_ERASE_US);
  return 0;
}

int testrom_SPIEraseBlock(uint32_t block) {
  if (block >= 256u || !reachable(block * 65536u, 65536u)) return 1;
  if (!fill_erased(block * 65536u, 65536u)) return 1;
  flash_wait_us(BLOCK_ERASE_US);
  return 0;
}

int testrom_SPIUnlock(void) { return 0; }

int testrom_SPIParamCfg(uint32_t id, uint32_t chip_size, uint32_t block_size, uint32_t sector_size,
                        uint32_t page_size, uint32_t status_mask) {
  (void)id;
  (void)status_mask;
  if (block_size != 65536u || sector_size != 4096u || page_size != 256u) return 1;
  rom.descriptor_size = chip_size;
  return 0;
}

void testrom_Wait_SPI_Idle(void) {}

void testrom_ets_delay_us(uint32_t us) { wait_us(us); }

void testrom_uart_div_modify(uint32_t uart, uint32_t divider) {
  uint8_t record[5];
  if (uart != 0) return;
  *(volatile uint32_t *)UART0_CLKDIV = divider;
  put_record(record, TESTROM_RECORD_RATE, divider);
  write_all(record, sizeof record);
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

/* ---- start, reset and exceptions ---- */

void testrom_exception(uint32_t vector, uint32_t cause, uint32_t pc, uint32_t address) {
  report("testrom: exception (vector ");
  report_hex(vector);
  report(", cause ");
  report_hex(cause);
  report(", pc ");
  report_hex(pc);
  report(", address ");
  report_hex(address);
  report(")\n");
  simcall(SYS_EXIT, TESTROM_EXIT_EXCEPTION, 0, 0);
}

void testrom_reset(void) {
  report("testrom: the flasher restarted the chip\n");
  simcall(SYS_EXIT, TESTROM_EXIT_RESET, 0, 0);
}

void testrom_main(void) {
  char path[TESTROM_PATH_MAX];
  uint32_t i;
  if (CONFIG.magic != TESTROM_CONFIG_MAGIC) {
    report("testrom: no configuration\n");
    simcall(SYS_EXIT, TESTROM_EXIT_NO_FLASH, 0, 0);
  }
  for (i = 0; i + 1 < TESTROM_PATH_MAX && CONFIG.path[i] != 0; i++) path[i] = CONFIG.path[i];
  path[i] = 0;
  rom.flags = CONFIG.flags;
  rom.flash_size = CONFIG.flash_size;
  rom.corrupt_page = CONFIG.corrupt_page;
  rom.flash_fd = simcall(SYS_OPEN, (int32_t)(uintptr_t)path, OPEN_READ_WRITE, 0);
  if (rom.flash_fd < 0) {
    report("testrom: cannot open the flash file\n");
    simcall(SYS_EXIT, TESTROM_EXIT_NO_FLASH, 0, 0);
  }
  *(volatile uint32_t *)UART0_CLKDIV = CONFIG.divider;
  /* The emulator translates code when it first runs it, which can take longer than the FIFO
   * lasts at high rates: run the flash routines once now, reading a page and programming it with
   * 0xFF, which changes nothing. */
  {
    uint8_t ones[256];
    for (i = 0; i < sizeof ones; i++) ones[i] = 0xFF;
    if (!flash_io(SYS_READ, 0, rom.scratch, sizeof rom.scratch) || program(0, ones, sizeof ones, 0) != 0) {
      report("testrom: cannot use the flash file\n");
      simcall(SYS_EXIT, TESTROM_EXIT_NO_FLASH, 0, 0);
    }
    wait_us(1);
  }
  if (rom.flags & TESTROM_FLAG_NEVER_START) {
    for (;;) semi_idle();
  }
  *(const struct flasher_driver *volatile *)FLASHER_DRIVER_POINTER = &semihost_driver;
  ((void (*)(void))CONFIG.entry)();
  report("testrom: the flasher returned\n");
  simcall(SYS_EXIT, TESTROM_EXIT_EXCEPTION, 0, 0);
}
