// SLIP framing (RFC 1055) of bootloader packets. The frame is marker, escaped header, escaped
// payload, marker; the command exchange puts it together from these four operations, and the
// escaping send and unescaping receive never add or look for markers themselves.
//
//   data C0 -> DB DC      data DB -> DB DD      everything else travels unchanged
//
// A block of up to 2047 bytes (every header, the sync packet, the 1040-byte flash data
// packets) is escaped into a 4096-byte local buffer and goes out in one write: its escaped form
// is at most 4094 bytes. Longer blocks go byte by byte, an escape pair in one write.
#include "serial/slip.h"

#include "log/log.h"
#include "serial/serialport.h"

namespace {

constexpr uint8_t SLIP_END = 0xC0;
constexpr uint8_t SLIP_ESC = 0xDB;
constexpr uint8_t SLIP_ESC_END = 0xDC;
constexpr uint8_t SLIP_ESC_ESC = 0xDD;

constexpr uint8_t ESCAPED_END[2] = {SLIP_ESC, SLIP_ESC_END};
constexpr uint8_t ESCAPED_ESC[2] = {SLIP_ESC, SLIP_ESC_ESC};

constexpr uint32_t BUFFERED_LIMIT = 2047;
constexpr uint32_t BUFFER_SIZE = 4096;
static_assert(2 * BUFFERED_LIMIT <= BUFFER_SIZE);

uint32_t send_buffered(const uint8_t* data, uint32_t length) {
  uint8_t escaped[BUFFER_SIZE];
  uint32_t size = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t byte = data[i];
    if (byte == SLIP_END) {
      escaped[size++] = SLIP_ESC;
      escaped[size++] = SLIP_ESC_END;
    } else if (byte == SLIP_ESC) {
      escaped[size++] = SLIP_ESC;
      escaped[size++] = SLIP_ESC_ESC;
    } else {
      escaped[size++] = byte;
    }
  }
  if (serialport_write(escaped, size) != static_cast<int32_t>(size)) {
    log_line(LEVEL_ERROR, "failed sending %d bytes", static_cast<int>(size));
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
        log_line(LEVEL_ERROR, "failed substituting 0xC0");
        return 0;
      }
    } else if (byte == SLIP_ESC) {
      if (serialport_write(ESCAPED_ESC, 2) != 2) {
        log_line(LEVEL_ERROR, "failed substituting 0xDB");
        return 0;
      }
    } else if (serialport_write(&data[i], 1) != 1) {
      log_line(LEVEL_ERROR, "failed sending byte %i", static_cast<int>(i));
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
      if (byte == SLIP_ESC_END) {
        byte = SLIP_END;
      } else if (byte == SLIP_ESC_ESC) {
        byte = SLIP_ESC;
      } else {
        log_line(LEVEL_ERROR, "unslip sequence wrong");
        return 0;
      }
    }
    // A plain C0 is data here: the caller knows the length and checks the closing marker.
    buffer[i] = byte;
  }
  return length;
}

int serialport_send_C0() {
  const uint8_t marker = SLIP_END;
  if (serialport_write(&marker, 1) != 1) {
    log_line(LEVEL_ERROR, "failed sending 0xC0");
    return 0;
  }
  serialport_drain();
  return 1;
}

int serialport_receive_C0() {
  uint8_t byte = 0;
  if (serialport_read(&byte, 1) != 1) return 0;
  if (byte == SLIP_END) return 1;
  log_line(LEVEL_DEBUG, "serialport_receive_C0: %02X instead of C0", static_cast<unsigned>(byte));
  return 0;
}
