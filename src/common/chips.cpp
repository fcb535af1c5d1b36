// The chip table. The ranges are the chips' memory maps: the flash-mapped data and instruction
// windows (which the second-stage bootloader maps rather than loads) and the RAM a segment may
// be loaded into (instruction RAM, data RAM, RTC or LP memory).
#include "common/chips.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr uint32_t KIB = 1024;
constexpr uint32_t MIB = 1024 * KIB;
constexpr uint32_t PAGE_64K = 64 * KIB;

// Clocks of the ESP8266 and of the chips whose flash clock source runs at 80 MHz; the ESP8266
// has always printed 26 for code 1.
constexpr chip_flash_clock ESP8266_CLOCKS[CHIP_CLOCKS] = {{0x0, 40, "40"}, {0x1, 26, "26"}, {0x2, 20, "20"},
                                                           {0xF, 80, "80"}};
constexpr chip_flash_clock CLOCKS_80[CHIP_CLOCKS] = {{0x0, 40, "40"}, {0x1, 26, "26.7"}, {0x2, 20, "20"},
                                                      {0xF, 80, "80"}};

}  // namespace

const chip_description CHIPS[CHIP_COUNT] = {
    {chip_kind::esp8266, "esp8266", "ESP8266", false, 0, {0, 0}, {0, 0}, 0, false, false, {},
     {ESP8266_CLOCKS[0], ESP8266_CLOCKS[1], ESP8266_CLOCKS[2], ESP8266_CLOCKS[3]}, 0x0},
    {chip_kind::esp32, "esp32", "ESP32", true, 0x0000, {0x3F400000, 0x3F800000}, {0x400D0000, 0x40400000},
     PAGE_64K, false, false,
     {{0x3FFAE000, 0x40000000},    // data RAM
      {0x40080000, 0x400A0000},    // instruction RAM
      {0x400C0000, 0x400C2000},    // RTC fast memory, instruction bus
      {0x3FF80000, 0x3FF82000},    // RTC fast memory, data bus
      {0x50000000, 0x50002000}},   // RTC slow memory
     {CLOCKS_80[0], CLOCKS_80[1], CLOCKS_80[2], CLOCKS_80[3]}, 0x1000},
    {chip_kind::esp32s2, "esp32s2", "ESP32-S2", true, 0x0002, {0x3F000000, 0x3FF80000}, {0x40080000, 0x40800000},
     PAGE_64K, false, false,
     {{0x3FFB0000, 0x40000000},    // data RAM
      {0x40020000, 0x40070000},    // instruction RAM
      {0x40070000, 0x40072000},    // RTC fast memory, instruction bus
      {0x3FF9E000, 0x3FFA0000},    // RTC fast memory, data bus
      {0x50000000, 0x50002000}},   // RTC slow memory
     {CLOCKS_80[0], CLOCKS_80[1], CLOCKS_80[2], CLOCKS_80[3]}, 0x1000},
    // The data window's end: 0x3D000000 as the chip's own memory map gives it (the cache could
    // reach 0x3E000000, but the bootloader maps only what lies below).
    {chip_kind::esp32s3, "esp32s3", "ESP32-S3", true, 0x0009, {0x3C000000, 0x3D000000}, {0x42000000, 0x44000000},
     PAGE_64K, false, false,
     {{0x3FC88000, 0x3FD00000},    // data RAM
      {0x40370000, 0x403E0000},    // instruction RAM
      {0x600FE000, 0x60100000},    // RTC fast memory
      {0x50000000, 0x50002000}},   // RTC slow memory
     {CLOCKS_80[0], CLOCKS_80[1], CLOCKS_80[2], CLOCKS_80[3]}, 0x0},
    {chip_kind::esp32c3, "esp32c3", "ESP32-C3", true, 0x0005, {0x3C000000, 0x3C800000}, {0x42000000, 0x42800000},
     PAGE_64K, false, false,
     {{0x3FC80000, 0x3FCE0000},    // data RAM
      {0x4037C000, 0x403E0000},    // instruction RAM
      {0x50000000, 0x50002000}},   // RTC memory
     {CLOCKS_80[0], CLOCKS_80[1], CLOCKS_80[2], CLOCKS_80[3]}, 0x0},
    {chip_kind::esp32c2, "esp32c2", "ESP32-C2", true, 0x000C, {0x3C000000, 0x3C400000}, {0x42000000, 0x42400000},
     PAGE_64K, true, false,
     {{0x3FCA0000, 0x3FCE0000},    // data RAM
      {0x4037C000, 0x403C0000}},   // instruction RAM; no RTC memory
     {{0x0, 30, "30"}, {0x1, 20, "20"}, {0x2, 15, "15"}, {0xF, 60, "60"}}, 0x0},
    {chip_kind::esp32c6, "esp32c6", "ESP32-C6", true, 0x000D, {0x42000000, 0x43000000}, {0x42000000, 0x43000000},
     PAGE_64K, true, true,
     {{0x40800000, 0x40880000},    // HP RAM, instructions and data
      {0x50000000, 0x50004000}},   // LP memory
     {CLOCKS_80[0], CLOCKS_80[1], CLOCKS_80[2], CLOCKS_80[3]}, 0x0},
    {chip_kind::esp32h2, "esp32h2", "ESP32-H2", true, 0x0010, {0x42000000, 0x43000000}, {0x42000000, 0x43000000},
     PAGE_64K, true, true,
     {{0x40800000, 0x40850000},    // HP RAM, instructions and data
      {0x50000000, 0x50001000}},   // LP memory
     {{0x0, 32, "32"}, {0x1, 21, "21.3"}, {0x2, 16, "16"}, {0xF, 64, "64"}}, 0x0},
};

