// The bytes of one answer as they go on the line:
//   c0 | 01 cmd size | value (4 bytes) | data | status reason [0 0] | c0   (escaped where needed)
// with two status bytes from an ESP8266 and four from the ESP32 family, optionally damaged as a
// fault option asks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "faults.h"

namespace romsim {

// The longest data of an answer: SPI_FLASH_MD5's 32 hex digits.
constexpr size_t MAX_RESPONSE_DATA = 32;
// Long enough for the worst case: markers, text in front and every byte escaped.
constexpr size_t MAX_RESPONSE_FRAME = 224;

struct response {
  uint8_t command = 0;
  uint32_t value = 0;
  uint8_t status = 0;
  uint8_t reason = 0;
  uint8_t status_bytes = 2;
  uint8_t data[MAX_RESPONSE_DATA] = {};
  uint8_t data_size = 0;
};

// Writes the frame into out (MAX_RESPONSE_FRAME bytes) and returns its length.
size_t response_frame(const response& answer, const response_faults& faults, uint8_t* out);

}  // namespace romsim
