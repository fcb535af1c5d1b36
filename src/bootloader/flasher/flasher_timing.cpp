/*
 * Turns amounts of work into upper bounds in milliseconds: line time, erasing, programming, and
 * for a data packet the sum of what its answer may wait for. The sums run in 64 bits and are cut
 * to 32 only by flasher_clamp_ms. No state is kept, so calls may come in any order.
 */
#include "bootloader/flasher/flasher_timing.h"

#include <cstdio>

#include "flasher/protocol.h"

uint64_t flasher_line_ms(uint64_t count, uint32_t rate) {
  const uint64_t r = rate == 0 ? 115200 : rate;
  return (count * 10 * 1000 + r - 1) / r;
}

uint64_t flasher_erase_limit_ms(uint32_t address, uint32_t size) {
  uint64_t ms = size / FLASHER_READ_BYTES_PER_MS;
  uint64_t at = address;
  const uint64_t end = uint64_t{address} + size;
  while (at < end) {
    // A block is charged only from an aligned address with a whole block left; the ragged head and
    // tail go sector by sector.
    if (at % FLASHER_BLOCK_SIZE == 0 && end - at >= FLASHER_BLOCK_SIZE) {
      ms += FLASHER_BLOCK_ERASE_MAX_MS;
      at += FLASHER_BLOCK_SIZE;
    } else {
      ms += FLASHER_SECTOR_ERASE_MAX_MS;
      at += FLASHER_SECTOR_SIZE;
    }
  }
  return ms;
}

uint64_t flasher_program_limit_ms(uint64_t bytes) {
  // Pages round up, so a single byte still costs a full 4 ms program.
  return (bytes + FLASHER_PAGE_SIZE - 1) / FLASHER_PAGE_SIZE * FLASHER_PAGE_PROGRAM_MAX_MS +
         bytes / FLASHER_INFLATE_BYTES_PER_MS;
}

// from must not exceed to: their difference is unsigned and would wrap.
uint64_t flasher_data_limit_ms(uint32_t address, uint32_t size, uint32_t from, uint32_t to) {
  const uint64_t end = uint64_t{address} + (uint64_t{size} + FLASHER_SECTOR_SIZE - 1) / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  // The erases from the block of the window's oldest byte to the block past the erases ahead,
  // planned from where the write plans them: its start, or a block boundary inside it.
  uint64_t lo = uint64_t{address} + (from > FLASHER_WINDOW_SIZE ? from - FLASHER_WINDOW_SIZE : 0);
  lo = lo / FLASHER_BLOCK_SIZE * FLASHER_BLOCK_SIZE;
  // Rounding down can land before the write, where nothing is erased.
  if (lo < address) lo = address;
  uint64_t hi = uint64_t{address} + to + FLASHER_ERASE_AHEAD + FLASHER_BLOCK_SIZE;
  hi = (hi + FLASHER_BLOCK_SIZE - 1) / FLASHER_BLOCK_SIZE * FLASHER_BLOCK_SIZE;
  if (hi > end) hi = end;
  const uint64_t erase = hi > lo ? flasher_erase_limit_ms(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo)) : 0;
  // What the window holds and the packet's bytes are also read back once programmed.
  const uint64_t bytes = uint64_t{to - from} + FLASHER_WINDOW_SIZE;
  return erase + flasher_program_limit_ms(bytes) + bytes / FLASHER_READ_BYTES_PER_MS;
}

uint32_t flasher_clamp_ms(uint64_t ms) { return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(ms); }

void flasher_describe_time(char* out, uint32_t room, uint64_t ms, uint64_t bytes) {
  int n = 0;
  if (ms == 0) {
    n = std::snprintf(out, room, "in under 1 ms");
  } else if (ms < 1000) {
    n = std::snprintf(out, room, "in %u ms", static_cast<unsigned>(ms));
  } else {
    n = std::snprintf(out, room, "in %.1f s", static_cast<double>(ms) / 1000.0);
  }
  // snprintf returns the length it wanted, so a cut-off text would make the remaining room wrap
  // below.
  if (n < 0 || static_cast<uint32_t>(n) >= room || ms == 0 || bytes == 0) return;
  // Bits per millisecond equal kbit/s: 20480 bytes in 35 ms give 163840 / 35 = 4681.1.
  std::snprintf(out + n, room - static_cast<uint32_t>(n), " (%.1f kbit/s effective)",
                static_cast<double>(bytes) * 8.0 / static_cast<double>(ms));
}
