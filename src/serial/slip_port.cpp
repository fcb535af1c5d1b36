// SLIP framing (RFC 1055) of bootloader packets. The frame is marker, escaped header, escaped
// payload, marker; the command exchange puts it together from these four operations, and the
// escaping send and unescaping receive never add or look for markers themselves.
//
//   data C0 -> DB DC      data DB -> DB DD      everything else travels unchanged
//
// A block of up to 2047 bytes (every header, the sync packet, the 1040-byte flash data
// packets) is escaped into a 4096-byte local buffer and goes out in one write: its escaped form
// is at most 4094 bytes. Longer blocks go byte by byte, an escape pair in one write.
#include "serial/slip_port.h"

#include <chrono>

#include "log/log.h"
#include "serial/serialport.h"
#include "serial/slip_codec.h"

namespace {

constexpr uint8_t ESCAPED_END[2] = {SLIP_ESC, SLIP_ESC_END};
constexpr uint8_t ESCAPED_ESC[2] = {SLIP_ESC, SLIP_ESC_ESC};

constexpr uint32_t BUFFERED_LIMIT = 2047;
constexpr uint32_t BUFFER_SIZE = 4096;
static_assert(2 * BUFFERED_LIMIT <= BUFFER_SIZE);

// A failed write is reported unless the port has stalled: that was reported once, with its
// cause, and every write after it fails.
bool quiet() { return serialport_stalled(); }

uint32_t send_buffered(const uint8_t* data, uint32_t length) {
  uint8_t escaped[BUFFER_SIZE];
  const uint32_t size = slip_codec_escape(escaped, data, length);
  if (serialport_write(escaped, size) != static_cast<int32_t>(size)) {
    if (!quiet()) log_line(LEVEL_ERROR, "failed sending %u bytes", static_cast<unsigned>(size));
    return 0;
  }
  serialport_drain();
  return length;
}

uint32_t send_bytewise(const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t byte = data[i];
    if (byte == SLIP_END) {
      if (serialport_write(ESCAPED_END, 2) != 2) {
        if (!quiet()) log_line(LEVEL_ERROR, "failed substituting 0xC0");
        return 0;
      }
    } else if (byte == SLIP_ESC) {
      if (serialport_write(ESCAPED_ESC, 2) != 2) {
        if (!quiet()) log_line(LEVEL_ERROR, "failed substituting 0xDB");
        return 0;
      }
    } else if (serialport_write(&data[i], 1) != 1) {
      if (!quiet()) log_line(LEVEL_ERROR, "failed sending byte %u", static_cast<unsigned>(i));
      return 0;
    }
  }
  serialport_drain();
  return length;
}

}  // namespace

uint32_t serialport_send_slip(const uint8_t* data, uint32_t length) {
  return length <= BUFFERED_LIMIT ? send_buffered(data, length) : send_bytewise(data, length);
}

// Each byte is read on its own and gets the whole read time limit.
uint32_t serialport_receive_slip(uint8_t* buffer, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t byte = 0;
    if (serialport_read(&byte, 1) != 1) {
      log_line(LEVEL_ERROR, "failed reading byte");
      return 0;
    }
    if (byte == SLIP_ESC) {
      if (serialport_read(&byte, 1) != 1) {
        log_line(LEVEL_ERROR, "failed reading byte for unslip");
        return 0;
      }
      if (!slip_codec_unescape(byte, byte)) {
        log_line(LEVEL_ERROR, "unslip sequence wrong");
        return 0;
      }
    }
    // A plain C0 is data here: the caller knows the length and checks the closing marker.
    buffer[i] = byte;
  }
  return length;
}

bool serialport_send_C0() {
  const uint8_t marker = SLIP_END;
  if (serialport_write(&marker, 1) != 1) {
    if (!quiet()) log_line(LEVEL_ERROR, "failed sending 0xC0");
    return false;
  }
  serialport_drain();
  return true;
}

bool serialport_receive_C0() {
  uint8_t byte = 0;
  if (serialport_read(&byte, 1) != 1) return false;
  if (byte == SLIP_END) return true;
  log_line(LEVEL_DEBUG, "serialport_receive_C0: %02X instead of C0", static_cast<unsigned>(byte));
  return false;
}

namespace {

// Writes all of it, a partial write continuing where it stopped.
bool write_all(const uint8_t* data, uint32_t size) {
  while (size != 0) {
    const int32_t n = serialport_write(data, size);
    if (n <= 0) {
      if (!quiet()) log_line(LEVEL_ERROR, "failed sending %u bytes", static_cast<unsigned>(size));
      return false;
    }
    data += n;
    size -= static_cast<uint32_t>(n);
  }
  return true;
}

// One byte within the deadline; false when none came.
bool read_byte(uint64_t deadline, uint8_t& byte) {
  const uint64_t now = slip_now_ms();
  if (now >= deadline) return false;
  serialport_set_timeout(static_cast<uint32_t>(deadline - now));
  return serialport_read(&byte, 1) == 1;
}

}  // namespace

uint64_t slip_now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool slip_send_frame(const uint8_t* header, uint32_t header_size, const uint8_t* payload, uint32_t size) {
  byte_buffer out = buffer_allocate(2 + 2 * (uint64_t{header_size} + size));
  if (!out) {
    log_line(LEVEL_ERROR, "no memory for a frame of %u bytes", static_cast<unsigned>(size));
    return false;
  }
  uint32_t at = 0;
  out[at++] = SLIP_END;
  at += slip_codec_escape(out.get() + at, header, header_size);
  at += slip_codec_escape(out.get() + at, payload, size);
  out[at++] = SLIP_END;
  return write_all(out.get(), at);
}

frame_result slip_receive_frame(received_frame& frame, uint32_t limit, uint32_t timeout_ms) {
  const uint32_t earlier = serialport_get_timeout();
  const uint64_t deadline = slip_now_ms() + timeout_ms;
  frame.bytes = buffer_allocate(limit);
  frame.size = 0;
  frame_result result = frame_result::timeout;
  slip_frame_decoder decoder;
  decoder.out = frame.bytes.get();
  decoder.limit = limit;
  uint8_t byte = 0;
  while (frame.bytes && read_byte(deadline, byte)) {
    const slip_step step = slip_codec_feed(decoder, byte);
    if (step == slip_step::more) continue;
    result = step == slip_step::frame      ? frame_result::ok
             : step == slip_step::too_long ? frame_result::too_long
                                           : frame_result::bad_escape;
    break;
  }
  frame.size = decoder.size;
  serialport_set_timeout(earlier);
  return result;
}
