/*
 * Escaping works on a whole block, decoding on one byte per call, with all decoder state held in
 * the caller's slip_frame_decoder. Its size and error flags outlast the closing marker, so the
 * caller clears them before the next frame.
 */
#include "serial/slip_codec.h"

uint32_t slip_codec_escape(uint8_t* out, const uint8_t* data, uint32_t size) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < size; ++i) {
    if (data[i] == SLIP_END) {
      out[at++] = SLIP_ESC;
      out[at++] = SLIP_ESC_END;
    } else if (data[i] == SLIP_ESC) {
      out[at++] = SLIP_ESC;
      out[at++] = SLIP_ESC_ESC;
    } else {
      out[at++] = data[i];
    }
  }
  return at;
}

bool slip_codec_unescape(uint8_t second, uint8_t& byte) {
  if (second == SLIP_ESC_END) {
    byte = SLIP_END;
    return true;
  }
  if (second == SLIP_ESC_ESC) {
    byte = SLIP_ESC;
    return true;
  }
  return false;
}

slip_step slip_codec_feed(slip_frame_decoder& d, uint8_t byte) {
  if (byte == SLIP_END) {
    if (d.size == 0 && !d.overlong && !d.bad_escape) return slip_step::more;  // an opening marker
    d.escaped = false;
    // When both errors occurred, the length error wins.
    return d.overlong ? slip_step::too_long : (d.bad_escape ? slip_step::bad_escape : slip_step::frame);
  }
  if (d.escaped) {
    d.escaped = false;
    // A bad pair stores nothing; later bytes are still taken, and the closing marker reports it.
    if (!slip_codec_unescape(byte, byte)) {
      d.bad_escape = true;
      return slip_step::more;
    }
  } else if (byte == SLIP_ESC) {
    d.escaped = true;
    return slip_step::more;
  }
  // The limit counts decoded bytes: DB DC fills one place.
  if (d.size < d.limit) {
    d.out[d.size++] = byte;
  } else {
    d.overlong = true;
  }
  return slip_step::more;
}