namespace {

// Indexed by the size code; "" where a code names no size.
const char* const ESP8266_SIZES[] = {"512K", "256K", "1M", "2M", "4M", "", "", "", "8M", "16M"};
constexpr uint32_t ESP8266_SIZE_BYTES[] = {512 * KIB, 256 * KIB, 1 * MIB, 2 * MIB, 4 * MIB, 0, 0, 0, 8 * MIB, 16 * MIB};
const char* const APP_SIZES[] = {"1M", "2M", "4M", "8M", "16M", "32M", "64M", "128M"};
constexpr uint32_t APP_SIZE_BYTES[] = {1 * MIB, 2 * MIB, 4 * MIB, 8 * MIB, 16 * MIB, 32 * MIB, 64 * MIB, 128 * MIB};

struct size_table {
  const char* const* names;
  const uint32_t* bytes;
  unsigned count;
};

size_table sizes_of(const chip_description& chip) {
  if (chip.extended_header) return {APP_SIZES, APP_SIZE_BYTES, sizeof APP_SIZES / sizeof APP_SIZES[0]};
  return {ESP8266_SIZES, ESP8266_SIZE_BYTES, sizeof ESP8266_SIZES / sizeof ESP8266_SIZES[0]};
}

}  // namespace

const chip_description& chip_describe(chip_kind kind) { return CHIPS[static_cast<unsigned>(kind)]; }

const chip_description* chip_by_name(const char* name) {
  for (const chip_description& chip : CHIPS) {
    if (std::strcmp(chip.name, name) == 0) return &chip;
  }
  return nullptr;
}

const char* chip_name_list() { return "esp8266|esp32|esp32s2|esp32s3|esp32c3|esp32c2|esp32c6|esp32h2"; }

int chip_flash_size_code(const chip_description& chip, const char* name) {
  const size_table table = sizes_of(chip);
  for (unsigned code = 0; code < table.count; ++code) {
    if (table.names[code][0] != '\0' && strcasecmp(name, table.names[code]) == 0) return static_cast<int>(code);
  }
  return -1;
}

const char* chip_flash_size_name(const chip_description& chip, unsigned code) {
  const size_table table = sizes_of(chip);
  return code < table.count ? table.names[code] : "";
}

uint32_t chip_flash_size_bytes(const chip_description& chip, unsigned code) {
  const size_table table = sizes_of(chip);
  return code < table.count ? table.bytes[code] : 0;
}

int chip_flash_size_code_of(const chip_description& chip, uint32_t bytes) {
  const size_table table = sizes_of(chip);
  for (unsigned code = 0; code < table.count; ++code) {
    if (bytes != 0 && table.bytes[code] == bytes) return static_cast<int>(code);
  }
  return -1;
}

const chip_flash_clock* chip_flash_clock_of(const chip_description& chip, uint32_t mhz) {
  for (const chip_flash_clock& clock : chip.clocks) {
    if (clock.mhz == mhz) return &clock;
  }
  return nullptr;
}

const chip_flash_clock* chip_flash_clock_by_code(const chip_description& chip, unsigned code) {
  for (const chip_flash_clock& clock : chip.clocks) {
    if (clock.code == code) return &clock;
  }
  return nullptr;
}
