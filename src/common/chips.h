// The chips quarvel knows: one table that the image writer (the image format and header codes
// of each chip) and the bootloader protocol (which ROM answers) both read, so that neither has to
// include the other.
//
// Names: the command line uses the lower-case name (-bt esp32c3), messages the label
// ("ESP32-C3"). The ESP8266 takes the 8-byte image header; every other chip the 24-byte
// extended header with its image chip ID, whose values follow the chips' app image format.
#pragma once

#include <cstddef>
#include <cstdint>

enum class chip_kind : uint8_t { esp8266, esp32, esp32s2, esp32s3, esp32c3, esp32c2, esp32c6, esp32h2 };

// A range of addresses [low, high).
struct chip_range {
  uint32_t low;
  uint32_t high;
  bool holds(uint32_t address) const { return address >= low && address < high; }
};

// One flash clock of the image header: its code (the low nibble of header byte 3) and what the
// chip makes of it, in whole MHz (what -bf takes) and as printed.
struct chip_flash_clock {
  uint8_t code;
  uint32_t mhz;
  const char* name;
};

constexpr size_t CHIP_CLOCKS = 4;
constexpr size_t CHIP_MAX_RANGES = 6;

struct chip_description {
  chip_kind kind;
  const char* name;   // "esp32c3"
  const char* label;  // "ESP32-C3"
  bool extended_header;
  uint16_t image_chip_id;  // the extended header's chip ID (bytes 12-13); 0 on the ESP8266, unused
  // The flash-mapped ranges: data (DROM) and instructions (IROM). On the ESP32-C6 and ESP32-H2
  // both are one range, whose end follows the MMU page: 0x42000000 + (page << 8).
  chip_range drom;
  chip_range irom;
  uint32_t mmu_page;          // bytes; the default where the page is configurable
  bool mmu_page_configurable; // the app image names its page in its descriptor (ESP32-C2, C6, H2)
  bool mapped_end_follows_page;  // ESP32-C6, ESP32-H2
  // The RAM ranges that a loaded (not flash-mapped) segment may lie in; unused entries are
  // empty ({0, 0}).
  chip_range ram[CHIP_MAX_RANGES];
  // Header byte 3's low nibble: 0, 1, 2 and 0xF. On the ESP8266 and the chips whose flash clock
  // comes from 80 MHz these are 40, 26 (26.7), 20 and 80 MHz; the ESP32-C2 and ESP32-H2 divide
  // other clocks.
  chip_flash_clock clocks[CHIP_CLOCKS];
  // Where the ROM looks for the second-stage bootloader image in flash.
  uint32_t bootloader_offset;
};

constexpr size_t CHIP_COUNT = 8;

// Every chip, in the order of chip_kind.
extern const chip_description CHIPS[CHIP_COUNT];

const chip_description& chip_describe(chip_kind kind);
// The chip of that command-line name (exactly as listed, lower case), or nullptr.
const chip_description* chip_by_name(const char* name);
// The command-line names, separated by '|': "esp8266|esp32|...", for usage and error texts.
const char* chip_name_list();

// The flash size codes of header byte 3's high nibble. The ESP8266 has its own codes: 0 512K,
// 1 256K, 2 1M, 3 2M, 4 4M, 8 8M, 9 16M; the chips with the extended header 0 1M, 1 2M, 2 4M,
// 3 8M, 4 16M, 5 32M, 6 64M, 7 128M. Names are matched without regard to case.
// The code of a size name for that chip, or -1.
int chip_flash_size_code(const chip_description& chip, const char* name);
// The name of a size code ("4M"), or "" for a code that names no size on that chip.
const char* chip_flash_size_name(const chip_description& chip, unsigned code);
// The size in bytes that a code stands for, or 0.
uint32_t chip_flash_size_bytes(const chip_description& chip, unsigned code);
// The code of a size in bytes, or -1.
int chip_flash_size_code_of(const chip_description& chip, uint32_t bytes);

// The clock of a frequency in whole MHz on that chip, or nullptr.
const chip_flash_clock* chip_flash_clock_of(const chip_description& chip, uint32_t mhz);
// The clock of a header code, or nullptr.
const chip_flash_clock* chip_flash_clock_by_code(const chip_description& chip, unsigned code);
