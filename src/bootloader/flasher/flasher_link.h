// The frames of the flasher's protocol (flasher/protocol.h) on the serial port: requests out
// with their CRC-32, responses in under a time limit, checked before anyone reads a field.
// Only the flasher code of this module and its tests include this header.
#pragma once

#include <cstdint>

#include "common/buffer.h"
#include "serial/slip_port.h"

// Sends one frame with the ROM's 8-byte header: direction 0, command, payload length, the
// checksum field, payload. False when the port refused the bytes.
bool flasher_link_send_frame(uint8_t command, uint32_t checksum_field, const uint8_t* payload, uint16_t length);
// A flasher request: the checksum field is the CRC-32 of the payload.
bool flasher_link_send(uint8_t command, const uint8_t* payload, uint16_t length);

using flasher_frame_result = frame_result;
using flasher_frame = received_frame;

// Waits up to timeout_ms for the next whole frame of at most limit bytes. Every marker ends a
// frame; the empty frame between two adjacent markers is skipped.
flasher_frame_result flasher_link_receive_frame(flasher_frame& frame, uint32_t limit, uint32_t timeout_ms);

// A flasher response, checked: direction 1, a length field that matches the frame, a body of at
// least status, error and CRC-32, and the CRC-32 right.
struct flasher_response {
  uint8_t command = 0;
  uint32_t value = 0;
  uint8_t status = 0;
  uint8_t error = 0;
  const uint8_t* data = nullptr;  // inside the frame it was parsed from
  uint32_t data_size = 0;
};

enum class flasher_response_check { ok, not_response, bad_length, bad_crc };

flasher_response_check flasher_link_parse(const flasher_frame& frame, flasher_response& response);

// The CRC-32 of zlib and gzip.
uint32_t flasher_link_crc32(const uint8_t* data, uint32_t size);

// Bytes of frames sent since the program started, escapes and markers included.
uint64_t flasher_link_bytes_sent();

// Milliseconds of a monotonic clock.
uint64_t flasher_link_now_ms();
