// Which chip of the ESP32 family answered, and what its ROM offers: told apart after SYNC, read
// from its eFuses, described for -ci and -ct.
#pragma once

#include <cstdint>

#include "common/chips.h"

// What each ROM of the family offers beyond the chip table's facts (common/chips.h: names,
// labels, image chip IDs, which GET_SECURITY_INFO's chip ID takes the values of).
struct family_chip_facts {
  chip_kind kind;
  bool begin_fifth_word;      // FLASH_BEGIN and FLASH_DEFL_BEGIN take the encryption word
  uint32_t mac_low;   // eFuse word: MAC bytes 2..5, most significant first
  uint32_t mac_high;  // eFuse word: MAC bytes 0 (bits 15:8) and 1 (bits 7:0)
  // The wafer revision's fields: major; the minor's bit 3 where it is split, and its other bits.
  struct field {
    uint32_t address;
    uint8_t shift;
    uint8_t bits;
  } major, minor_high, minor_low;
  // The RTC watchdog and the super watchdog, disabled before a write through the USB
  // Serial/JTAG port (0 where the registers are not known).
  uint32_t rtc_wdt_config0;
  uint32_t rtc_wdt_protect;
  uint32_t swd_config;
  uint32_t swd_protect;
};

// The facts of an ESP32-family chip; nullptr for the ESP8266.
const family_chip_facts* family_chip_find(chip_kind kind);

// What tells the chips apart after SYNC: its answer's status bytes (2: the ESP8266), then
// GET_SECURITY_INFO (refused: the ESP32, whose ROM lacks it; 12 bytes: the ESP32-S2; 20 bytes:
// the chip ID in them), and for a ROM that refuses it, the word at 0x40001000 where it is known
// (the ESP32-C3's).
struct family_detection {
  uint32_t status_bytes = 0;
  bool security_info = false;  // the ROM answered GET_SECURITY_INFO
  uint32_t security_info_size = 0;
  uint32_t security_chip_id = 0;
  bool magic_read = false;
  uint32_t magic = 0;
};
// The chip; false when no chip known here answers so.
bool family_detect(const family_detection& d, chip_kind& chip);
// Whether detection needs the word at 0x40001000 (the ROM refused GET_SECURITY_INFO).
bool family_detect_needs_magic(const family_detection& d);

// From the eFuse words the ROM's READ_REG gave.
void family_decode_mac(uint32_t low, uint32_t high, uint8_t mac[6]);
uint32_t family_field(const family_chip_facts::field& f, uint32_t word);
