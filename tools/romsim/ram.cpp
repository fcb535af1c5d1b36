/*
 * Keeps the contents of the chip's two RAMs in static arrays, next to a list of the segments
 * downloaded into them. ram_begin_segment opens an entry and each later ram_write may lengthen the
 * newest one, so a download has to be begun before its data is written. The list can be cleared
 * without touching the bytes.
 */
#include "ram.h"

#include <cstring>

namespace romsim {
namespace {

constexpr uint32_t IRAM_START = 0x40100000;
constexpr uint32_t IRAM_SIZE = 0x10000;
constexpr uint32_t DRAM_START = 0x3FFE8000;
constexpr uint32_t DRAM_SIZE = 0x18000;
// Far more segments than a program has; the downloads begun after these are not recorded.
constexpr size_t MAX_SEGMENTS = 32;

struct ram_state {
  uint8_t iram[IRAM_SIZE];
  uint8_t dram[DRAM_SIZE];
  ram_segment segments[MAX_SEGMENTS];
  size_t segment_count;
  bool segments_lost;  // more downloads were begun than there is room to record
};

ram_state state;

uint8_t* cell(uint32_t address) {
  // One unsigned comparison checks both ends: an address below the start wraps to a huge offset,
  // as 0x400FFFFF - 0x40100000 = 0xFFFFFFFF.
  if (address - IRAM_START < IRAM_SIZE) return &state.iram[address - IRAM_START];
  if (address - DRAM_START < DRAM_SIZE) return &state.dram[address - DRAM_START];
  return nullptr;
}

}  // namespace

void ram_init() {
  memset(state.iram, 0, sizeof state.iram);
  memset(state.dram, 0, sizeof state.dram);
  state.segment_count = 0;
  state.segments_lost = false;
}

bool ram_write(uint32_t address, const uint8_t* data, size_t count) {
  bool all_kept = true;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = cell(address + static_cast<uint32_t>(i));
    if (p == nullptr) {
      all_kept = false;
    } else {
      *p = data[i];
    }
  }
  // The size is a high-water mark: for a segment at 0x40100000, 0x400 bytes written at 0x40100400
  // make it 0x800. Bytes outside the RAM count too, so ram_bytes later refuses such a segment.
  // After an unrecorded download nothing grows, as the data would be credited to the wrong
  // segment.
  if (state.segment_count > 0 && count > 0 && !state.segments_lost) {
    ram_segment& s = state.segments[state.segment_count - 1];
    const uint64_t end = uint64_t{address} + count;
    if (address >= s.address && end - s.address > s.size && end - s.address <= UINT32_MAX) {
      s.size = static_cast<uint32_t>(end - s.address);
    }
  }
  return all_kept;
}

bool ram_holds(uint32_t address, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = cell(address + static_cast<uint32_t>(i));
    if (p == nullptr || *p != data[i]) return false;
  }
  return true;
}

const uint8_t* ram_bytes(uint32_t address, size_t count) {
  if (count == 0) return nullptr;
  // Summed in 64 bits, so a range near the top of the address space cannot wrap and pass the
  // checks.
  const uint64_t end = uint64_t{address} + count;
  if (address >= IRAM_START && end <= uint64_t{IRAM_START} + IRAM_SIZE) return &state.iram[address - IRAM_START];
  if (address >= DRAM_START && end <= uint64_t{DRAM_START} + DRAM_SIZE) return &state.dram[address - DRAM_START];
  return nullptr;
}

void ram_begin_segment(uint32_t address) {
  if (state.segment_count == MAX_SEGMENTS) {
    state.segments_lost = true;
    return;
  }
  state.segments[state.segment_count++] = {address, 0};
}

void ram_forget_segments() {
  state.segment_count = 0;
  state.segments_lost = false;
}

bool ram_segments_complete() { return !state.segments_lost; }

size_t ram_segment_count() { return state.segment_count; }

// The index is not checked; callers keep it below ram_segment_count().
ram_segment ram_segment_at(size_t index) { return state.segments[index]; }

}  // namespace romsim
