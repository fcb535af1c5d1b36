/* The flasher: runs in the chip's RAM after the ROM's RAM download, and speaks the protocol of
 * protocol.h over the ROM's UART at the rate the ROM left it at.
 *
 * Reception never stops for long: the line is read into SLOTS receive buffers (unescaped SLIP
 * frames) between small units of work, 128 bytes of inflating (or a step of a block's header),
 * 32 bytes of programming, 512 bytes of hashing or of checking a CRC-32, and while an answer
 * waits for room in the transmit FIFO. Requests are done in the order they arrived and answered
 * when their buffer is free again. Only an erase blocks for long (tens of milliseconds), which
 * is why the host sends it alone.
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
 * last 1.39 ms; a stretch between two looks, one flash wait included, must stay below half of
 * that at 52 MHz (flasher/README.md has the measured figures). A 256-byte page program alone
 * takes 0.7 ms, so pages are programmed in pieces of 32 bytes (the ROM's own program command). */
#define READ_CHUNK 512u     /* bytes read back and hashed, or checked erased */
#define CRC_CHUNK 512u      /* bytes of a request checked against its CRC-32 */
#define INFLATE_STEP 128u   /* bytes inflated */
#define PROGRAM_PIECE 32u   /* bytes programmed by one SPIWrite */
#define READ_PACKET_MAX 4096u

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

