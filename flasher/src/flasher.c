/* The flasher: runs in the chip's RAM after the ROM's RAM download, and speaks the protocol of
 * protocol.h over the ROM's UART at the rate the ROM left it at.
 *
 * Reception never stops for long: the line is read into SLOTS receive buffers (unescaped SLIP
 * frames) between small units of work, 32 bytes of inflating (or a step of a block's header),
 * 128 bytes read from the flash and hashed or checked as erased (each 32-byte read keeps SPI0's
 * bus for 22 us), 512 bytes of checking a CRC-32, and while an answer waits for room in the
 * transmit FIFO. Requests are done in the order they arrived and answered
 * when their buffer is free again.
 *
 * The flash is never waited for while there is other work: an erase or a 32-byte piece of
 * programming is started through SPI0 and left to run, and the flasher inflates and reads the
 * line meanwhile, asking the flash's status register at each look at the line whether it can
 * start the next. A write erases in step with its data: each sector or 64 KiB block is erased
 * (and read back as erased) just ahead of the first byte that lands in it.
 *
 * Memory: code and literals in instruction RAM, everything else (this file's buffers, the
 * inflater's window and tables, the stack) in data RAM below the ROM's own; see flasher.ld. */
#include <stdint.h>

#include "../protocol.h"
#include "bytes.h"
#include "crc32.h"
#include "driver.h"
#include "inflate.h"
#include "md5.h"
#include "rom.h"

struct selftest_case {
  const uint8_t *packed;
  uint32_t packed_size;
  uint32_t size;
  uint32_t crc;
  uint8_t md5[16];
};
#include "selftest_data.h"

#define SLOTS 4u
#define SLOT_SIZE (FLASHER_HEADER_SIZE + 4096u)
/* The units of work between two looks at the line. At FLASHER_RATE_MAX the FIFO's 128 bytes
 * last 0.43 ms; a stretch between two looks must stay below half of that at 52 MHz, the flash
 * reads' time on the bus included (flasher/README.md has the measured figures). Pages are programmed in pieces of 32 bytes, as
 * the ROM's own program command moves them. */
#define READ_CHUNK 128u     /* bytes read back and checked erased */
#define HASH_CHUNK 128u     /* bytes read and hashed */
#define CRC_CHUNK 512u      /* bytes of a request checked against its CRC-32 */
#define INFLATE_STEP 32u    /* bytes inflated */
#define PROGRAM_PIECE 32u   /* bytes programmed by one page program command */
#define READ_PACKET_MAX 4096u
#if INFLATE_WINDOW_SIZE != FLASHER_WINDOW_SIZE
#error "the host times its answers by the window's size"
#endif

/* The driver in use; the test ROM of an emulated chip replaces it before starting us. */
extern const struct flasher_driver chip_driver;
const struct flasher_driver *flasher_driver_in_use
    __attribute__((section(".driver_pointer"), used)) = &chip_driver;
#define DRIVER flasher_driver_in_use

enum slot_flags { SLOT_BAD_ESCAPE = 1u, SLOT_TOO_LONG = 2u, SLOT_OVERRUN = 4u };

struct receiver {
  uint32_t in_frame;
  uint32_t escape;
  uint32_t slot;      /* the slot being filled, SLOTS when the frame has no slot (all busy) */
  uint32_t fill;
  uint32_t flags;
  uint32_t overrun;   /* the UART lost bytes since the frame began */
  uint32_t lost_frames; /* frames dropped for want of a slot, still to be answered */
  uint32_t lost_command;
  /* Slots: free ones, and the ready ones in the order they arrived. */
  uint32_t busy[SLOTS];
  uint32_t length[SLOTS];
  uint32_t flag[SLOTS];
  uint32_t ready[SLOTS];
  uint32_t ready_head, ready_count;
};

/* The erases of a region, planned a group at a time: a group is the region's part of one 64 KiB
 * block. Its sectors are read first, and only those that do not read all 0xFF are erased (a
 * factory-fresh chip, or the tail of a partition, needs no erase at all); the whole block at once
 * where that costs less than their sector erases. Each erase is read back as all 0xFF. */
struct erase_plan {
  uint32_t end;       /* the region's end, on a sector */
  uint32_t erased;    /* [start, erased): an erase started, or read as blank */
  uint32_t checked;   /* [start, checked): reads all 0xFF */
  uint32_t group_end; /* the group begins at erased; 0 when no group is planned */
  uint32_t scan;      /* the group's next bytes to read */
  uint32_t dirty;     /* the group's sectors that hold data, bit n for the sector at erased + n * 4 KiB */
  uint32_t dirty_count;
  uint32_t known;     /* the group's sectors that the comparison read blank, bit n as in dirty */
  uint32_t block;     /* the group is a whole block and is erased as one */
  uint32_t blank;     /* sectors left unerased because they read blank */
};

/* A write: the inflater fills the window, the flash takes the window's bytes a piece at a time
 * once their sector is erased and read back; erases go ahead of the programming. */
struct writer {
  uint32_t active;
  uint32_t address, size, packed;
  uint32_t sequence;
  uint32_t programmed; /* bytes from address whose program command has gone to the flash */
  uint32_t verified;   /* bytes from address read back from the flash, once programmed, into md5 */
  struct md5_state md5; /* of what the flash holds in [address, address + verified) */
  struct erase_plan plan; /* of [address, address + size rounded up to a sector) */
  uint32_t done;       /* the deflate stream has ended */
  uint32_t error;      /* the flash failed: the write is over */
};

/* The command the flash works on, started and not yet seen finished. */
struct flash_job {
  uint32_t busy;
  uint32_t started; /* CCOUNT at its start */
  uint32_t limit;   /* cycles it may take */
};

