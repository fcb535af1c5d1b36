// -ci: what the chip is, from words the ROM's READ_REG reads (it works with or without the
// flasher, but only while the ROM runs: with -cs the words are read right after synchronising,
// before the flasher is loaded, and kept).
//
// READ_REG: command 0x0A, payload one word, the address; the answer's value field is the word
// there. The words:
//   0x40001000         reads 0xFFF0C101 on an ESP8266 (in the ROM)
//   0x3FF00050..5C     eFuse words 0 to 3
// From the eFuse words: chip ID = (word0 >> 24) | ((word1 & 0xFFFFFF) << 8); MAC bytes 3 to 5 =
// (word1 >> 8) & 0xFF, word1 & 0xFF, word0 >> 24; the first three bytes are word3's low 24 bits
// (high byte first) when word3 is not 0, else chosen by (word1 >> 16) & 0xFF: 0 gives 18:FE:34,
// 1 gives AC:D0:74, other values have no known prefix. An ESP8285 (its flash inside the package)
// has bit 4 of word0 or bit 16 of word2 set.
#include "bootloader/rom/chip_info.h"

#include "bootloader/module_state.h"
#include "bootloader/rom/rom_requests.h"
#include "common/le_bytes.h"
#include "log/log.h"
#include "serial/slip_port.h"

namespace {

constexpr uint32_t CHIP_WORD_ADDRESS = 0x40001000;
constexpr uint32_t ESP8266_CHIP_WORD = 0xFFF0C101;
constexpr uint32_t EFUSE_ADDRESS = 0x3FF00050;
constexpr uint32_t READ_REG_LIMIT_MS = 1000;

struct chip_info_state {
  bool known = false;
  chip_words words;
};

chip_info_state state;

// One READ_REG, read as a frame of its own: a word may well be 0, which the command exchange
// could not tell from a failed exchange. False when no good answer came.
bool read_reg(uint32_t address, uint32_t& value) {
  const rom_request request = rom_read_reg_request(address);
  uint8_t header[8] = {0x00, request.command};
  put_u16le(header + 2, request.length);
  put_u32le(header + 4, request.checksum);
  if (!slip_send_frame(header, sizeof header, request.payload, request.length)) return false;
  received_frame frame;
  for (;;) {
    if (slip_receive_frame(frame, 64, READ_REG_LIMIT_MS) != frame_result::ok) {
      log_line(LEVEL_ERROR, "READ_REG of 0x%08X: no answer from the ROM", address);
      return false;
    }
    const uint8_t* p = frame.bytes.get();
    if (frame.size < 10 || p[0] != 0x01 || p[1] != READ_REG) continue;  // noise, or an earlier answer
    if (p[8] != 0) {
      log_line(LEVEL_ERROR, "READ_REG of 0x%08X refused: status 0x%02X, error 0x%02X", address, p[8], p[9]);
      return false;
    }
    value = get_u32le(p + 4);
    return true;
  }
}

}  // namespace

bool chip_info_read() {
  chip_words w;
  if (!read_reg(CHIP_WORD_ADDRESS, w.chip)) return false;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!read_reg(EFUSE_ADDRESS + 4 * i, w.efuse[i])) return false;
  }
  state.words = w;
  state.known = true;
  log_line(LEVEL_DEBUG, "chip word 0x%08X, eFuse words 0x%08X 0x%08X 0x%08X 0x%08X", w.chip, w.efuse[0], w.efuse[1],
           w.efuse[2], w.efuse[3]);
  return true;
}

chip_description chip_describe(const chip_words& w) {
  chip_description d;
  d.esp8266 = w.chip == ESP8266_CHIP_WORD;
  d.esp8285 = (w.efuse[0] & (1u << 4)) != 0 || (w.efuse[2] & (1u << 16)) != 0;
  d.chip_id = (w.efuse[0] >> 24) | ((w.efuse[1] & 0xFFFFFF) << 8);
  d.mac[3] = static_cast<uint8_t>(w.efuse[1] >> 8);
  d.mac[4] = static_cast<uint8_t>(w.efuse[1]);
  d.mac[5] = static_cast<uint8_t>(w.efuse[0] >> 24);
  d.oui_known = true;
  if (w.efuse[3] != 0) {
    d.mac[0] = static_cast<uint8_t>(w.efuse[3] >> 16);
    d.mac[1] = static_cast<uint8_t>(w.efuse[3] >> 8);
    d.mac[2] = static_cast<uint8_t>(w.efuse[3]);
  } else {
    d.oui_selector = static_cast<uint8_t>(w.efuse[1] >> 16);
    static const uint8_t PREFIXES[2][3] = {{0x18, 0xFE, 0x34}, {0xAC, 0xD0, 0x74}};
    if (d.oui_selector < 2) {
      for (int i = 0; i < 3; ++i) d.mac[i] = PREFIXES[d.oui_selector][i];
    } else {
      d.oui_known = false;
    }
  }
  return d;
}

bool chip_info_is_esp8266() {
  if (!state.known) {
    log_line(LEVEL_ERROR, "the chip's words were not read before the flasher started");
    return false;
  }
  if (chip_describe(state.words).esp8266) return true;
  log_line(LEVEL_ERROR, "the word at 0x%08X reads 0x%08X, not 0x%08X: this chip is not an ESP8266",
           CHIP_WORD_ADDRESS, state.words.chip, ESP8266_CHIP_WORD);
  return false;
}

bool chip_info_print() {
  if (!chip_info_is_esp8266()) return false;
  const chip_words& w = state.words;
  const chip_description d = chip_describe(w);
  log_print(LEVEL_ALWAYS, "Chip: %s\n", d.esp8285 ? "ESP8285 (flash in the package)" : "ESP8266EX");
  if (d.oui_known) {
    log_print(LEVEL_ALWAYS, "MAC: %02X:%02X:%02X:%02X:%02X:%02X\n", d.mac[0], d.mac[1], d.mac[2], d.mac[3], d.mac[4],
              d.mac[5]);
  } else {
    log_print(LEVEL_ALWAYS, "MAC: unknown prefix (selector 0x%02X), then %02X:%02X:%02X\n", d.oui_selector, d.mac[3],
              d.mac[4], d.mac[5]);
  }
  log_print(LEVEL_ALWAYS, "Chip ID: 0x%08X\n", d.chip_id);
  return true;
}

void chip_info_reset_state() { state = chip_info_state{}; }
