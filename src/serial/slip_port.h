// SLIP framing of bootloader packets on the serial port.
#pragma once

#include <cstdint>

#include "common/buffer.h"

uint32_t serialport_send_slip(const uint8_t* data, uint32_t length);
uint32_t serialport_receive_slip(uint8_t* buffer, uint32_t length);
bool serialport_send_C0();
bool serialport_receive_C0();

// Whole frames, for the commands whose answers are read as frames (READ_REG, the flasher's
// protocol): a request escaped whole into one buffer leaves in one write, so that a 4 KiB packet
// is one system call, not thousands; a frame is read a byte at a time under one deadline for
// the whole frame (the port's read limit is set to what is left of it before every byte).

// Marker, escaped header, escaped payload, marker; false when the port refused the bytes or no
// memory was had for them (logged).
bool slip_send_frame(const uint8_t* header, uint32_t header_size, const uint8_t* payload, uint32_t size);

enum class frame_result {
  ok,          // a frame arrived; see the frame's fields
  timeout,     // no complete frame within the time limit
  too_long,    // a frame longer than the largest one accepted (its bytes are skipped)
  bad_escape,  // 0xDB followed by neither 0xDC nor 0xDD
};

// One decoded frame as it came in.
struct received_frame {
  byte_buffer bytes;
  uint32_t size = 0;
};

// Waits up to timeout_ms for the next whole frame of at most limit bytes. Every marker ends a
// frame; the empty frame between two adjacent markers is skipped. The port's read limit is as
// it was afterwards.
frame_result slip_receive_frame(received_frame& frame, uint32_t limit, uint32_t timeout_ms);

// Milliseconds of a monotonic clock, for deadlines.
uint64_t slip_now_ms();