struct writer {
  uint32_t active;
  uint32_t address, size, packed;
  uint32_t sequence;
  uint32_t programmed;
  uint32_t done;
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
static struct inflate_state inflater;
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
  put32(crc, crc32_update(crc32_update(0, head, sizeof head), data, size));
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

/* FLASHER_ERROR_NONE when the flash holds only 0xFF in [address, address + size) (both on
 * words), else the reason. */
static uint32_t check_erased(uint32_t address, uint32_t size) {
  while (size != 0) {
    const uint32_t n = size < READ_CHUNK ? size : READ_CHUNK;
    const uint32_t *word = (const uint32_t *)(const void *)read_buffer;
    uint32_t i;
    if (SPIRead(address, read_buffer, n) != 0) return FLASHER_ERROR_READ;
    for (i = 0; i < n / 4; i++) {
      if (word[i] != 0xFFFFFFFFu) return FLASHER_ERROR_NOT_ERASED;
    }
    address += n;
    size -= n;
    poll_line();
  }
  return FLASHER_ERROR_NONE;
}

/* Erases [address, address + size), both on sectors: 64 KiB block erases for the whole aligned
 * blocks inside, sector erases for the rest. Each erase is read back: a ROM function that
 * erased less, or elsewhere, fails the request instead of leaving old bytes under new ones.
 * FLASHER_ERROR_NONE or the reason. */
static uint32_t erase_region(uint32_t address, uint32_t size) {
  uint32_t sector = address / FLASHER_SECTOR_SIZE;
  const uint32_t end = sector + size / FLASHER_SECTOR_SIZE;
  const uint32_t per_block = FLASHER_BLOCK_SIZE / FLASHER_SECTOR_SIZE;
  while (sector < end) {
    uint32_t count = 1, error;
    if (sector % per_block == 0 && end - sector >= per_block) {
      if (SPIEraseBlock(sector / per_block) != 0) return FLASHER_ERROR_ERASE_BLOCK;
      count = per_block;
    } else {
      if (SPIEraseSector(sector) != 0) return FLASHER_ERROR_ERASE;
    }
    poll_line();
    error = check_erased(sector * FLASHER_SECTOR_SIZE, count * FLASHER_SECTOR_SIZE);
    if (error != FLASHER_ERROR_NONE) return error;
    sector += count;
  }
  return FLASHER_ERROR_NONE;
}

/* Reads size bytes at address (any alignment) into buffer as whole words, as the ROM's SPIRead
 * takes them; returns where the bytes start in buffer, 0 when SPIRead failed. */
static const uint8_t *read_flash(uint8_t *buffer, uint32_t address, uint32_t size) {
  const uint32_t aligned = address & ~3u;
  const uint32_t skip = address - aligned;
  if (SPIRead(aligned, buffer, (skip + size + 3u) & ~3u) != 0) return 0;
  return buffer + skip;
}

/* Adds the flash's [address, address + size) to md5, read a piece at a time into hash_buffer. */
static int hash_flash(struct md5_state *md5, uint32_t address, uint32_t size) {
  while (size != 0) {
    const uint32_t n = size < READ_CHUNK ? size : READ_CHUNK;
    const uint8_t *p = read_flash(hash_buffer, address, n);
    if (p == 0) return 0;
    md5_update(md5, p, n);
    address += n;
    size -= n;
    poll_line();
  }
  return 1;
}

/* Programs what is inflated and not yet programmed, PROGRAM_PIECE bytes at a time with a look at
 * the line before each; at the end also the last piece, padded with 0xFF (which programs
 * nothing) to a whole word. */
static int program_pages(int finish) {
  while (inflater.total_out - wr.programmed >= PROGRAM_PIECE) {
    poll_line();
    if (SPIWrite(wr.address + wr.programmed, window + (wr.programmed & INFLATE_WINDOW_MASK),
                 PROGRAM_PIECE) != 0)
      return 0;
    wr.programmed += PROGRAM_PIECE;
  }
  if (finish && inflater.total_out != wr.programmed) {
    const uint32_t n = inflater.total_out - wr.programmed;
    const uint8_t *src = window + (wr.programmed & INFLATE_WINDOW_MASK);
    uint32_t i;
    for (i = 0; i < n; i++) piece[i] = src[i];
    for (; i & 3u; i++) piece[i] = 0xFF;
    poll_line();
    if (SPIWrite(wr.address + wr.programmed, piece, i) != 0) return 0;
    wr.programmed += n;
  }
  return 1;
}

/* ---- requests ---- */

static void do_set_baud(const uint8_t *p) {
  const uint32_t wanted = get32(p), current = get32(p + 4);
  const uint32_t divider = *(volatile uint32_t *)UART0_CLKDIV & UART_CLKDIV_MASK;
  uint32_t next;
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

static void do_erase(const uint8_t *p) {
  const uint32_t address = get32(p), size = get32(p + 4);
  uint32_t error;
  if (address % FLASHER_SECTOR_SIZE != 0 || size % FLASHER_SECTOR_SIZE != 0 ||
      !range_ok(address, size)) {
    fail(FLASHER_ERASE, address, FLASHER_ERROR_ALIGNMENT);
    return;
  }
  error = erase_region(address, size);
  if (error != FLASHER_ERROR_NONE) {
    fail(FLASHER_ERASE, address, error);
    return;
  }
  respond(FLASHER_ERASE, size, FLASHER_ERROR_NONE, 0, 0);
}

static void do_write_begin(const uint8_t *p) {
  const uint32_t address = get32(p), size = get32(p + 4), packed = get32(p + 8);
  uint32_t span, error;
  wr.active = 0;
  if (address % FLASHER_SECTOR_SIZE != 0 || !range_ok(address, size)) {
    fail(FLASHER_WRITE_BEGIN, address, FLASHER_ERROR_ALIGNMENT);
    return;
  }
  span = (size + FLASHER_SECTOR_SIZE - 1u) / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  if (!range_ok(address, span)) {
    fail(FLASHER_WRITE_BEGIN, address, FLASHER_ERROR_ALIGNMENT);
    return;
  }
  error = erase_region(address, span);
  if (error != FLASHER_ERROR_NONE) {
    fail(FLASHER_WRITE_BEGIN, address, error);
    return;
  }
  wr.address = address;
  wr.size = size;
  wr.packed = packed;
  wr.sequence = 0;
  wr.programmed = 0;
  wr.done = 0;
  wr.active = 1;
  inflate_init(&inflater, window);
  respond(FLASHER_WRITE_BEGIN, span, FLASHER_ERROR_NONE, 0, 0);
}

/* Inflates and programs one data packet's bytes; FLASHER_ERROR_NONE or the reason it failed. */
static uint32_t write_data(const uint8_t *data, uint32_t size, uint32_t end) {
  for (;;) {
    uint32_t used = 0;
    uint32_t room = INFLATE_WINDOW_SIZE - (inflater.total_out - wr.programmed);
    const uint32_t left = wr.size - inflater.total_out;
    enum inflate_result result;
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
      if (!program_pages(1)) return FLASHER_ERROR_PROGRAM;
      wr.done = 1;
      break;
    }
    if (!program_pages(0)) return FLASHER_ERROR_PROGRAM;
    if (result == INFLATE_INPUT) break;
    poll_line();
  }
  return inflater.total_out == end ? FLASHER_ERROR_NONE : FLASHER_ERROR_SIZE;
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
    wr.active = 0;
    fail(FLASHER_WRITE_DATA, sequence, error);
    return;
  }
  wr.sequence++;
  respond(FLASHER_WRITE_DATA, sequence, FLASHER_ERROR_NONE, 0, 0);
}

static void do_write_end(void) {
  if (!wr.active) {
    fail(FLASHER_WRITE_END, 0, FLASHER_ERROR_NOT_BEGUN);
    return;
  }
  wr.active = 0;
  if (!wr.done || wr.programmed != wr.size) {
    fail(FLASHER_WRITE_END, wr.programmed, FLASHER_ERROR_SIZE);
    return;
  }
  respond(FLASHER_WRITE_END, wr.programmed, FLASHER_ERROR_NONE, 0, 0);
}