static uint8_t slot_bytes[SLOTS][SLOT_SIZE] __attribute__((aligned(4)));
static uint8_t window[INFLATE_WINDOW_SIZE] __attribute__((aligned(4)));
static uint8_t read_buffer[READ_PACKET_MAX + 4] __attribute__((aligned(4)));
static uint8_t hash_buffer[READ_CHUNK + 4] __attribute__((aligned(4)));
static uint8_t piece[PROGRAM_PIECE] __attribute__((aligned(4)));
static uint8_t tx_stage[64];
static uint32_t tx_fill;
static struct receiver rx;
static struct writer wr;
static struct flash_job job;
static struct inflate_state inflater;
/* Sectors that the last FLASHER_HASH over them read as all 0xFF, a bit each, and that no erase
 * plan has taken since: a write after the comparison need not read them again to know that they
 * are blank (an erase plan forgets the sectors it plans, which it erases or programs). */
static uint32_t known_blank[FLASHER_FLASH_LIMIT / FLASHER_SECTOR_SIZE / 32u];
static uint32_t line_rate; /* the rate the host last told us, 0 until then */
static uint32_t setup_error; /* the error of the step at start that failed, or NONE */

/* Back on the ROM's stack into its boot path, which starts the application (entry.S). */
void flasher_boot_application(void) __attribute__((noreturn));

/* ---- reception ---- */

static void frame_begin(void) {
  uint32_t i;
  rx.in_frame = 1;
  rx.escape = 0;
  rx.fill = 0;
  rx.flags = rx.overrun ? SLOT_OVERRUN : 0u;
  rx.overrun = 0;
  rx.slot = SLOTS;
  for (i = 0; i < SLOTS; i++) {
    if (!rx.busy[i]) {
      rx.slot = i;
      rx.busy[i] = 1;
      break;
    }
  }
}

static void frame_end(void) {
  if (rx.slot == SLOTS) {
    rx.lost_frames++;
  } else {
    const uint32_t at = (rx.ready_head + rx.ready_count) % SLOTS;
    rx.length[rx.slot] = rx.fill;
    rx.flag[rx.slot] = rx.flags | (rx.overrun ? SLOT_OVERRUN : 0u);
    rx.ready[at] = rx.slot;
    rx.ready_count++;
  }
  rx.overrun = 0;
  rx.in_frame = 0;
}

static void frame_byte(uint32_t b) {
  if (rx.slot == SLOTS) {
    if (rx.fill == 1) rx.lost_command = b;
  } else if (rx.fill < SLOT_SIZE) {
    slot_bytes[rx.slot][rx.fill] = (uint8_t)b;
  } else {
    rx.flags |= SLOT_TOO_LONG;
  }
  rx.fill++;
}

/* Moves what the UART holds into the slots. */
static void poll_line(void) {
  uint8_t bytes[128];
  uint32_t n = DRIVER->receive(bytes, sizeof bytes), i;
  if (DRIVER->overrun()) rx.overrun = 1;
  for (i = 0; i < n; i++) {
    const uint32_t b = bytes[i];
    if (b == 0xC0) {
      if (rx.in_frame && rx.fill != 0) {
        frame_end();
      } else if (!rx.in_frame) {
        frame_begin();
      }
      continue;
    }
    if (!rx.in_frame) continue;
    if (rx.escape) {
      rx.escape = 0;
      if (b == 0xDC) {
        frame_byte(0xC0);
      } else if (b == 0xDD) {
        frame_byte(0xDB);
      } else {
        rx.flags |= SLOT_BAD_ESCAPE;
        frame_byte(b);
      }
    } else if (b == 0xDB) {
      rx.escape = 1;
    } else {
      frame_byte(b);
    }
  }
}

static void release_slot(uint32_t slot) { rx.busy[slot] = 0; }

/* ---- transmission ---- */

static void tx_flush(void) {
  uint32_t sent = 0;
  while (sent < tx_fill) {
    uint32_t room = DRIVER->send_room();
    if (room == 0) {
      poll_line();
      continue;
    }
    if (room > tx_fill - sent) room = tx_fill - sent;
    DRIVER->send(tx_stage + sent, room);
    sent += room;
  }
  tx_fill = 0;
}

static void tx_raw(uint32_t b) {
  if (tx_fill == sizeof tx_stage) tx_flush();
  tx_stage[tx_fill++] = (uint8_t)b;
}

static void tx_escaped(const uint8_t *p, uint32_t n) {
  uint32_t i;
  for (i = 0; i < n; i++) {
    if (p[i] == 0xC0) {
      tx_raw(0xDB);
      tx_raw(0xDC);
    } else if (p[i] == 0xDB) {
      tx_raw(0xDB);
      tx_raw(0xDD);
    } else {
      tx_raw(p[i]);
    }
  }
}

/* The CRC-32 carried on over `size` bytes a piece at a time, with the line read in between (a
 * read packet, the digests of a hash and a data packet are up to 4 KiB). */
static uint32_t crc32_polled(uint32_t crc, const uint8_t *p, uint32_t size) {
  while (size != 0) {
    const uint32_t n = size < CRC_CHUNK ? size : CRC_CHUNK;
    crc = crc32_update(crc, p, n);
    p += n;
    size -= n;
    poll_line();
  }
  return crc;
}

static void respond(uint32_t command, uint32_t value, uint32_t error, const uint8_t *data,
                    uint32_t size) {
  uint8_t head[FLASHER_HEADER_SIZE + 2];
  uint8_t crc[4];
  head[0] = 1;
  head[1] = (uint8_t)command;
  head[2] = (uint8_t)(size + FLASHER_RESPONSE_MIN_BODY);
  head[3] = (uint8_t)((size + FLASHER_RESPONSE_MIN_BODY) >> 8);
  put32(head + 4, value);
  head[8] = error == FLASHER_ERROR_NONE ? FLASHER_STATUS_OK : FLASHER_STATUS_FAILED;
  head[9] = (uint8_t)error;
  put32(crc, crc32_polled(crc32_update(0, head, sizeof head), data, size));
  tx_raw(0xC0);
  tx_escaped(head, sizeof head);
  tx_escaped(data, size);
  tx_escaped(crc, 4);
  tx_raw(0xC0);
  tx_flush();
}

