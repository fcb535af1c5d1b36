// The ESP32 family's connection: which chip answered (after SYNC), the exchange with its ROM,
// -ci, and -cs's rate change through the ROM's CHANGE_BAUDRATE.
//
// Telling the chips apart: an ESP8266 answers SYNC with two status bytes and is asked nothing
// more; a four-byte answer is an ESP32-family ROM, asked GET_SECURITY_INFO. The ESP32's ROM
// refuses it (it lacks the command); the ESP32-S2's answers 12 bytes; the later ROMs 20, with
// the chip's ID in them. A ROM that refuses it is read at 0x40001000, whose word is known for
// the ESP32-C3 only; any other word leaves it an ESP32.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bootloader/rom/rom.h"
#include "bootloader/family/family.h"
#include "bootloader/family/family_chip.h"
#include "bootloader/module_state.h"
#include "common/le_bytes.h"
#include "log/log.h"
#include "serial/serialport.h"
#include "serial/slip_port.h"

namespace {

constexpr uint32_t CHIP_WORD_ADDRESS = 0x40001000;
constexpr uint32_t GENERAL_LIMIT_MS = 3000;
constexpr uint32_t LONGEST_ANSWER = 64;
// The ESP32's major revision: bit 15 of 0x3FF5A00C, bit 20 of 0x3FF5A014, bit 31 of the date
// register 0x3FF6607C; (0,0,0) v0, (0,0,1) v1, (0,1,1) v2, (1,1,1) v3, anything else v0.
constexpr uint32_t ESP32_REV1 = 0x3FF5A00C;
constexpr uint32_t ESP32_REV2 = 0x3FF5A014;
constexpr uint32_t ESP32_DATE = 0x3FF6607C;

struct family_state {
  const chip_description* expected = nullptr;  // -ct's chip
  bool identified = false;
  chip_kind chip = chip_kind::esp8266;
  uint32_t rate = 0;  // 0: -cb's
  received_frame frame;
  char failure[192] = {};
  bool port_failed = false;  // the latest exchange found the port closed or refusing bytes
};

family_state state;

// The ROM's error codes.
const char* error_meaning(uint8_t error) {
  switch (error) {
    case 0x05:
      return "invalid message: a command this ROM lacks, or a wrong length";
    case 0x06:
      return "failed to act";
    case 0x07:
      return "invalid checksum";
    case 0x08:
      return "flash write error";
    case 0x09:
      return "flash read error";
    case 0x0A:
      return "flash read length error";
    case 0x0B:
      return "deflate error";
    default:
      return "unknown error";
  }
}

// Milliseconds that bytes take on the line at the rate in use, 10 bits a byte.
uint32_t line_ms(uint32_t bytes) {
  const uint32_t rate = family_line_rate();
  return rate == 0 ? 0 : static_cast<uint32_t>((uint64_t{bytes} * 10 * 1000 + rate - 1) / rate);
}

void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(state.failure, sizeof state.failure, format, args);
  va_end(args);
}

}  // namespace

bool family_expect_chip(const char* name) {
  const chip_description* chip = chip_by_name(name);
  if (chip == nullptr) {
    log_line(LEVEL_ERROR, "unknown chip: %s (chips: %s)", name, chip_name_list());
    return false;
  }
  log_line(LEVEL_DEBUG, "expecting chip %s", chip->label);
  state.expected = chip;
  return true;
}

uint32_t family_line_rate() { return state.rate != 0 ? state.rate : rom_baudrate(); }
void family_set_line_rate(uint32_t rate) { state.rate = rate; }

chip_kind family_connected_chip() { return state.chip; }
const char* family_connected_label() { return chip_describe(state.chip).label; }
bool family_connected() { return state.identified && state.chip != chip_kind::esp8266; }

bool family_chosen() {
  if (state.identified) return state.chip != chip_kind::esp8266;
  return state.expected != nullptr && state.expected->kind != chip_kind::esp8266;
}

const char* family_last_failure() { return state.failure; }
bool family_port_failed() { return state.port_failed; }

