// The flasher's frames on the serial port, through the program's one SLIP codec (serial/slip_port.h).
//
// The frame of the flasher's answer to FLASHER_MD5 as it comes in (CRC-32 shortened):
//
//   C0 | 01 | 46 | 1A 00 | 00 00 00 00 | 00 | 00 | <16 bytes of MD5> | kk kk kk kk | C0
//        response, MD5, body length 26, value 0, status OK, error 0, data, CRC-32 of all before
#include "bootloader/flasher/flasher_link.h"

#include <zlib.h>

#include "bootloader/module_state.h"
#include "common/le_bytes.h"
#include "flasher/protocol.h"
#include "log/log.h"

namespace {

struct flasher_link_state {
  uint64_t bytes_sent = 0;  // every byte of every frame sent, for the summary of a write
};

flasher_link_state state;

// The escaped length of data, as it goes on the line.
uint32_t escaped_size(const uint8_t* data, uint32_t size) {
  uint32_t n = size;
  for (uint32_t i = 0; i < size; ++i) n += data[i] == 0xC0 || data[i] == 0xDB ? 1 : 0;
  return n;
}

}  // namespace

uint32_t flasher_link_crc32(const uint8_t* data, uint32_t size) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), size == 0 ? Z_NULL : data, size));
}

uint64_t flasher_link_now_ms() { return slip_now_ms(); }

uint64_t flasher_link_bytes_sent() { return state.bytes_sent; }

bool flasher_link_send_frame(uint8_t command, uint32_t checksum_field, const uint8_t* payload, uint16_t length) {
  uint8_t header[FLASHER_HEADER_SIZE];
  header[0] = 0x00;
  header[1] = command;
  put_u16le(header + 2, length);
  put_u32le(header + 4, checksum_field);
  const uint32_t size = 2 + escaped_size(header, FLASHER_HEADER_SIZE) + escaped_size(payload, length);
  if (log_get_verbosity() >= LEVEL_TRACE) {
    log_line(LEVEL_TRACE, "flasher: sending command 0x%02X, %u bytes of payload, %u on the line", command,
             static_cast<unsigned>(length), static_cast<unsigned>(size));
  }
  state.bytes_sent += size;
  return slip_send_frame(header, FLASHER_HEADER_SIZE, payload, length);
}

bool flasher_link_send(uint8_t command, const uint8_t* payload, uint16_t length) {
  return flasher_link_send_frame(command, flasher_link_crc32(payload, length), payload, length);
}

flasher_frame_result flasher_link_receive_frame(flasher_frame& frame, uint32_t limit, uint32_t timeout_ms) {
  const flasher_frame_result result = slip_receive_frame(frame, limit, timeout_ms);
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

void flasher_link_reset_state() { state = flasher_link_state{}; }