static void fail(uint32_t command, uint32_t value, uint32_t error) {
  respond(command, value, error, 0, 0);
}

/* Waits until every byte sent has left the line (the transmit FIFO and the shifter). */
static void drain_line(void) {
  DRIVER->send_drain();
  /* Two byte times at the last rate we know of, 115200 if the host never said. */
  ets_delay_us(20000000u / (line_rate != 0 ? line_rate : 115200u) + 1u);
}

/* ---- flash ---- */

static int range_ok(uint32_t address, uint32_t size) {
  return size <= FLASHER_FLASH_LIMIT && address <= FLASHER_FLASH_LIMIT - size;
}

/* The longest one command may keep the flash busy before the flasher gives up on it: about
 * twice the slowest chip's datasheet maximum, in CPU cycles at 52 MHz. */
#define CYCLES_PER_MS 52000u
#define BLOCK_ERASE_LIMIT (4000u * CYCLES_PER_MS)
#define SECTOR_ERASE_LIMIT (1000u * CYCLES_PER_MS)
#define PROGRAM_LIMIT (10u * CYCLES_PER_MS)
/* A flash that ignored a write enable for being busy: with what the flasher did not start
 * (a status write of the ROM's, 15 ms at most) it is given this long. */
#define STILL_BUSY_LIMIT (100u * CYCLES_PER_MS)
/* flash_start's answer for a flash still busy with a command the flasher did not start: try
 * again once flash_working says it is done. */
#define FLASH_NOT_YET 0xFFFFFFFFu
/* How far a write's erases run ahead of its programming: the next block is erased while the
 * line brings the data for this one. */
#define ERASE_AHEAD FLASHER_ERASE_AHEAD

static uint32_t ccount(void) {
  uint32_t c;
  __asm__ volatile("rsr %0, ccount" : "=r"(c));
  return c;
}

/* Starts op (FLASH_OP_*) and returns without waiting; FLASHER_ERROR_NONE, FLASH_NOT_YET when
 * the flash ignored the write enable for being busy still (nothing started: the flash is then
 * waited for as a job), or the reason when it did not take its write enable. */
static uint32_t flash_start(uint32_t op, uint32_t address, const uint8_t *src, uint32_t count) {
  const uint32_t started = DRIVER->flash_start(op, address, src, count);
  if (started == FLASH_START_BUSY) {
    job.busy = 1;
    job.started = ccount();
    job.limit = STILL_BUSY_LIMIT;
    return FLASH_NOT_YET;
  }
  if (!started) {
    return op == FLASH_OP_PROGRAM      ? FLASHER_ERROR_PROGRAM
           : op == FLASH_OP_BLOCK_ERASE ? FLASHER_ERROR_ERASE_BLOCK
                                        : FLASHER_ERROR_ERASE;
  }
  job.busy = 1;
  job.started = ccount();
  job.limit = op == FLASH_OP_PROGRAM      ? PROGRAM_LIMIT
              : op == FLASH_OP_BLOCK_ERASE ? BLOCK_ERASE_LIMIT
                                           : SECTOR_ERASE_LIMIT;
  return FLASHER_ERROR_NONE;
}

/* 1 while the command started last still runs. One that runs past its limit is given up with
 * *error set. */
static uint32_t flash_working(uint32_t *error) {
  if (!job.busy) return 0;
  if ((DRIVER->flash_status() & FLASH_STATUS_BUSY) == 0) {
    job.busy = 0;
    return 0;
  }
  if (ccount() - job.started <= job.limit) return 1;
  job.busy = 0;
  *error = FLASHER_ERROR_FLASH_TIMEOUT;
  return 0;
}

/* Waits for the command started last, reading the line meanwhile. */
static uint32_t flash_finish(void) {
  uint32_t error = FLASHER_ERROR_NONE;
  while (flash_working(&error)) poll_line();
  return error;
}

/* FLASHER_ERROR_NONE when the flash holds only 0xFF in [address, address + size) (both on
 * words, size at most READ_CHUNK), else the reason. The flash must be idle. */
static uint32_t check_erased_chunk(uint32_t address, uint32_t size) {
  const uint32_t *word = (const uint32_t *)(const void *)read_buffer;
  uint32_t i;
  if (SPIRead(address, read_buffer, size) != 0) return FLASHER_ERROR_READ;
  for (i = 0; i < size / 4; i++) {
    if (word[i] != 0xFFFFFFFFu) return FLASHER_ERROR_NOT_ERASED;
  }
  return FLASHER_ERROR_NONE;
}

static void set_known_blank(uint32_t address, uint32_t blank) {
  uint32_t *word = &known_blank[address / FLASHER_SECTOR_SIZE / 32u];
  const uint32_t bit = 1u << (address / FLASHER_SECTOR_SIZE % 32u);
  *word = blank ? *word | bit : *word & ~bit;
}

/* Of the sectors of [address, end) (at most a block, on sectors), those known to read blank, bit n
 * for the sector at address + n * 4 KiB; all of them forgotten. */
static uint32_t take_known_blank(uint32_t address, uint32_t end) {
  uint32_t mask = 0, n = 0;
  for (; address < end; address += FLASHER_SECTOR_SIZE, n++) {
    if (known_blank[address / FLASHER_SECTOR_SIZE / 32u] & (1u << (address / FLASHER_SECTOR_SIZE % 32u))) {
      mask |= 1u << n;
    }
    set_known_blank(address, 0);
  }
  return mask;
}

/* What erasing takes on a typical chip (datasheet figures): where part of a 64 KiB block holds
 * data, one block erase costs less than the sector erases of more than three of its sectors. */
