// The flasher's frames on the serial port. A request is escaped whole into one buffer and leaves
// in one write, so that a 4 KiB packet is one system call, not thousands. A response is read a
// byte at a time under one deadline for the whole frame: the port's read limit is set to what is
// left of it before every byte.
//
// The frame of the flasher's answer to FLASHER_MD5 as it comes in (CRC-32 shortened):
//
//   C0 | 01 | 46 | 1A 00 | 00 00 00 00 | 00 | 00 | <16 bytes of MD5> | kk kk kk kk | C0
//        response, MD5, body length 26, value 0, status OK, error 0, data, CRC-32 of all before
#include "bootloader/flasher_link.h"

#include "bootloader/module_state.h"

#include <zlib.h>

#include <chrono>
#include <cstring>

#include "common/bytes.h"
#include "log/log.h"
#include "serial/serialport.h"
#include "flasher/protocol.h"

namespace {

constexpr uint8_t SLIP_END = 0xC0;
constexpr uint8_t SLIP_ESC = 0xDB;
constexpr uint8_t SLIP_ESC_END = 0xDC;
constexpr uint8_t SLIP_ESC_ESC = 0xDD;

struct flasher_link_state {
  uint64_t bytes_sent = 0;  // every byte of every frame sent, for the summary of a write
};

flasher_link_state state;

// Writes all of it, a partial write continuing where it stopped.
bool write_all(const uint8_t* data, uint32_t size) {
  while (size != 0) {
    const int32_t n = serialport_write(data, size);
    if (n <= 0) {
      log_line(LEVEL_ERROR, "flasher: failed sending %u bytes", static_cast<unsigned>(size));
      return false;
    }
    data += n;
    size -= static_cast<uint32_t>(n);
  }
  return true;
}

uint32_t escape_into(uint8_t* out, const uint8_t* data, uint32_t size) {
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

// One byte within the deadline; false when none came.
bool read_byte(uint64_t deadline, uint8_t& byte) {
  const uint64_t now = flasher_link_now_ms();
  if (now >= deadline) return false;
  serialport_set_timeout(static_cast<uint32_t>(deadline - now));
  return serialport_read(&byte, 1) == 1;
}

}  // namespace

uint32_t flasher_link_crc32(const uint8_t* data, uint32_t size) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), size == 0 ? Z_NULL : data, size));
}

uint64_t flasher_link_now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t flasher_link_bytes_sent() { return state.bytes_sent; }

bool flasher_link_send_frame(uint8_t command, uint32_t checksum_field, const uint8_t* payload, uint16_t length) {
  uint8_t header[FLASHER_HEADER_SIZE];
  header[0] = 0x00;
  header[1] = command;
  put_u16le(header + 2, length);
  put_u32le(header + 4, checksum_field);
  byte_buffer out = buffer_allocate(2 + 2 * (uint64_t{FLASHER_HEADER_SIZE} + length));
  if (!out) {
    log_line(LEVEL_ERROR, "flasher: no memory for a frame of %u bytes", static_cast<unsigned>(length));
    return false;
  }
  uint32_t size = 0;
  out[size++] = SLIP_END;
  size += escape_into(out.get() + size, header, FLASHER_HEADER_SIZE);
  size += escape_into(out.get() + size, payload, length);
  out[size++] = SLIP_END;
  if (log_get_verbosity() >= LEVEL_TRACE) {
    log_line(LEVEL_TRACE, "flasher: sending command 0x%02X, %u bytes of payload, %u on the line", command,
             static_cast<unsigned>(length), static_cast<unsigned>(size));
  }
  state.bytes_sent += size;
  return write_all(out.get(), size);
}

bool flasher_link_send(uint8_t command, const uint8_t* payload, uint16_t length) {
  return flasher_link_send_frame(command, flasher_link_crc32(payload, length), payload, length);
}

flasher_frame_result flasher_link_receive_frame(flasher_frame& frame, uint32_t limit, uint32_t timeout_ms) {
  const uint32_t earlier = serialport_get_timeout();
  const uint64_t deadline = flasher_link_now_ms() + timeout_ms;
  frame.bytes = buffer_allocate(limit);
  frame.size = 0;
  flasher_frame_result result = flasher_frame_result::timeout;
  bool escaped = false;
  bool overlong = false;
  bool bad_escape = false;
  uint8_t byte = 0;
  while (frame.bytes && read_byte(deadline, byte)) {
    if (byte == SLIP_END) {
      if (frame.size == 0 && !overlong && !bad_escape) continue;  // an opening marker
      result = overlong ? flasher_frame_result::too_long
                        : (bad_escape ? flasher_frame_result::bad_escape : flasher_frame_result::ok);
      break;
    }
    if (escaped) {
      escaped = false;
      if (byte == SLIP_ESC_END) {
        byte = SLIP_END;
      } else if (byte == SLIP_ESC_ESC) {
        byte = SLIP_ESC;
      } else {
        bad_escape = true;
        continue;
      }
    } else if (byte == SLIP_ESC) {
      escaped = true;
      continue;
    }
    if (frame.size < limit) {
      frame.bytes[frame.size++] = byte;
    } else {
      overlong = true;
    }
  }
  serialport_set_timeout(earlier);
  if (log_get_verbosity() >= LEVEL_TRACE && result == flasher_frame_result::ok) {
    log_print(LEVEL_TRACE, "\t\tflasher: received %u bytes:", static_cast<unsigned>(frame.size));
    for (uint32_t i = 0; i < frame.size && i < 64; ++i) log_print(LEVEL_TRACE, " %02X", frame.bytes[i]);
    log_print(LEVEL_TRACE, "%s\n", frame.size > 64 ? " ..." : "");
  }
  return result;
}

flasher_response_check flasher_link_parse(const flasher_frame& frame, flasher_response& response) {
  const uint8_t* p = frame.bytes.get();
  if (frame.size < FLASHER_HEADER_SIZE || p[0] != 0x01) return flasher_response_check::not_response;
  const uint32_t body = get_u16le(p + 2);
  if (body != frame.size - FLASHER_HEADER_SIZE || body < FLASHER_RESPONSE_MIN_BODY) {
    return flasher_response_check::bad_length;
  }
  const uint32_t covered = frame.size - 4;
  if (flasher_link_crc32(p, covered) != get_u32le(p + covered)) return flasher_response_check::bad_crc;
  response.command = p[1];
  response.value = get_u32le(p + 4);
  response.status = p[8];
  response.error = p[9];
  response.data = p + 10;
  response.data_size = body - FLASHER_RESPONSE_MIN_BODY;
  return flasher_response_check::ok;
}

void espcomm_flasher_link_reset_state() { state = flasher_link_state{}; }
