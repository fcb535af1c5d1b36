// The flash settings of the image header: how the ROM bootloader drives the flash chip that
// holds the image. Byte 2 is the interface mode; byte 3 holds the chip size in its high nibble
// and the clock frequency in its low nibble. All start at 0 (qio, 512K, 40 MHz) and carry over
// to every image written later in the run.

#include <strings.h>

#include <cstdint>

#include "common/numbers.h"
#include "image/header_bytes.h"
#include "image/image.h"
#include "log/log.h"

namespace {

// Indexed by the mode code.
const char* const MODE_NAMES[] = {"qio", "qout", "dio", "dout"};
constexpr unsigned MODE_COUNT = sizeof MODE_NAMES / sizeof MODE_NAMES[0];

// Indexed by the size code (the high nibble); codes 5 to 7 name no chip size.
const char* const SIZE_NAMES[] = {"512K", "256K", "1M", "2M", "4M", "", "", "", "8M", "16M"};
constexpr unsigned SIZE_COUNT = sizeof SIZE_NAMES / sizeof SIZE_NAMES[0];

// Indexed by the frequency code (the low nibble), in MHz.
const char* const FREQ_NAMES[16] = {"40", "26", "20", "", "", "", "", "", "", "", "", "", "", "", "", "80"};

const char* mode_name(unsigned code) { return code < MODE_COUNT ? MODE_NAMES[code] : ""; }

const char* size_name(unsigned code) { return code < SIZE_COUNT ? SIZE_NAMES[code] : ""; }

}  // namespace

int binimage_set_flash_mode(const char* text) {
  for (unsigned code = 0; code < MODE_COUNT; ++code) {
    if (strcasecmp(text, MODE_NAMES[code]) != 0) continue;
    log_line(LEVEL_INFO, "setting flash mode from %s to %s", mode_name(binimage_header_byte(HEADER_FLASH_MODE)),
             MODE_NAMES[code]);
    binimage_set_header_byte(HEADER_FLASH_MODE, static_cast<uint8_t>(code));
    return 1;
  }
  log_line(LEVEL_ERROR, "invalid flash mode value: %s", text);
  return 0;
}

int binimage_set_flash_size(const char* text) {
  for (unsigned code = 0; code < SIZE_COUNT; ++code) {
    if (SIZE_NAMES[code][0] == '\0' || strcasecmp(text, SIZE_NAMES[code]) != 0) continue;
    const uint8_t byte = binimage_header_byte(HEADER_FLASH_SIZE_FREQ);
    log_line(LEVEL_INFO, "setting flash size from %s to %s", size_name(byte >> 4u), SIZE_NAMES[code]);
    binimage_set_header_byte(HEADER_FLASH_SIZE_FREQ, static_cast<uint8_t>((code << 4u) | (byte & 0x0Fu)));
    return 1;
  }
  log_line(LEVEL_ERROR, "invalid flash size value: %s", text);
  return 0;
}

int binimage_set_flash_freq(const char* text) {
  unsigned code;
  switch (parse_decimal32(text)) {
    case 40: code = 0x0; break;
    case 26: code = 0x1; break;
    case 20: code = 0x2; break;
    case 80: code = 0xF; break;
    default:
      log_line(LEVEL_ERROR, "invalid flash frequency value: %s", text);
      return 0;
  }
  const uint8_t byte = binimage_header_byte(HEADER_FLASH_SIZE_FREQ);
  log_line(LEVEL_INFO, "setting flash frequency from %s to %s", FREQ_NAMES[byte & 0x0Fu], FREQ_NAMES[code]);
  binimage_set_header_byte(HEADER_FLASH_SIZE_FREQ, static_cast<uint8_t>((byte & 0xF0u) | code));
  return 1;
}
