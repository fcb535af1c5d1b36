// Which chip's ROM loader the simulator plays (--chip): what differs between the ESP8266's ROM
// and the ESP32 family's.
//
//   status bytes     every answer ends in them: status and error, then on the ESP32 family two
//                    reserved zero bytes (an ESP8266 answers with 2, the family with 4, which is
//                    how a host tells them apart from the first SYNC answer)
//   security info    GET_SECURITY_INFO (0x14): absent on the ESP32, 12 bytes on the ESP32-S2
//                    (flags, flash_crypt_cnt, key purposes), 20 on the later chips (the same,
//                    then the chip's ID and its ECO)
//   begin words      FLASH_BEGIN and FLASH_DEFL_BEGIN take a fifth word (1: encrypted write) on
//                    every ROM after the ESP32
//   the word at 0x40001000, which READ_REG reads in the ROM: known only for the ESP8266
//                    (0xFFF0C101) and the ESP32-C3 (0x6921506F up to ECO 2, 0x1B31506F from
//                    ECO 3); the others read 0 here, which is logged as a register not modelled
//   the eFuse words that hold the MAC and the wafer revision, at each chip's own addresses
#pragma once

#include <cstdint>

namespace romsim {

struct efuse_field {
  uint32_t address = 0;  // 0: the field does not exist on this chip
  uint8_t shift = 0;
  uint8_t bits = 0;
};

struct rom_variant {
  const char* name;     // as --chip takes it: "esp8266", "esp32c3"
  const char* printed;  // "ESP32-C3"
  bool family;          // an ESP32-family ROM: 4 status bytes and the family's commands
  uint32_t security_info_size;  // 0: no GET_SECURITY_INFO
  uint32_t chip_id;             // in the security info
  bool begin_fifth_word;
  uint32_t mac_low;   // eFuse word: MAC bytes 2..5, most significant first
  uint32_t mac_high;  // eFuse word: MAC bytes 0 (bits 15:8) and 1 (bits 7:0)
  efuse_field major;
  efuse_field minor_high;  // the minor revision's bit 3 where it is split (S2, S3, C3)
  efuse_field minor_low;   // its other bits (all of them elsewhere)
};

// The variant for a --chip name, or nullptr.
const rom_variant* rom_variant_find(const char* name);
const rom_variant& rom_variant_esp8266();
// The names --chip takes, separated by spaces.
const char* rom_variant_names();

// The chip's registers as its ROM's READ_REG reads them: the eFuse words that hold the MAC and
// the revision (v<major>.<minor>), and the word at 0x40001000 where it is known. False for an
// address this model does not hold.
struct variant_registers {
  const rom_variant* variant = nullptr;
  uint8_t mac[6] = {};
  uint32_t major = 0;
  uint32_t minor = 0;
};
bool variant_read(const variant_registers& chip, uint32_t address, uint32_t& value);

}  // namespace romsim
