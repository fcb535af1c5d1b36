// The flash settings of the image header: how the ROM bootloader drives the flash chip that
// holds the image. Byte 2 is the interface mode; byte 3 holds the chip size in its high nibble
// and the clock frequency in its low nibble. The settings carry over to every image written
// later in the run.
//
// They are read with the codes of the chip that -bt chose and held as what they mean (a mode,
// a size in bytes, a clock in MHz), since the ESP8266 and the ESP32 family give sizes and some
// clocks other codes. Unset, the ESP8266 gets code 0 everywhere (qio, 512K, 40 MHz); the ESP32
// family gets dio (which every flash chip answers: the second-stage bootloader switches to a
// faster mode itself), the smallest size (1M) and code 0 (the flash clock source halved: 40 MHz
// on most, 30 on the ESP32-C2, 32 on the ESP32-H2).

#include <strings.h>

#include <cstdint>

#include "common/chips.h"
#include "common/numbers.h"
#include "image/header_bytes.h"
#include "image/image.h"
#include "log/log.h"

namespace {

// Indexed by the mode code, the same on every chip.
const char* const MODE_NAMES[] = {"qio", "qout", "dio", "dout"};
constexpr unsigned MODE_COUNT = sizeof MODE_NAMES / sizeof MODE_NAMES[0];
constexpr uint8_t DIO = 2;

struct flash_settings_state {
  const chip_description* chip = &chip_describe(chip_kind::esp8266);
  int mode = -1;        // the mode code, -1 while unset
  uint32_t size = 0;    // bytes, 0 while unset
  uint32_t mhz = 0;     // 0 while unset
};

flash_settings_state state;

uint8_t mode_code(const chip_description& chip) {
  if (state.mode >= 0) return static_cast<uint8_t>(state.mode);
  return chip.extended_header ? DIO : 0;
}

uint8_t size_code(const chip_description& chip) {
  const int code = state.size != 0 ? chip_flash_size_code_of(chip, state.size) : 0;
  return static_cast<uint8_t>(code < 0 ? 0 : code);
}

const chip_flash_clock& clock_of(const chip_description& chip) {
  const chip_flash_clock* clock = state.mhz != 0 ? chip_flash_clock_of(chip, state.mhz) : nullptr;
  return clock ? *clock : chip.clocks[0];
}

}  // namespace

const chip_description& binimage_chip() { return *state.chip; }

flash_header_bytes binimage_flash_bytes(const chip_description& chip) {
  return {mode_code(chip), static_cast<uint8_t>((size_code(chip) << 4u) | clock_of(chip).code)};
}

uint32_t binimage_flash_size_bytes(const chip_description& chip) {
  return chip_flash_size_bytes(chip, size_code(chip));
}

bool binimage_select_flash_chip(const chip_description& chip) {
  if (state.size != 0 && chip_flash_size_code_of(chip, state.size) < 0) {
    log_line(LEVEL_ERROR, "flash size %s has no code in the %s image header", chip_flash_size_name(*state.chip, size_code(*state.chip)),
             chip.label);
    return false;
  }
  if (state.mhz != 0 && !chip_flash_clock_of(chip, state.mhz)) {
    log_line(LEVEL_ERROR, "flash frequency %s MHz has no code in the %s image header (%s, %s, %s or %s)",
             clock_of(*state.chip).name, chip.label, chip.clocks[0].name, chip.clocks[1].name, chip.clocks[2].name,
             chip.clocks[3].name);
    return false;
  }
  state.chip = &chip;
  return true;
}

void binimage_reset_flash_settings() { state = flash_settings_state{}; }

bool binimage_set_flash_mode(const char* text) {
  for (unsigned code = 0; code < MODE_COUNT; ++code) {
    if (strcasecmp(text, MODE_NAMES[code]) != 0) continue;
    log_line(LEVEL_INFO, "setting flash mode from %s to %s", MODE_NAMES[mode_code(*state.chip)], MODE_NAMES[code]);
    state.mode = static_cast<int>(code);
    return true;
  }
  log_line(LEVEL_ERROR, "invalid flash mode value: %s", text);
  return false;
}

bool binimage_set_flash_size(const char* text) {
  const chip_description& chip = *state.chip;
  const int code = chip_flash_size_code(chip, text);
  if (code < 0) {
    log_line(LEVEL_ERROR, "invalid flash size value: %s", text);
    return false;
  }
  log_line(LEVEL_INFO, "setting flash size from %s to %s", chip_flash_size_name(chip, size_code(chip)),
           chip_flash_size_name(chip, static_cast<unsigned>(code)));
  state.size = chip_flash_size_bytes(chip, static_cast<unsigned>(code));
  return true;
}

bool binimage_set_flash_freq(const char* text) {
  const chip_description& chip = *state.chip;
  const chip_flash_clock* clock = chip_flash_clock_of(chip, static_cast<uint32_t>(parse_decimal32(text)));
  if (!clock) {
    log_line(LEVEL_ERROR, "invalid flash frequency value: %s", text);
    return false;
  }
  log_line(LEVEL_INFO, "setting flash frequency from %s to %s", clock_of(chip).name, clock->name);
  state.mhz = clock->mhz;
  return true;
}
