// The layout of an ESP32-family app image. The second-stage bootloader copies each segment
// whose load address lies in RAM, and maps the flash under the segments whose load address lies
// in a flash-mapped window (the chip's DROM and IROM): the MMU maps whole pages, so such a
// segment's data must lie in flash at an offset equal to its load address modulo the page.
// Segments at load address 0 are padding that nothing loads; they fill the gap before a mapped
// segment up to the offset it needs.
//
// The inputs stay in the order given; one that starts where the one before it ends, in the same
// memory, joins its segment. The offsets are file offsets from the start of the file, which
// equal flash offsets less the address the file is written at: that address must be a multiple
// of 64 KiB (app partitions are), and the segments are placed for a 64 KiB page, which also
// serves every smaller page.
#include "image/app_layout.h"

#include "common/le_bytes.h"
#include "log/log.h"

namespace {

// Load addresses below this are never loaded: 0 marks padding, the rest is reserved.
constexpr uint32_t LOADED_FROM = 0x10000000;
// Every segment's length must be below this.
constexpr uint32_t SEGMENT_LIMIT = 16u << 20;
constexpr uint32_t PLACEMENT_PAGE = 64u << 10;

// The app descriptor at the start of the first segment: its magic word, and at byte 180 the
// MMU page size as a power of two, which the chips with a configurable page follow.
constexpr uint32_t APP_DESC_MAGIC = 0xABCD5432;
constexpr uint32_t APP_DESC_PAGE_OFFSET = 180;

// Which memory a segment lies in: a RAM range (its index) or a mapped window.
constexpr int DROM = 100;
constexpr int IROM = 101;

const char* name_of(const app_input& input) { return input.name[0] != '\0' ? input.name : "(data)"; }

// The MMU page of an app on a chip whose page is configurable: the descriptor's when the first
// segment holds one with a valid page (8 KiB to 256 KiB), else the default for the flash
// size: 16 KiB with 1 MiB, 32 KiB with 2 MiB, 64 KiB above.
uint32_t configured_page(const chip_description& chip, uint32_t flash_size, const app_input* inputs, unsigned count) {
  if (!chip.mmu_page_configurable) return chip.mmu_page;
  if (count > 0 && inputs[0].size > APP_DESC_PAGE_OFFSET && get_u32le(inputs[0].data) == APP_DESC_MAGIC) {
    const unsigned log2 = inputs[0].data[APP_DESC_PAGE_OFFSET];
    if (log2 >= 13 && log2 <= 18) return 1u << log2;
  }
  if (flash_size <= (1u << 20)) return 16u << 10;
  if (flash_size <= (2u << 20)) return 32u << 10;
  return 64u << 10;
}

bool within(const chip_range& range, uint32_t address, uint32_t size) {
  return address >= range.low && address < range.high && size <= range.high - address;
}

// The memory that [address, address + size) lies in wholly, or -1.
int memory_of(const chip_description& chip, uint32_t page, uint32_t address, uint32_t size) {
  chip_range drom = chip.drom;
  chip_range irom = chip.irom;
  if (chip.mapped_end_follows_page) {
    drom.high = drom.low + (page << 8);
    irom.high = irom.low + (page << 8);
  }
  if (within(drom, address, size)) return DROM;
  if (within(irom, address, size)) return IROM;
  for (unsigned i = 0; i < CHIP_MAX_RANGES; ++i) {
    if (within(chip.ram[i], address, size)) return static_cast<int>(i);
  }
  return -1;
}

bool check_input(const chip_description& chip, uint32_t page, const app_input& input) {
  const uint64_t end = uint64_t{input.address} + input.size;
  if (input.address % 4 != 0 || input.size % 4 != 0) {
    log_line(LEVEL_ERROR,
             "section %s at 0x%08X size 0x%08X: the segments of %s images must start and end on a multiple of 4 "
             "(-br 4 pads the size)",
             name_of(input), input.address, input.size, chip.label);
    return false;
  }
  if (input.size >= SEGMENT_LIMIT) {
    log_line(LEVEL_ERROR, "section %s at 0x%08X size 0x%08X: the segments of %s images must be smaller than 16 MiB", name_of(input),
             input.address, input.size, chip.label);
    return false;
  }
  if (input.address < LOADED_FROM) {
    log_line(LEVEL_ERROR,
             "section %s at 0x%08X size 0x%08X: the %s bootloader loads nothing below 0x%08X "
             "(such segments are padding)",
             name_of(input), input.address, input.size, chip.label, LOADED_FROM);
    return false;
  }
  if (memory_of(chip, page, input.address, input.size) < 0) {
    log_line(LEVEL_ERROR,
             "section %s at 0x%08X-0x%08llX: the %s loads no segment there (it lies outside its RAM and its "
             "flash-mapped windows, or runs past the end of one)",
             name_of(input), input.address, static_cast<unsigned long long>(end - 1), chip.label);
    return false;
  }
  return true;
}

bool overlaps(const app_input& a, const app_input& b) {
  return uint64_t{a.address} < uint64_t{b.address} + b.size && uint64_t{b.address} < uint64_t{a.address} + a.size;
}

bool too_many(const chip_description& chip, const app_input& input, unsigned padding) {
  log_line(LEVEL_ERROR,
           "section %s at 0x%08X: the %s image would need more than %u segments (%u of them padding before "
           "flash-mapped segments), more than the bootloader takes",
           name_of(input), input.address, chip.label, APP_MAX_SEGMENTS, padding);
  return false;
}

}  // namespace

