// Within the image module: the flash settings (-bm, -bz, -bf) and the chip whose codes they take
// (-bt). The settings are held as what was chosen, and the image writer asks for the header's
// bytes 2 and 3 for the chip of the image it writes.
#pragma once

#include <cstdint>

#include "common/chips.h"

struct flash_header_bytes {
  uint8_t mode;       // header byte 2: the flash mode code
  uint8_t size_freq;  // header byte 3: size code in the high nibble, frequency code in the low
};

// The chip that -bt chose last (the ESP8266 until then).
const chip_description& binimage_chip();
flash_header_bytes binimage_flash_bytes(const chip_description& chip);
// The flash size that the header gives on that chip, in bytes.
uint32_t binimage_flash_size_bytes(const chip_description& chip);
// -bt's part: the settings chosen so far must have codes on the chip; a refusal is logged and
// nothing changes.
bool binimage_select_flash_chip(const chip_description& chip);
void binimage_reset_flash_settings();