#define SECTOR_ERASE_TYPICAL_MS 45u
#define BLOCK_ERASE_TYPICAL_MS 150u

static void plan_begin(struct erase_plan *e, uint32_t address, uint32_t end) {
  e->end = end;
  e->erased = address;
  e->checked = address;
  e->group_end = 0;
  e->blank = 0;
}

/* The region is erased and read back. */
static uint32_t plan_done(const struct erase_plan *e) { return e->checked == e->end; }

/* One step of the plan, the flash idle: read back a piece of what was erased, read a piece of
 * the group to plan, or start the next erase (or pass sectors that read blank). Never waits for
 * the flash. *error gets the reason when the flash failed. 1 when it read (a stretch of work as
 * long as an inflating step), 0 otherwise. */
static uint32_t plan_step(struct erase_plan *e, uint32_t *error) {
  uint32_t result;
  if (e->checked < e->erased) {
    *error = check_erased_chunk(e->checked, READ_CHUNK);
    e->checked += READ_CHUNK;
    return 1;
  }
  if (e->erased == e->end) return 0;
  if (e->group_end == 0) {
    e->group_end = (e->erased / FLASHER_BLOCK_SIZE + 1u) * FLASHER_BLOCK_SIZE;
    if (e->group_end > e->end) e->group_end = e->end;
    e->scan = e->erased;
    e->dirty = 0;
    e->dirty_count = 0;
    e->block = 0;
    e->known = take_known_blank(e->erased, e->group_end);
  }
  if (e->scan < e->group_end && !e->block) {
    if (e->scan % FLASHER_SECTOR_SIZE == 0 && (e->known >> ((e->scan - e->erased) / FLASHER_SECTOR_SIZE)) & 1u) {
      e->scan += FLASHER_SECTOR_SIZE; /* the comparison read it blank: nothing to read again */
      return 0;
    }
    result = check_erased_chunk(e->scan, READ_CHUNK);
    if (result == FLASHER_ERROR_NOT_ERASED) {
      e->dirty |= 1u << ((e->scan - e->erased) / FLASHER_SECTOR_SIZE);
      e->dirty_count++;
      e->scan = (e->scan / FLASHER_SECTOR_SIZE + 1u) * FLASHER_SECTOR_SIZE;
      e->block = e->group_end - e->erased == FLASHER_BLOCK_SIZE &&
                 e->dirty_count * SECTOR_ERASE_TYPICAL_MS > BLOCK_ERASE_TYPICAL_MS;
    } else {
      *error = result;
      e->scan += READ_CHUNK;
    }
    return 1;
  }
  if (e->block) {
    result = flash_start(FLASH_OP_BLOCK_ERASE, e->erased, 0, 0);
    if (result == FLASH_NOT_YET) return 0; /* started again once the flash is idle */
    *error = result;
    e->erased += FLASHER_BLOCK_SIZE;
  } else if (e->dirty & 1u) {
    result = flash_start(FLASH_OP_SECTOR_ERASE, e->erased, 0, 0);
    if (result == FLASH_NOT_YET) return 0;
    *error = result;
    e->erased += FLASHER_SECTOR_SIZE;
    e->dirty >>= 1;
  } else {
    e->erased += FLASHER_SECTOR_SIZE; /* read as blank: nothing to erase or read back */
    e->checked = e->erased;
    e->dirty >>= 1;
    e->blank++;
  }
  if (e->erased == e->group_end) e->group_end = 0;
  return 0;
}

/* Erases [address, address + size), both on sectors, reading the line while the flash works; a
 * flash that erased less, or elsewhere, fails the request instead of leaving old bytes under new
 * ones. FLASHER_ERROR_NONE or the reason; *blank gets the sectors that needed no erase. */
static uint32_t erase_region(uint32_t address, uint32_t size, uint32_t *blank) {
  struct erase_plan plan;
  uint32_t error = flash_finish();
  plan_begin(&plan, address, address + size);
  while (error == FLASHER_ERROR_NONE && !plan_done(&plan)) {
    if (!flash_working(&error) && error == FLASHER_ERROR_NONE) plan_step(&plan, &error);
    poll_line();
  }
  if (error == FLASHER_ERROR_NONE) error = flash_finish();
  *blank = plan.blank;
  return error;
}

/* Reads size bytes at address (any alignment) into buffer as whole words, as the ROM's SPIRead
 * takes them; returns where the bytes start in buffer, 0 when SPIRead failed. */
static const uint8_t *read_flash(uint8_t *buffer, uint32_t address, uint32_t size) {
  const uint32_t aligned = address & ~3u;
  const uint32_t skip = address - aligned;
  if (SPIRead(aligned, buffer, (skip + size + 3u) & ~3u) != 0) return 0;
  return buffer + skip;
}

/* As read_flash, a HASH_CHUNK at a time with a look at the line after each: a whole packet's
 * reads keep SPI0's bus for 22 us every 32 bytes, 2.8 ms for 4096. */
static const uint8_t *read_flash_polled(uint8_t *buffer, uint32_t address, uint32_t size) {
  const uint32_t aligned = address & ~3u;
  const uint32_t total = (address - aligned + size + 3u) & ~3u;
  uint32_t at;
  for (at = 0; at < total; at += HASH_CHUNK) {
    const uint32_t n = total - at < HASH_CHUNK ? total - at : HASH_CHUNK;
    if (SPIRead(aligned + at, buffer + at, n) != 0) return 0;
    poll_line();
  }
  return buffer + (address - aligned);
}

/* 1 when the n bytes at p (a multiple of 4, word-aligned) are all 0xFF: programming them would
 * change nothing in an erased sector. */
static uint32_t all_erased(const uint8_t *p, uint32_t n) {
  const uint32_t *word = (const uint32_t *)(const void *)p;
  uint32_t i;
  for (i = 0; i < n / 4; i++) {
    if (word[i] != 0xFFFFFFFFu) return 0;
  }
  return 1;
}

