/*
 * Builds one complete response frame in the caller's buffer and returns its length. The packet is
 * first laid out plain, then escaped between two end markers, with the requested faults worked in
 * on the way.
 */
#include "response.h"

#include <cstring>

#include "little_endian.h"
#include "protocol.h"
#include "slip.h"

namespace romsim {

constexpr size_t MAX_PACKET = HEADER_SIZE + MAX_RESPONSE_DATA + 4;

static_assert(MAX_RESPONSE_FRAME >= sizeof BOOT_TEXT - 1 + 2 + 2 * MAX_PACKET + 1,
              "room for text, markers, every byte escaped and the bad escape");

size_t response_frame(const response& answer, const response_faults& faults, uint8_t* out) {
  size_t n = 0;
  if (faults.text_before) {
    memcpy(out, BOOT_TEXT, sizeof BOOT_TEXT - 1);
    n = sizeof BOOT_TEXT - 1;
  }
  // Zeroed because only two status bytes are set below: when status_bytes is 4, the last two go
  // out as 0.
  uint8_t packet[MAX_PACKET] = {};
  const size_t body = size_t{answer.data_size} + answer.status_bytes;
  const size_t size = HEADER_SIZE + body;
  packet[0] = DIRECTION_RESPONSE;
  packet[1] = faults.wrong_command ? static_cast<uint8_t>(answer.command + 1) : answer.command;
  // The length field counts data and status bytes before escaping, without the header.
  store_le16(packet + 2, static_cast<uint16_t>(body));
  store_le32(packet + 4, answer.value);
  memcpy(packet + HEADER_SIZE, answer.data, answer.data_size);
  packet[HEADER_SIZE + answer.data_size] = answer.status;
  packet[HEADER_SIZE + answer.data_size + 1] = answer.reason;

  out[n++] = SLIP_END;
  if (faults.bad_escape) {
    // The first byte of the value field goes out as 0xDB 0x00, which stands for nothing.
    n += slip_escape(packet, 4, out + n);
    out[n++] = SLIP_ESC;
    out[n++] = 0x00;
    // Resumes at byte 5, since the bad pair has taken the place of byte 4.
    n += slip_escape(packet + 5, size - 5, out + n);
  } else {
    n += slip_escape(packet, size, out + n);
  }
  out[n++] = SLIP_END;
  return n;
}

}  // namespace romsim
