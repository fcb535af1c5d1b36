// The bytes of one answer as they go on the line:
//   c0 | 01 cmd 02 00 | value (4 bytes) | status reason | c0      (escaped where needed)
// optionally damaged as a fault option asks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "faults.h"

namespace romsim {

// Long enough for the worst case: markers, text in front and every byte escaped.
constexpr size_t MAX_RESPONSE_FRAME = 160;

struct response {
  uint8_t command = 0;
  uint32_t value = 0;
  uint8_t status = 0;
  uint8_t reason = 0;
};

// Writes the frame into out (MAX_RESPONSE_FRAME bytes) and returns its length.
size_t response_frame(const response& answer, const response_faults& faults, uint8_t* out);

}  // namespace romsim