bool family_exchange(const rom_request& request, uint32_t limit_ms, const char* what, family_answer& answer) {
  uint8_t header[8] = {0x00, request.command};
  put_u16le(header + 2, request.length);
  put_u32le(header + 4, request.checksum);
  state.port_failed = false;
  if (!slip_send_frame(header, sizeof header, request.payload, request.length)) {
    fail("%s: the request could not be sent", what);
    state.port_failed = true;
    return false;
  }
  // The request and an answer of the longest kind, each byte possibly escaped.
  const uint32_t limit = limit_ms + line_ms(2 * (uint32_t{sizeof header} + request.length + LONGEST_ANSWER));
  const uint64_t deadline = slip_now_ms() + limit;
  for (;;) {
    const uint64_t now = slip_now_ms();
    const frame_result r =
        now < deadline ? slip_receive_frame(state.frame, 256, static_cast<uint32_t>(deadline - now)) : frame_result::timeout;
    if (r == frame_result::timeout) {
      if (serialport_closed()) {
        fail("%s: no answer: the port closed", what);
        state.port_failed = true;
      } else {
        fail("%s: no answer from the ROM within %u ms at %u bit/s", what, static_cast<unsigned>(limit),
             static_cast<unsigned>(family_line_rate()));
      }
      return false;
    }
    if (r != frame_result::ok) {
      fail("%s: the answer was damaged on the line", what);
      return false;
    }
    if (!family_parse_answer(state.frame.bytes.get(), state.frame.size, answer)) {
      log_line(LEVEL_DEBUG, "%s: passed over a frame that is no answer (%u bytes)", what,
               static_cast<unsigned>(state.frame.size));
      continue;
    }
    if (answer.command != request.command) {
      log_line(LEVEL_DEBUG, "%s: passed over an answer to command 0x%02X", what, answer.command);
      continue;
    }
    if (answer.status != 0) {
      fail("%s refused by the ROM: status 0x%02X, error 0x%02X (%s)", what, answer.status, answer.error,
           error_meaning(answer.error));
      return false;
    }
    return true;
  }
}

bool family_read_reg(uint32_t address, uint32_t& value) {
  family_answer answer;
  char what[48];
  std::snprintf(what, sizeof what, "READ_REG of 0x%08X", address);
  if (!family_exchange(rom_read_reg_request(address), GENERAL_LIMIT_MS, what, answer)) {
    log_line(LEVEL_ERROR, "%s", state.failure);
    return false;
  }
  value = answer.value;
  return true;
}

bool family_identify(uint32_t sync_status_bytes) {
  family_detection d;
  d.status_bytes = sync_status_bytes;
  if (sync_status_bytes == FAMILY_STATUS_BYTES) {
    family_answer answer;
    d.security_info = family_exchange(family_security_info_request(), GENERAL_LIMIT_MS, "GET_SECURITY_INFO", answer);
    if (d.security_info) {
      d.security_info_size = answer.data_size;
      if (answer.data_size >= 20) d.security_chip_id = get_u32le(answer.data + 12);
    } else if (answer.status == 0) {
      // No answer at all, which is not the refusal of a ROM that lacks the command.
      log_line(LEVEL_ERROR, "%s", state.failure);
      return false;
    }
    if (family_detect_needs_magic(d)) {
      if (!family_read_reg(CHIP_WORD_ADDRESS, d.magic)) return false;
      d.magic_read = true;
    }
  }
  chip_kind chip = chip_kind::esp8266;
  if (!family_detect(d, chip)) {
    log_line(LEVEL_ERROR,
             "the chip answered SYNC with %u status bytes and security info of %u bytes (chip ID 0x%X): no chip known "
             "here answers so",
             static_cast<unsigned>(d.status_bytes), static_cast<unsigned>(d.security_info_size),
             static_cast<unsigned>(d.security_chip_id));
    return false;
  }
  // Nothing is said about an ESP8266 that was not asked for: its runs stay as they were.
  if (chip != chip_kind::esp8266) log_line(LEVEL_INFO, "chip: %s", chip_describe(chip).label);
  if (state.expected != nullptr && state.expected->kind != chip) {
    log_line(LEVEL_ERROR, "the chip that answered is an %s, not the %s that -ct names: nothing was sent to it",
             chip_describe(chip).label, state.expected->label);
    return false;
  }
  state.chip = chip;
  state.identified = true;
  return true;
}

