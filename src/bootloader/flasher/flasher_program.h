// The flasher program as it is compiled into quarvel: the segments that the RAM download puts
// into the chip's RAM, and the address it starts at.
#pragma once

#include <cstddef>
#include <cstdint>

struct flasher_image_segment {
  uint32_t address;
  const uint8_t* bytes;
  uint32_t size;
};

size_t flasher_segment_count();
flasher_image_segment flasher_segment_at(size_t index);
uint32_t flasher_entry_address();
