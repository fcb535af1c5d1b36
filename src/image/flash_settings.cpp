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
const char* const mode_names[] = {"qio", "qout", "dio", "dout"};
constexpr unsigned mode_count = sizeof mode_names / sizeof mode_names[0];

// Indexed by the size code (the high nibble); codes 5 to 7 name no chip size.
const char* const size_names[] = {"512K", "256K", "1M", "2M", "4M", "", "", "", "8M", "16M"};
constexpr unsigned size_count = sizeof size_names / sizeof size_names[0];

// Indexed by the frequency code (the low nibble), in MHz.
const char* const freq_names[16] = {"40", "26", "20", "", "", "", "", "", "", "", "", "", "", "", "", "80"};

const char* mode_name(unsigned code) { return code < mode_count ? mode_names[code] : ""; }

const char* size_name(unsigned code) { return code < size_count ? size_names[code] : ""; }

}  // namespace

int binimage_set_flash_mode(const char* text) {
  for (unsigned code = 0; code < mode_count; ++code) {
    if (strcasecmp(text, mode_names[code]) != 0) continue;
    log_line(LEVEL_INFO, "setting flash mode from %s to %s", mode_name(binimage_header_byte(header_flash_mode)),
             mode_names[code]);
    binimage_set_header_byte(header_flash_mode, static_cast<uint8_t>(code));
    return 1;
  }
  log_line(LEVEL_ERROR, "invalid flash mode value: %s", text);
  return 0;
}

int binimage_set_flash_size(const char* text) {
  for (unsigned code = 0; code < size_count; ++code) {
    if (size_names[code][0] == '\0' || strcasecmp(text, size_names[code]) != 0) continue;
    const uint8_t byte = binimage_header_byte(header_flash_size_freq);
    log_line(LEVEL_INFO, "setting flash size from %s to %s", size_name(byte >> 4u), size_names[code]);
    binimage_set_header_byte(header_flash_size_freq, static_cast<uint8_t>((code << 4u) | (byte & 0x0Fu)));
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
  const uint8_t byte = binimage_header_byte(header_flash_size_freq);
  log_line(LEVEL_INFO, "setting flash frequency from %s to %s", freq_names[byte & 0x0Fu], freq_names[code]);
  binimage_set_header_byte(header_flash_size_freq, static_cast<uint8_t>((byte & 0xF0u) | code));
  return 1;
}
