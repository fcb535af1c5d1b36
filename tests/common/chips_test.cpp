// The chip table: every name and label as the command line and the messages use them, and the
// header codes that differ between the ESP8266 and the chips with the extended header.

#include <gtest/gtest.h>

#include <string>

#include "common/chips.h"

namespace {

TEST(Chips, NamesLabelsAndIdsInTheOrderOfTheirKind) {
  const struct {
    const char* name;
    const char* label;
    uint16_t id;
    uint32_t bootloader;
  } expected[CHIP_COUNT] = {
      {"esp8266", "ESP8266", 0, 0x0},         {"esp32", "ESP32", 0x0000, 0x1000},
      {"esp32s2", "ESP32-S2", 0x0002, 0x1000}, {"esp32s3", "ESP32-S3", 0x0009, 0x0},
      {"esp32c3", "ESP32-C3", 0x0005, 0x0},    {"esp32c2", "ESP32-C2", 0x000C, 0x0},
      {"esp32c6", "ESP32-C6", 0x000D, 0x0},    {"esp32h2", "ESP32-H2", 0x0010, 0x0},
  };
  std::string list;
  // The index ties three things together: the row above, the entry of CHIPS and the numeric value
  // of chip_kind. A new chip therefore needs its row at the same position in all of them.
  for (unsigned i = 0; i < CHIP_COUNT; ++i) {
    const chip_description& chip = CHIPS[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(static_cast<unsigned>(chip.kind), i);
    EXPECT_STREQ(chip.name, expected[i].name);
    EXPECT_STREQ(chip.label, expected[i].label);
    // Index 0 is the ESP8266, the one chip here without the extended header.
    EXPECT_EQ(chip.extended_header, i != 0);
    EXPECT_EQ(chip.image_chip_id, expected[i].id);
    EXPECT_EQ(chip.bootloader_offset, expected[i].bootloader);
    // Addresses are compared, not contents: both lookups must hand out the table's own entry
    // rather than an equal copy.
    EXPECT_EQ(chip_by_name(expected[i].name), &chip);
    EXPECT_EQ(&chip_describe(chip.kind), &chip);
    list += (i ? "|" : "") + std::string(chip.name);
  }
  EXPECT_EQ(list, chip_name_list());
  // Lookup takes the whole name exactly: capitals, a hyphen, an unlisted chip, the empty text and
  // a mere prefix all give null.
  for (const char* other : {"ESP32", "esp32-c3", "esp32c5", "", "esp"}) EXPECT_EQ(chip_by_name(other), nullptr) << other;
}

// A size code means nothing without its chip: "4M" is 4 on the ESP8266 but 2 on the ESP32-C3, and
// code 0 is 512k on one and 1M on the other.
TEST(Chips, SizeCodesDifferBetweenTheTwoHeaders) {
  const chip_description& esp8266 = chip_describe(chip_kind::esp8266);
  const chip_description& c3 = chip_describe(chip_kind::esp32c3);
  EXPECT_EQ(chip_flash_size_code(esp8266, "512k"), 0);
  EXPECT_EQ(chip_flash_size_code(esp8266, "4M"), 4);
  EXPECT_EQ(chip_flash_size_code(esp8266, "16M"), 9);
  EXPECT_EQ(chip_flash_size_code(esp8266, "32M"), -1);
  EXPECT_EQ(chip_flash_size_code(esp8266, ""), -1);
  EXPECT_EQ(chip_flash_size_code(c3, "1M"), 0);
  EXPECT_EQ(chip_flash_size_code(c3, "4m"), 2);
  EXPECT_EQ(chip_flash_size_code(c3, "128M"), 7);
  EXPECT_EQ(chip_flash_size_code(c3, "512K"), -1);
  // Codes can have gaps: 5 names no size on the ESP8266 although 9 does. An unknown code gives an
  // empty text, not null, so the result can be printed directly.
  EXPECT_STREQ(chip_flash_size_name(esp8266, 5), "");
  EXPECT_STREQ(chip_flash_size_name(c3, 4), "16M");
  EXPECT_STREQ(chip_flash_size_name(c3, 8), "");
  EXPECT_EQ(chip_flash_size_bytes(c3, 2), 4u << 20);
  EXPECT_EQ(chip_flash_size_bytes(esp8266, 1), 256u << 10);
  EXPECT_EQ(chip_flash_size_code_of(c3, 2u << 20), 1);
  EXPECT_EQ(chip_flash_size_code_of(esp8266, 2u << 20), 3);
  // A byte count must match a listed size exactly; 3 MiB is not rounded to 2 or 4 MiB.
  EXPECT_EQ(chip_flash_size_code_of(c3, 3u << 20), -1);
}

TEST(Chips, FlashClocksFollowEachChipsSource) {
  const struct {
    chip_kind kind;
    uint32_t mhz[4];  // codes 0, 1, 2, 0xF
  } expected[] = {
      {chip_kind::esp8266, {40, 26, 20, 80}}, {chip_kind::esp32, {40, 26, 20, 80}},
      {chip_kind::esp32s3, {40, 26, 20, 80}}, {chip_kind::esp32c2, {30, 20, 15, 60}},
      {chip_kind::esp32h2, {32, 21, 16, 64}},
  };
  const unsigned codes[] = {0x0, 0x1, 0x2, 0xF};
  for (const auto& e : expected) {
    const chip_description& chip = chip_describe(e.kind);
    for (unsigned i = 0; i < 4; ++i) {
      const chip_flash_clock* clock = chip_flash_clock_of(chip, e.mhz[i]);
      // Stops the test on null, because the next line reads through the pointer.
      ASSERT_NE(clock, nullptr) << chip.name << " " << e.mhz[i];
      EXPECT_EQ(clock->code, codes[i]) << chip.name;
      // Finding by frequency and finding by code must lead to the same entry: on the ESP32-C2, 60
      // MHz and code 0xF are one clock.
      EXPECT_EQ(chip_flash_clock_by_code(chip, codes[i]), clock);
    }
  }
  EXPECT_EQ(chip_flash_clock_of(chip_describe(chip_kind::esp32c2), 80), nullptr);
  EXPECT_EQ(chip_flash_clock_by_code(chip_describe(chip_kind::esp32), 3), nullptr);
  // The ESP32-H2's 21.3 MHz clock is looked up above by the whole number 21; its name keeps the
  // fraction.
  EXPECT_STREQ(chip_flash_clock_by_code(chip_describe(chip_kind::esp32h2), 1)->name, "21.3");
}

TEST(Chips, MappedWindowsAndRamDoNotOverlap) {
  for (const chip_description& chip : CHIPS) {
    if (!chip.extended_header) continue;
    SCOPED_TRACE(chip.name);
    EXPECT_EQ(chip.mmu_page, 64u * 1024);
    for (const chip_range& ram : chip.ram) {
      // A high end of 0 marks an unused slot in the chip's RAM list.
      if (ram.high == 0) continue;
      EXPECT_LT(ram.low, ram.high);
      // Ends are exclusive, so ranges that only touch pass: RAM 0x100-0x200 beside a window
      // 0x200-0x300 gives 0x200 > 0x200, which is false.
      EXPECT_FALSE(ram.high > chip.drom.low && ram.low < chip.drom.high);
      EXPECT_FALSE(ram.high > chip.irom.low && ram.low < chip.irom.high);
      EXPECT_GE(ram.low, 0x10000000u);  // below lies what the bootloader never loads
    }
  }
}

}  // namespace