bool app_layout_plan(const chip_description& chip, uint32_t flash_size, const app_input* inputs, unsigned count,
                     uint64_t start, app_layout& layout) {
  layout.count = 0;
  layout.padding = 0;
  layout.page = configured_page(chip, flash_size, inputs, count);
  uint64_t position = start + APP_HEADER_SIZE;  // where the next segment header goes
  int last_memory = -1;
  for (unsigned i = 0; i < count; ++i) {
    const app_input& input = inputs[i];
    if (!check_input(chip, layout.page, input)) return false;
    for (unsigned j = 0; j < i; ++j) {
      if (!overlaps(input, inputs[j])) continue;
      log_line(LEVEL_ERROR, "section %s at 0x%08X size 0x%08X overlaps section %s at 0x%08X size 0x%08X",
               name_of(input), input.address, input.size, name_of(inputs[j]), inputs[j].address, inputs[j].size);
      return false;
    }
    const int memory = memory_of(chip, layout.page, input.address, input.size);
    if (layout.count > 0) {
      app_segment& last = layout.segments[layout.count - 1];
      if (!last.padding && memory == last_memory && uint64_t{last.address} + last.size == input.address &&
          uint64_t{last.size} + input.size < SEGMENT_LIMIT) {
        last.size += input.size;
        ++last.count;
        position += input.size;
        continue;
      }
    }
    if (memory == DROM || memory == IROM) {
      const uint32_t mask = PLACEMENT_PAGE - 1;
      if (((position + SEGMENT_HEADER_SIZE) & mask) != (input.address & mask)) {
        if (layout.count == APP_MAX_SEGMENTS) return too_many(chip, input, layout.padding);
        // The padding segment's header, its zeros, then this segment's header.
        const uint32_t gap = static_cast<uint32_t>((input.address - (position + 2 * SEGMENT_HEADER_SIZE)) & mask);
        layout.segments[layout.count++] = {true, 0, gap, i, 0};
        ++layout.padding;
        position += SEGMENT_HEADER_SIZE + gap;
      }
    }
    if (layout.count == APP_MAX_SEGMENTS) return too_many(chip, input, layout.padding);
    layout.segments[layout.count++] = {false, input.address, input.size, i, 1};
    position += SEGMENT_HEADER_SIZE + input.size;
    last_memory = memory;
  }
  return true;
}