/* Adds the flash's [address, address + size) to md5, read a piece at a time into hash_buffer;
 * *blank (when given) is cleared unless every byte read 0xFF (address and size on words). */
static int hash_flash_checked(struct md5_state *md5, uint32_t address, uint32_t size, uint32_t *blank) {
  while (size != 0) {
    const uint32_t n = size < HASH_CHUNK ? size : HASH_CHUNK;
    const uint8_t *p = read_flash(hash_buffer, address, n);
    if (p == 0) return 0;
    if (blank != 0 && *blank && (address % 4u != 0 || n % 4u != 0 || !all_erased(p, n))) *blank = 0;
    md5_update(md5, p, n);
    address += n;
    size -= n;
    poll_line();
  }
  return 1;
}

static int hash_flash(struct md5_state *md5, uint32_t address, uint32_t size) {
  return hash_flash_checked(md5, address, size, 0);
}

/* Reads back the next piece of what the flash has programmed (it is idle, so every program
 * started has ended) into the write's MD5: the answer to WRITE_END carries it, and the host
 * compares it with its file's. 0 when SPIRead failed. */
static uint32_t verify_step(void) {
  uint32_t n = wr.programmed - wr.verified;
  const uint8_t *p;
  if (n > READ_CHUNK) n = READ_CHUNK;
  p = read_flash(hash_buffer, wr.address + wr.verified, n);
  if (p == 0) return 0;
  md5_update(&wr.md5, p, n);
  wr.verified += n;
  return 1;
}

/* One step of the write's flash work, when the flash is free for it: read back a piece of what
 * was erased, program the next piece of the window (the last one padded with 0xFF, which
 * programs nothing, to a whole word), plan and erase ahead, or read back what was programmed.
 * Never waits for the flash. 1 when it read (a stretch of work as long as an inflating step), 0
 * otherwise. */
static uint32_t write_step(void) {
  uint32_t pending, error = FLASHER_ERROR_NONE, read = 0;
  if (!wr.active || wr.error != FLASHER_ERROR_NONE) return 0;
  if (flash_working(&error) || error != FLASHER_ERROR_NONE) {
    wr.error = error;
    return 0;
  }
  pending = inflater.total_out - wr.programmed;
  if (wr.plan.checked < wr.plan.erased) {
    read = plan_step(&wr.plan, &error);
  } else if ((pending >= PROGRAM_PIECE || (wr.done && pending != 0)) &&
             wr.address + wr.programmed + (pending < PROGRAM_PIECE ? pending : PROGRAM_PIECE) <=
                 wr.plan.checked) {
    const uint8_t *src = window + (wr.programmed & INFLATE_WINDOW_MASK);
    uint32_t n = PROGRAM_PIECE, words = PROGRAM_PIECE;
    if (pending < PROGRAM_PIECE) {
      uint32_t i;
      n = pending;
      for (i = 0; i < n; i++) piece[i] = src[i];
      for (; i & 3u; i++) piece[i] = 0xFF;
      src = piece;
      words = i;
    }
    if (!all_erased(src, words)) {
      error = flash_start(FLASH_OP_PROGRAM, wr.address + wr.programmed, src, words);
    }
    if (error != FLASH_NOT_YET) wr.programmed += n;
  } else if (wr.plan.erased != wr.plan.end && wr.plan.erased - wr.address < wr.programmed + ERASE_AHEAD) {
    read = plan_step(&wr.plan, &error);
  } else if (wr.programmed - wr.verified >= READ_CHUNK ||
             (wr.programmed == wr.size && wr.verified != wr.size)) {
    read = 1;
    if (!verify_step()) error = FLASHER_ERROR_READ;
  }
  wr.error = error == FLASH_NOT_YET ? FLASHER_ERROR_NONE : error;
  return read;
}

/* A look at the line, and the write's flash kept busy. */
static void pump(void) {
  poll_line();
  if (write_step()) poll_line();
}

/* ---- requests ---- */

static void do_set_baud(const uint8_t *p, uint32_t length) {
  const uint32_t wanted = get32(p), current = get32(p + 4);
  const uint32_t divider = *(volatile uint32_t *)UART0_CLKDIV & UART_CLKDIV_MASK;
  uint32_t next;
  (void)length;
  /* divider * current is about the UART's clock (tens of MHz), far from overflowing. */
  if (wanted == 0 || current == 0 || wanted > FLASHER_RATE_MAX || current > 5000000u ||
      divider == 0) {
    fail(FLASHER_SET_BAUD, 0, FLASHER_ERROR_RATE);
    return;
  }
  next = (divider * current + wanted / 2u) / wanted;
  if (next < 2u || next > UART_CLKDIV_MASK) {
    fail(FLASHER_SET_BAUD, next, FLASHER_ERROR_RATE);
    return;
  }
  line_rate = current;
  respond(FLASHER_SET_BAUD, next, FLASHER_ERROR_NONE, 0, 0);
  drain_line();
  uart_div_modify(0, next);
  line_rate = wanted;
}

static void do_erase(const uint8_t *p, uint32_t length) {
  const uint32_t address = get32(p), size = get32(p + 4);
  uint32_t error, blank = 0;
  uint8_t data[4];
  (void)length;
  if (address % FLASHER_SECTOR_SIZE != 0 || size % FLASHER_SECTOR_SIZE != 0 ||
      !range_ok(address, size)) {
    fail(FLASHER_ERASE, address, FLASHER_ERROR_ALIGNMENT);
    return;
  }
  error = erase_region(address, size, &blank);
  if (error != FLASHER_ERROR_NONE) {
    fail(FLASHER_ERASE, address, error);
    return;
  }
  put32(data, blank);
  respond(FLASHER_ERASE, size, FLASHER_ERROR_NONE, data, sizeof data);
}

