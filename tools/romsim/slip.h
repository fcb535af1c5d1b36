// SLIP framing as the ROM sees it: a frame starts at 0xC0 and ends at the next 0xC0; inside it
// 0xDB 0xDC stands for 0xC0 and 0xDB 0xDD for 0xDB. Bytes between frames (text a host or a
// terminal may send) are skipped.
// The simulator keeps this codec of its own by design, written apart from quarvel's, so that a
// fault in one end's framing is not hidden by the same fault at the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/buffer.h"

namespace romsim {

constexpr uint8_t SLIP_END = 0xC0;
constexpr uint8_t SLIP_ESC = 0xDB;
constexpr uint8_t SLIP_ESC_END = 0xDC;
constexpr uint8_t SLIP_ESC_ESC = 0xDD;

enum class frame_state { ok, bad_escape, overlong };

struct slip_decoder {
  byte_buffer frame;
  size_t capacity = 0;
  size_t length = 0;    // decoded bytes of the current frame
  bool inside = false;  // an opening 0xC0 has been seen
  bool escape = false;  // the last byte was 0xDB
  frame_state state = frame_state::ok;
  size_t skipped = 0;  // bytes outside frames since the last frame
};

// Prepares a decoder for frames of up to capacity decoded bytes; false when out of memory.
bool slip_decoder_init(slip_decoder& decoder, size_t capacity);

// Takes bytes until a frame ends (its closing 0xC0 included) or the input is used up, and
// returns how many it took. When a frame ended, *complete is set and the frame is in
// decoder.frame / decoder.length / decoder.state until the next call.
size_t slip_decode(slip_decoder& decoder, const uint8_t* input, size_t count, bool* complete);

// Escapes count bytes into out, which must hold 2 * count bytes; returns the escaped length.
// Adds no frame markers.
size_t slip_escape(const uint8_t* input, size_t count, uint8_t* out);

}  // namespace romsim