static void do_md5(const uint8_t *p) {
  const uint32_t address = get32(p), size = get32(p + 4);
  struct md5_state md5;
  uint8_t digest[16];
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

static void do_read(const uint8_t *p) {
  const uint32_t address = get32(p), size = get32(p + 4);
  const uint32_t packet = get32(p + 8), window_size = get32(p + 12);
  struct md5_state md5;
  uint8_t digest[16];
  uint32_t sent = 0, acked = 0, offset = 0;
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
      const uint8_t *data = read_flash(read_buffer, address + offset, n);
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

/* The payload size each command takes; ~0u: any from 8 up (data packets). */
static uint32_t payload_size(uint32_t command) {
  switch (command) {
    case FLASHER_ANNOUNCE:
    case FLASHER_WRITE_END:
    case FLASHER_FLASH_ID:
    case FLASHER_REBOOT:
      return 0;
    case FLASHER_SET_BAUD:
    case FLASHER_ERASE:
    case FLASHER_MD5:
      return 8;
    case FLASHER_WRITE_BEGIN:
      return 12;
    case FLASHER_READ:
      return 16;
    case FLASHER_READ_ACK:
      return 4;
    case FLASHER_WRITE_DATA:
      return ~0u;
    default:
      return ~1u;
  }
}

/* The CRC-32 of a payload, a piece at a time with the line read in between. */
static uint32_t payload_crc(const uint8_t *p, uint32_t size) {
  uint32_t crc = 0;
  while (size != 0) {
    const uint32_t n = size < CRC_CHUNK ? size : CRC_CHUNK;
    crc = crc32_update(crc, p, n);
    p += n;
    size -= n;
    poll_line();
  }
  return crc;
}

static void dispatch(uint32_t slot) {
  const uint8_t *p = slot_bytes[slot];
  const uint32_t fill = rx.length[slot], flags = rx.flag[slot];
  const uint32_t command = fill >= 2 ? p[1] : 0;
  uint32_t size, wanted;
  if (setup_error != FLASHER_ERROR_NONE && command != FLASHER_REBOOT) {
    fail(command, 0, setup_error);
    return;
  }
  if (flags & SLOT_OVERRUN) {
    if (command == FLASHER_WRITE_DATA) wr.active = 0;
    fail(command, 0, FLASHER_ERROR_OVERRUN);
    return;
  }
  if ((flags & SLOT_BAD_ESCAPE) || fill < FLASHER_HEADER_SIZE || p[0] != 0) {
    if (command == FLASHER_WRITE_DATA) wr.active = 0;
    fail(command, 0, FLASHER_ERROR_FRAME);
    return;
  }
  size = (uint32_t)p[2] | ((uint32_t)p[3] << 8);
  wanted = payload_size(command);
  if (wanted == ~1u) {
    fail(command, 0, FLASHER_ERROR_COMMAND);
    return;
  }
  if ((flags & SLOT_TOO_LONG) || size != fill - FLASHER_HEADER_SIZE ||
      (wanted == ~0u ? size < 8 : size != wanted)) {
    if (command == FLASHER_WRITE_DATA) wr.active = 0;
    fail(command, 0, FLASHER_ERROR_LENGTH);
    return;
  }
  if (get32(p + 4) != payload_crc(p + FLASHER_HEADER_SIZE, size)) {
    if (command == FLASHER_WRITE_DATA) wr.active = 0;
    fail(command, 0, FLASHER_ERROR_CHECKSUM);
    return;
  }
  p += FLASHER_HEADER_SIZE;
  switch (command) {
    case FLASHER_ANNOUNCE:
      announce();
      break;
    case FLASHER_SET_BAUD:
      do_set_baud(p);
      break;
    case FLASHER_ERASE:
      do_erase(p);
      break;
    case FLASHER_WRITE_BEGIN:
      do_write_begin(p);
      break;
    case FLASHER_WRITE_DATA:
      do_write_data(p, size);
      break;
    case FLASHER_WRITE_END:
      do_write_end();
      break;
    case FLASHER_MD5:
      do_md5(p);
      break;
    case FLASHER_READ:
      do_read(p);
      break;
    case FLASHER_READ_ACK:
      break; /* late acknowledgements of a read that has ended */
    case FLASHER_FLASH_ID:
      Wait_SPI_Idle(rom_flash_descriptor());
      respond(FLASHER_FLASH_ID, DRIVER->flash_id(), FLASHER_ERROR_NONE, 0, 0);
      break;
    case FLASHER_REBOOT:
      respond(FLASHER_REBOOT, 0, FLASHER_ERROR_NONE, 0, 0);
      drain_line();
      flasher_boot_application();
      break;
    default:
      break;
  }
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
  } else if (SPIParamCfg(0, FLASHER_FLASH_LIMIT, FLASHER_BLOCK_SIZE, FLASHER_SECTOR_SIZE,
                         FLASHER_PAGE_SIZE, 0xFFFFu) != 0) {
    setup_error = FLASHER_ERROR_PARAM_CFG;
  } else if (!self_test()) {
    setup_error = FLASHER_ERROR_SELF_TEST;
  }
  rx.slot = SLOTS;
  announce();
  for (;;) {
    poll_line();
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