/* Begins a write; nothing is erased yet: the erases go in step with the data. */
static void do_write_begin(const uint8_t *p, uint32_t length) {
  const uint32_t address = get32(p), size = get32(p + 4), packed = get32(p + 8);
  uint32_t span, error;
  (void)length;
  error = flash_finish(); /* what an earlier write left running */
  wr.active = 0;
  if (error != FLASHER_ERROR_NONE) {
    fail(FLASHER_WRITE_BEGIN, address, error);
    return;
  }
  if (address % FLASHER_SECTOR_SIZE != 0 || !range_ok(address, size)) {
    fail(FLASHER_WRITE_BEGIN, address, FLASHER_ERROR_ALIGNMENT);
    return;
  }
  span = (size + FLASHER_SECTOR_SIZE - 1u) / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  if (!range_ok(address, span)) {
    fail(FLASHER_WRITE_BEGIN, address, FLASHER_ERROR_ALIGNMENT);
    return;
  }
  wr.address = address;
  wr.size = size;
  wr.packed = packed;
  wr.sequence = 0;
  wr.programmed = 0;
  wr.verified = 0;
  md5_init(&wr.md5);
  plan_begin(&wr.plan, address, address + span);
  wr.done = 0;
  wr.error = FLASHER_ERROR_NONE;
  wr.active = 1;
  inflate_init(&inflater, window);
  respond(FLASHER_WRITE_BEGIN, span, FLASHER_ERROR_NONE, 0, 0);
}

/* Inflates one data packet's bytes into the window, as far as the flash has taken what the
 * window holds; FLASHER_ERROR_NONE or the reason it failed. */
static uint32_t write_data(const uint8_t *data, uint32_t size, uint32_t end) {
  for (;;) {
    uint32_t used = 0;
    uint32_t room = INFLATE_WINDOW_SIZE - (inflater.total_out - wr.programmed);
    const uint32_t left = wr.size - inflater.total_out;
    enum inflate_result result;
    if (wr.error != FLASHER_ERROR_NONE) return wr.error;
    if (room == 0 && left != 0) {
      pump(); /* the window holds only bytes still to be programmed */
      continue;
    }
    if (room > INFLATE_STEP) room = INFLATE_STEP;
    if (room > left) room = left;
    result = inflate_run(&inflater, data, size, &used, room);
    data += used;
    size -= used;
    if (result == INFLATE_ERROR) return FLASHER_ERROR_INFLATE;
    if (result == INFLATE_OUTPUT && inflater.total_out == wr.size) return FLASHER_ERROR_SIZE;
    if (result == INFLATE_DONE) {
      if (size != 0 || inflater.total_in != wr.packed) return FLASHER_ERROR_INFLATE;
      if (inflater.total_out != wr.size) return FLASHER_ERROR_SIZE;
      wr.done = 1;
      break;
    }
    pump();
    if (result == INFLATE_INPUT) break;
  }
  return inflater.total_out == end ? FLASHER_ERROR_NONE : FLASHER_ERROR_SIZE;
}

static void end_write(uint32_t command, uint32_t value, uint32_t error) {
  wr.active = 0;
  fail(command, value, error);
}

static void do_write_data(const uint8_t *p, uint32_t size) {
  const uint32_t sequence = get32(p), end = get32(p + 4);
  uint32_t error;
  if (!wr.active) {
    fail(FLASHER_WRITE_DATA, sequence, FLASHER_ERROR_NOT_BEGUN);
    return;
  }
  if (sequence != wr.sequence) {
    error = FLASHER_ERROR_SEQUENCE;
  } else if (wr.done) {
    error = FLASHER_ERROR_INFLATE; /* data after the end of the stream */
  } else {
    error = write_data(p + 8, size - 8, end);
  }
  if (error != FLASHER_ERROR_NONE) {
    end_write(FLASHER_WRITE_DATA, sequence, error);
    return;
  }
  wr.sequence++;
  respond(FLASHER_WRITE_DATA, sequence, FLASHER_ERROR_NONE, 0, 0);
}

/* Answered once the flash has taken every byte, is idle again and every byte is read back. */
static void do_write_end(const uint8_t *p, uint32_t length) {
  (void)p;
  (void)length;
  uint32_t error;
  uint8_t digest[16];
  if (!wr.active) {
    fail(FLASHER_WRITE_END, 0, FLASHER_ERROR_NOT_BEGUN);
    return;
  }
  if (!wr.done) {
    end_write(FLASHER_WRITE_END, wr.programmed, FLASHER_ERROR_SIZE);
    return;
  }
  while (wr.error == FLASHER_ERROR_NONE &&
         (wr.programmed != wr.size || job.busy || wr.verified != wr.size)) {
    pump();
  }
  error = wr.error != FLASHER_ERROR_NONE ? wr.error : flash_finish();
  if (error != FLASHER_ERROR_NONE) {
    end_write(FLASHER_WRITE_END, wr.programmed, error);
    return;
  }
  wr.active = 0;
  md5_final(&wr.md5, digest);
  respond(FLASHER_WRITE_END, wr.programmed, FLASHER_ERROR_NONE, digest, sizeof digest);
}

static void do_md5(const uint8_t *p, uint32_t length) {
  const uint32_t address = get32(p), size = get32(p + 4);
  struct md5_state md5;
  uint8_t digest[16];
  (void)length;
  if (!range_ok(address, size)) {
    fail(FLASHER_MD5, address, FLASHER_ERROR_ALIGNMENT);
    return;
  }
  md5_init(&md5);
  if (!hash_flash(&md5, address, size)) {
    fail(FLASHER_MD5, address, FLASHER_ERROR_READ);
    return;
  }
  md5_final(&md5, digest);
  respond(FLASHER_MD5, size, FLASHER_ERROR_NONE, digest, 16);
}

/* The MD5 of each piece of [address, address + size), pieces of `piece` bytes from the address
 * (the last one shorter when size is not a multiple), all in one answer: the host compares them
 * with its file's and writes only the pieces that differ. The digests go into read_buffer,
 * which only a read uses. */
