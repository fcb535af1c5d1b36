// Within the image module: how the segments of an ESP32-family app image are laid out, checked
// before anything is written.
#pragma once

#include <cstdint>

#include "common/chips.h"

// The second-stage bootloader takes at most this many segments.
constexpr unsigned APP_MAX_SEGMENTS = 16;
// The extended header: 8 bytes as on the ESP8266, then 16 more.
constexpr uint32_t APP_HEADER_SIZE = 24;
constexpr uint32_t SEGMENT_HEADER_SIZE = 8;

// One segment as it was added (a section, or data without a name).
struct app_input {
  uint32_t address;
  uint32_t size;
  const uint8_t* data;
  const char* name;  // "" for a segment not from a section
};

// One segment of the image: a padding segment (load address 0, zeros) or inputs first ..
// first + count - 1, which follow one another in memory.
struct app_segment {
  bool padding;
  uint32_t address;
  uint32_t size;
  unsigned first;
  unsigned count;
};

struct app_layout {
  app_segment segments[APP_MAX_SEGMENTS];
  unsigned count;
  unsigned padding;  // how many of them are padding
  uint32_t page;     // the MMU page the flash-mapped segments are placed for
};

// Lays out inputs for chip in an image that starts at file offset start, with a flash of
// flash_size bytes in its header. False, with the refusal logged (it names the section and
// the reason), when they cannot form an image the chip loads.
bool app_layout_plan(const chip_description& chip, uint32_t flash_size, const app_input* inputs, unsigned count,
                     uint64_t start, app_layout& layout);
