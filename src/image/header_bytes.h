// Within the image module: the flash settings read and write bytes 2 and 3 of the image header,
// which the image writer holds in file layout and writes verbatim.
#pragma once

#include <cstdint>

constexpr unsigned HEADER_FLASH_MODE = 2;       // the flash mode code
constexpr unsigned HEADER_FLASH_SIZE_FREQ = 3;  // size code in the high nibble, frequency code in the low

uint8_t binimage_header_byte(unsigned offset);
void binimage_set_header_byte(unsigned offset, uint8_t value);