static void do_hash(const uint8_t *p, uint32_t length) {
  const uint32_t address = get32(p), size = get32(p + 4), piece = get32(p + 8);
  uint32_t done = 0, count = 0;
  (void)length;
  if (piece == 0 || piece % FLASHER_SECTOR_SIZE != 0 || address % FLASHER_SECTOR_SIZE != 0 ||
      size == 0 || !range_ok(address, size)) {
    fail(FLASHER_HASH, address, FLASHER_ERROR_ALIGNMENT);
    return;
  }
  if ((size - 1u) / piece >= FLASHER_HASH_PIECES_MAX) {
    fail(FLASHER_HASH, address, FLASHER_ERROR_LENGTH);
    return;
  }
  while (done < size) {
    const uint32_t n = size - done < piece ? size - done : piece;
    struct md5_state md5;
    uint32_t blank = n == FLASHER_SECTOR_SIZE;
    md5_init(&md5);
    if (!hash_flash_checked(&md5, address + done, n, &blank)) {
      fail(FLASHER_HASH, address + done, FLASHER_ERROR_READ);
      return;
    }
    if (n == FLASHER_SECTOR_SIZE) set_known_blank(address + done, blank);
    md5_final(&md5, read_buffer + 16u * count);
    done += n;
    count++;
  }
  respond(FLASHER_HASH, count, FLASHER_ERROR_NONE, read_buffer, 16u * count);
}

/* Takes the READ_ACKs among the requests that have arrived (acknowledging at most the sent
 * packets); 0 when another request is first in line, which ends the read. */
static int take_acks(uint32_t *acked, uint32_t sent) {
  while (rx.ready_count != 0) {
    const uint32_t slot = rx.ready[rx.ready_head];
    const uint8_t *p = slot_bytes[slot];
    if (rx.length[slot] < FLASHER_HEADER_SIZE + 4 || p[1] != FLASHER_READ_ACK) return 0;
    if (rx.flag[slot] == 0 && p[0] == 0 && rx.length[slot] == FLASHER_HEADER_SIZE + 4 &&
        get32(p + 4) == crc32_update(0, p + 8, 4)) {
      const uint32_t sequence = get32(p + 8);
      if (sequence < sent && sequence + 1u > *acked) *acked = sequence + 1u;
    }
    rx.ready_head = (rx.ready_head + 1u) % SLOTS;
    rx.ready_count--;
    release_slot(slot);
  }
  return 1;
}

static void do_read(const uint8_t *p, uint32_t length) {
  const uint32_t address = get32(p), size = get32(p + 4);
  const uint32_t packet = get32(p + 8), window_size = get32(p + 12);
  struct md5_state md5;
  uint8_t digest[16];
  uint32_t sent = 0, acked = 0, offset = 0;
  (void)length;
  if (packet == 0 || packet > READ_PACKET_MAX || window_size == 0) {
    fail(FLASHER_READ, 0, FLASHER_ERROR_LENGTH);
    return;
  }
  if (!range_ok(address, size)) {
    fail(FLASHER_READ, address, FLASHER_ERROR_ALIGNMENT);
    return;
  }
  md5_init(&md5);
  while (offset < size) {
    if (sent - acked < window_size) {
      const uint32_t n = size - offset < packet ? size - offset : packet;
      const uint8_t *data = read_flash_polled(read_buffer, address + offset, n);
      if (data == 0) {
        fail(FLASHER_READ, address + offset, FLASHER_ERROR_READ);
        return;
      }
      respond(FLASHER_READ, sent, FLASHER_ERROR_NONE, data, n);
      /* The digest comes from a second read of the flash, not from the bytes just sent: a read
       * that went wrong inside the chip then differs from it, and the host sees it. */
      if (!hash_flash(&md5, address + offset, n)) {
        fail(FLASHER_READ, address + offset, FLASHER_ERROR_READ);
        return;
      }
      sent++;
      offset += n;
      continue;
    }
    poll_line();
    if (!take_acks(&acked, sent)) return;
    if (sent - acked >= window_size) DRIVER->idle();
  }
  md5_final(&md5, digest);
  respond(FLASHER_READ_DONE, size, FLASHER_ERROR_NONE, digest, 16);
}

static void announce(void) {
  uint8_t data[12];
  put32(data, FLASHER_PROTOCOL_VERSION);
  put32(data + 4, SLOTS);
  put32(data + 8, SLOT_SIZE);
  respond(FLASHER_ANNOUNCE, FLASHER_MAGIC, setup_error, data, sizeof data);
}

/* Inflates the built-in streams and checks their CRC-32 and MD5: a damaged upload, or a CPU or
 * compiler that does not do what this code assumes, then shows in the announce instead of in
 * the flash. (On the emulator it also has every path of the write translated before the first
 * data arrives.) 1 when every answer is right. */
static int self_test(void) {
  uint32_t i;
  for (i = 0; i < sizeof selftest_cases / sizeof selftest_cases[0]; i++) {
    const struct selftest_case *c = &selftest_cases[i];
    struct md5_state md5;
    uint8_t digest[16];
    uint32_t at = 0, used = 0, k;
    enum inflate_result result;
    inflate_init(&inflater, window);
    do {
      result = inflate_run(&inflater, c->packed + at, c->packed_size - at, &used, INFLATE_STEP);
      at += used;
    } while (result == INFLATE_OUTPUT || result == INFLATE_PAUSE);
    if (result != INFLATE_DONE || inflater.total_out != c->size || at != c->packed_size) return 0;
    if (crc32_update(0, window, c->size) != c->crc) return 0;
    md5_init(&md5);
    md5_update(&md5, window, c->size);
    md5_final(&md5, digest);
    for (k = 0; k < 16; k++) {
      if (digest[k] != c->md5[k]) return 0;
    }
  }
  return 1;
}

