// What the chip is, from the words the ROM reads for READ_REG (chip_info.cpp).
#pragma once

#include <cstdint>

struct chip_words {
  uint32_t chip = 0;        // the word at 0x40001000
  uint32_t efuse[4] = {};   // eFuse words 0 to 3
};

struct chip_description {
  bool esp8266 = false;
  bool esp8285 = false;
  uint32_t chip_id = 0;
  uint8_t mac[6] = {};
  bool oui_known = false;
  uint8_t oui_selector = 0;  // (word1 >> 16) & 0xFF, when word3 is 0
};

chip_description chip_describe(const chip_words& words);

// Reads the words through the ROM and keeps them; false when the ROM did not answer.
bool chip_info_read();
// -ci's lines from the words kept: what the chip is, its MAC and its ID; false with a message
// when no words were read or the chip is not an ESP8266.
bool chip_info_print();
// Whether the words kept are an ESP8266's; false with -ci's message when they are not (or none
// were read).
bool chip_info_is_esp8266();
