// SLIP (RFC 1055) as pure functions over byte buffers: the one codec of the program. The ROM's
// packets (slip_port.h) and the flasher's frames both go through it. The simulator and the flasher
// on the chip keep codecs of their own by design, so that a fault here is not hidden by the
// same fault at the other end of the line.
//
//   data C0 -> DB DC      data DB -> DB DD      everything else travels unchanged
#pragma once

#include <cstdint>

constexpr uint8_t SLIP_END = 0xC0;
constexpr uint8_t SLIP_ESC = 0xDB;
constexpr uint8_t SLIP_ESC_END = 0xDC;
constexpr uint8_t SLIP_ESC_ESC = 0xDD;

// Escapes size bytes of data into out, which has room for 2 * size bytes; returns the bytes
// written. No markers are added.
uint32_t slip_codec_escape(uint8_t* out, const uint8_t* data, uint32_t size);

// The byte that the escape pair DB second stands for; false when second is neither DC nor DD.
bool slip_codec_unescape(uint8_t second, uint8_t& byte);

// A frame decoded from the line one byte at a time into out (limit bytes at most). Every
// marker ends a frame; the empty frame between two adjacent markers is skipped.
struct slip_frame_decoder {
  uint8_t* out = nullptr;
  uint32_t limit = 0;
  uint32_t size = 0;
  bool escaped = false;
  bool overlong = false;    // bytes beyond limit were dropped
  bool bad_escape = false;  // DB followed by neither DC nor DD
};

enum class slip_step {
  more,        // the frame goes on
  frame,       // a closing marker ended a good frame of size bytes
  too_long,    // a closing marker ended a frame longer than limit
  bad_escape,  // a closing marker ended a frame with a bad escape
};

slip_step slip_codec_feed(slip_frame_decoder& d, uint8_t byte);