static void do_announce(const uint8_t *p, uint32_t length) {
  (void)p;
  (void)length;
  announce();
}

/* Late acknowledgements of a read that has ended: nothing to do, nothing to answer. */
static void do_read_ack(const uint8_t *p, uint32_t length) {
  (void)p;
  (void)length;
}

static void do_flash_id(const uint8_t *p, uint32_t length) {
  (void)p;
  (void)length;
  Wait_SPI_Idle(rom_flash_descriptor());
  respond(FLASHER_FLASH_ID, DRIVER->flash_id(), FLASHER_ERROR_NONE, 0, 0);
}

static void do_reboot(const uint8_t *p, uint32_t length) {
  (void)p;
  (void)length;
  respond(FLASHER_REBOOT, 0, FLASHER_ERROR_NONE, 0, 0);
  drain_line();
  flasher_boot_application();
}

#define ANY_FROM_8 ~0u /* a payload of 8 bytes or more (data packets) */

/* Every request the flasher takes: its command, the payload size it must have, what does it. */
static const struct request_kind {
  uint32_t command;
  uint32_t payload;
  void (*handle)(const uint8_t *payload, uint32_t size);
} requests[] = {
    {FLASHER_ANNOUNCE, 0, do_announce},
    {FLASHER_SET_BAUD, 8, do_set_baud},
    {FLASHER_ERASE, 8, do_erase},
    {FLASHER_WRITE_BEGIN, 12, do_write_begin},
    {FLASHER_WRITE_DATA, ANY_FROM_8, do_write_data},
    {FLASHER_WRITE_END, 0, do_write_end},
    {FLASHER_MD5, 8, do_md5},
    {FLASHER_READ, 16, do_read},
    {FLASHER_HASH, 12, do_hash},
    {FLASHER_READ_ACK, 4, do_read_ack},
    {FLASHER_FLASH_ID, 0, do_flash_id},
    {FLASHER_REBOOT, 0, do_reboot},
};

static const struct request_kind *request_kind_of(uint32_t command) {
  uint32_t i;
  for (i = 0; i < sizeof requests / sizeof requests[0]; i++) {
    if (requests[i].command == command) return &requests[i];
  }
  return 0;
}

/* Refuses a request that did not arrive whole; a refused data packet ends the write. */
static void refuse(uint32_t command, uint32_t error) {
  if (command == FLASHER_WRITE_DATA) wr.active = 0;
  fail(command, 0, error);
}

static void dispatch(uint32_t slot) {
  const uint8_t *p = slot_bytes[slot];
  const uint32_t fill = rx.length[slot], flags = rx.flag[slot];
  const uint32_t command = fill >= 2 ? p[1] : 0;
  const struct request_kind *kind;
  uint32_t size;
  if (setup_error != FLASHER_ERROR_NONE && command != FLASHER_REBOOT) {
    fail(command, 0, setup_error);
    return;
  }
  if (flags & SLOT_OVERRUN) {
    refuse(command, FLASHER_ERROR_OVERRUN);
    return;
  }
  if ((flags & SLOT_BAD_ESCAPE) || fill < FLASHER_HEADER_SIZE || p[0] != 0) {
    refuse(command, FLASHER_ERROR_FRAME);
    return;
  }
  size = (uint32_t)p[2] | ((uint32_t)p[3] << 8);
  kind = request_kind_of(command);
  if (kind == 0) {
    fail(command, 0, FLASHER_ERROR_COMMAND);
    return;
  }
  if ((flags & SLOT_TOO_LONG) || size != fill - FLASHER_HEADER_SIZE ||
      (kind->payload == ANY_FROM_8 ? size < 8 : size != kind->payload)) {
    refuse(command, FLASHER_ERROR_LENGTH);
    return;
  }
  if (get32(p + 4) != crc32_polled(0, p + FLASHER_HEADER_SIZE, size)) {
    refuse(command, FLASHER_ERROR_CHECKSUM);
    return;
  }
  kind->handle(p + FLASHER_HEADER_SIZE, size);
}

void flasher_main(void) {
  ets_wdt_disable();
  crc32_init();
  DRIVER->start();
  /* The UART loader has not attached the flash: nothing below reaches it before these. */
  SelectSpiFunction(0);
  spi_flash_attach(0, 0);
  /* The ROM's flash functions check addresses against its descriptor, which may say less than
   * the chip holds: the descriptor says 16 MiB, the most the chip addresses, and the host keeps
   * each request inside the chip it found from the JEDEC ID. */
  if (SPIUnlock() != 0) {
    setup_error = FLASHER_ERROR_UNLOCK;
  } else {
    /* SPIUnlock (and the attach before it) return while the flash still writes its status
     * register, and a busy flash would ignore the first erase's write enable. */
    Wait_SPI_Idle(rom_flash_descriptor());
    if (SPIParamCfg(0, FLASHER_FLASH_LIMIT, FLASHER_BLOCK_SIZE, FLASHER_SECTOR_SIZE,
                    FLASHER_PAGE_SIZE, 0xFFFFu) != 0) {
      setup_error = FLASHER_ERROR_PARAM_CFG;
    } else if (!self_test()) {
      setup_error = FLASHER_ERROR_SELF_TEST;
    }
  }
  rx.slot = SLOTS;
  announce();
  for (;;) {
    pump(); /* between requests too: the write's flash work goes on */
    if (rx.lost_frames != 0) {
      rx.lost_frames = 0;
      fail(rx.lost_command, 0, FLASHER_ERROR_OVERRUN);
      continue;
    }
    if (rx.ready_count != 0) {
      const uint32_t slot = rx.ready[rx.ready_head];
      rx.ready_head = (rx.ready_head + 1u) % SLOTS;
      rx.ready_count--;
      dispatch(slot);
      release_slot(slot);
      continue;
    }
    DRIVER->idle();
  }
}