void family_connection_closed() { state.rate = 0; }

bool family_print_chip_info() {
  const family_chip_facts& c = *family_chip_find(state.chip);
  const char* label = chip_describe(state.chip).label;
  uint32_t low = 0;
  uint32_t high = 0;
  if (!family_read_reg(c.mac_low, low) || !family_read_reg(c.mac_high, high)) return false;
  uint32_t major = 0;
  if (state.chip == chip_kind::esp32) {
    uint32_t rev1 = 0;
    uint32_t rev2 = 0;
    uint32_t date = 0;
    if (!family_read_reg(ESP32_REV1, rev1) || !family_read_reg(ESP32_REV2, rev2) ||
        !family_read_reg(ESP32_DATE, date)) {
      return false;
    }
    const uint32_t bits = ((date >> 31) & 1) << 2 | ((rev2 >> 20) & 1) << 1 | ((rev1 >> 15) & 1);
    major = bits == 1 ? 1 : bits == 3 ? 2 : bits == 7 ? 3 : 0;
  } else {
    uint32_t word = 0;
    if (!family_read_reg(c.major.address, word)) return false;
    major = family_field(c.major, word);
  }
  uint32_t minor = 0;
  uint32_t word = 0;
  if (!family_read_reg(c.minor_low.address, word)) return false;
  minor = family_field(c.minor_low, word);
  if (c.minor_high.address != 0) {
    if (!family_read_reg(c.minor_high.address, word)) return false;
    minor |= family_field(c.minor_high, word) << 3;
  }
  uint8_t mac[6];
  family_decode_mac(low, high, mac);
  log_print(LEVEL_ALWAYS, "Chip: %s (revision v%u.%u)\n", label, static_cast<unsigned>(major),
            static_cast<unsigned>(minor));
  log_print(LEVEL_ALWAYS, "MAC: %02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  log_print(LEVEL_ALWAYS,
            "Flash: ID and size unknown: the ROM loader has no command that reads the flash chip's ID; writes and "
            "erases address up to 16 MiB\n");
  return true;
}

bool family_change_rate(uint32_t rate) {
  if (rate == 0 || rate == family_line_rate()) return true;
  if (!serialport_try_baudrate(rate)) {
    log_line(LEVEL_ERROR, "-cs %u: the port does not take this rate; the chip was not told to change", rate);
    return false;
  }
  family_answer answer;
  if (!family_exchange(family_change_baudrate_request(rate), GENERAL_LIMIT_MS, "CHANGE_BAUDRATE", answer)) {
    log_line(LEVEL_ERROR, "%s", state.failure);
    return false;
  }
  // The ROM answers at the old rate and listens at the new one from then on.
  if (!serialport_change_baudrate(rate)) {
    log_line(LEVEL_ERROR, "-cs %u: the port did not move to the new rate", rate);
    return false;
  }
  const uint32_t old_rate = family_line_rate();
  family_set_line_rate(rate);
  serialport_discard_input();
  const family_chip_facts& c = *family_chip_find(state.chip);
  family_answer check;
  if (!family_exchange(rom_read_reg_request(c.mac_low), GENERAL_LIMIT_MS, "the first request at the new rate", check)) {
    log_line(LEVEL_ERROR, "%s: the chip was told to move from %u to %u bit/s", state.failure,
             static_cast<unsigned>(old_rate), rate);
    return false;
  }
  log_line(LEVEL_INFO, "the ROM now talks at %u bit/s", rate);
  return true;
}

void family_link_reset_state() { state = family_state{}; }
