/*
 * Decodes a SLIP byte stream frame by frame and escapes outgoing bytes. The decoder keeps its
 * position between calls, so a frame or an escape pair may be split across inputs. Once a frame is
 * damaged or too long, decoding still runs on to the closing marker, which reports the frame with
 * its state.
 */
#include "slip.h"

namespace romsim {

bool slip_decoder_init(slip_decoder& decoder, size_t capacity) {
  decoder = slip_decoder{};
  decoder.frame = buffer_allocate(capacity);
  if (!decoder.frame) return false;
  decoder.capacity = capacity;
  return true;
}

namespace {

void start_frame(slip_decoder& decoder) {
  decoder.inside = true;
  decoder.escape = false;
  decoder.length = 0;
  decoder.state = frame_state::ok;
}

void store(slip_decoder& decoder, uint8_t byte) {
  // After the first error further bytes are dropped, but the caller goes on looking for the end of
  // the frame.
  if (decoder.state != frame_state::ok) return;
  if (decoder.length == decoder.capacity) {
    decoder.state = frame_state::overlong;
    return;
  }
  decoder.frame[decoder.length++] = byte;
}

}  // namespace

size_t slip_decode(slip_decoder& decoder, const uint8_t* input, size_t count, bool* complete) {
  *complete = false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = input[i];
    if (!decoder.inside) {
      if (byte == SLIP_END) {
        start_frame(decoder);
      } else {
        ++decoder.skipped;
      }
      continue;
    }
    if (byte == SLIP_END) {
      // A marker right after the opening one opens the frame afresh: "c0 c0 data c0".
      if (decoder.length == 0 && decoder.state == frame_state::ok && !decoder.escape) continue;
      // A marker straight after 0xDB leaves the pair unfinished, so the frame ends as damaged.
      if (decoder.escape) decoder.state = frame_state::bad_escape;
      decoder.inside = false;
      decoder.escape = false;
      *complete = true;
      // Bytes after the marker are left for the next call, so that this frame is not overwritten
      // before the caller has used it.
      return i + 1;
    }
    if (decoder.escape) {
      decoder.escape = false;
      if (byte == SLIP_ESC_END) {
        store(decoder, SLIP_END);
      } else if (byte == SLIP_ESC_ESC) {
        store(decoder, SLIP_ESC);
      } else {
        decoder.state = frame_state::bad_escape;
      }
    } else if (byte == SLIP_ESC) {
      decoder.escape = true;
    } else {
      store(decoder, byte);
    }
  }
  return count;
}

// For example, 01 C0 DB becomes 01 DB DC DB DD.
size_t slip_escape(const uint8_t* input, size_t count, uint8_t* out) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (input[i] == SLIP_END) {
      out[n++] = SLIP_ESC;
      out[n++] = SLIP_ESC_END;
    } else if (input[i] == SLIP_ESC) {
      out[n++] = SLIP_ESC;
      out[n++] = SLIP_ESC_ESC;
    } else {
      out[n++] = input[i];
    }
  }
  return n;
}

}  // namespace romsim
