/*
 * Builds the value of a register read from a per-chip table row plus the MAC and revision the
 * caller supplies. Lookups hand out pointers into that constant table, and variant_read compares
 * the address with the chosen row's MAC words and revision fields. One word can hold several of
 * these, so matches are ORed together. The ESP32-C3's word at 0x40001000 and the ESP32's scattered
 * major revision are handled in code instead of the table.
 */
#include "rom_variant.h"

#include <cstring>

namespace romsim {
namespace {

constexpr uint32_t CHIP_WORD_ADDRESS = 0x40001000;
constexpr uint32_t C3_WORD_TO_ECO2 = 0x6921506F;
constexpr uint32_t C3_WORD_FROM_ECO3 = 0x1B31506F;

// The ESP32's major revision is three bits in three places: bit 15 of eFuse word 0x3FF5A00C,
// bit 20 of 0x3FF5A014 and bit 31 of the APB controller's date register 0x3FF6607C; v1 sets the
// first, v2 the first two, v3 all three.
constexpr uint32_t ESP32_REV1 = 0x3FF5A00C;
constexpr uint32_t ESP32_REV2 = 0x3FF5A014;
constexpr uint32_t ESP32_DATE = 0x3FF6607C;

// The ESP8266 must stay first, as rom_variant_esp8266() returns entry 0, and rom_variant_names()
// repeats the names by hand. The last three columns are major, minor_high and minor_low; {} means
// address 0, which field_bits never matches.
constexpr rom_variant VARIANTS[] = {
    {"esp8266", "ESP8266", false, 0, 0, false, 0, 0, {}, {}, {}},
    {"esp32", "ESP32", true, 0, 0x0000, false, 0x3FF5A004, 0x3FF5A008, {}, {}, {0x3FF5A014, 24, 2}},
    {"esp32s2", "ESP32-S2", true, 12, 0x0002, true, 0x3F41A044, 0x3F41A048, {0x3F41A050, 18, 2},
     {0x3F41A050, 20, 1}, {0x3F41A054, 4, 3}},
    {"esp32s3", "ESP32-S3", true, 20, 0x0009, true, 0x60007044, 0x60007048, {0x60007058, 24, 2},
     {0x60007058, 23, 1}, {0x60007050, 18, 3}},
    {"esp32c3", "ESP32-C3", true, 20, 0x0005, true, 0x60008844, 0x60008848, {0x60008858, 24, 2},
     {0x60008858, 23, 1}, {0x60008850, 18, 3}},
    {"esp32c2", "ESP32-C2", true, 20, 0x000C, true, 0x60008840, 0x60008844, {0x60008844, 20, 2}, {},
     {0x60008844, 16, 4}},
    {"esp32c6", "ESP32-C6", true, 20, 0x000D, true, 0x600B0844, 0x600B0848, {0x600B0850, 22, 2}, {},
     {0x600B0850, 18, 4}},
    {"esp32h2", "ESP32-H2", true, 20, 0x0010, true, 0x600B0844, 0x600B0848, {0x600B0850, 21, 2}, {},
     {0x600B0850, 18, 3}},
};

// Sets known but never clears it, so calls for one address can be chained. The mask keeps an
// oversized value out of neighbouring fields.
uint32_t field_bits(const efuse_field& f, uint32_t address, uint32_t value, bool& known) {
  if (f.address == 0 || f.address != address) return 0;
  known = true;
  return (value & ((1u << f.bits) - 1)) << f.shift;
}

}  // namespace

const rom_variant* rom_variant_find(const char* name) {
  for (const rom_variant& v : VARIANTS) {
    if (strcmp(v.name, name) == 0) return &v;
  }
  return nullptr;
}

const rom_variant& rom_variant_esp8266() { return VARIANTS[0]; }

const char* rom_variant_names() {
  return "esp8266 esp32 esp32s2 esp32s3 esp32c3 esp32c2 esp32c6 esp32h2";
}

bool variant_read(const variant_registers& chip, uint32_t address, uint32_t& value) {
  const rom_variant& v = *chip.variant;
  bool known = false;
  value = 0;
  if (address == CHIP_WORD_ADDRESS && strcmp(v.name, "esp32c3") == 0) {
    value = chip.minor <= 2 ? C3_WORD_TO_ECO2 : C3_WORD_FROM_ECO3;
    return true;
  }
  if (address == v.mac_low) {
    known = true;
    value |= uint32_t{chip.mac[2]} << 24 | uint32_t{chip.mac[3]} << 16 | uint32_t{chip.mac[4]} << 8 | chip.mac[5];
  }
  if (address == v.mac_high) {
    known = true;
    value |= uint32_t{chip.mac[0]} << 8 | chip.mac[1];
  }
  value |= field_bits(v.major, address, chip.major, known);
  const bool split = v.minor_high.address != 0;
  // On a split chip, minor 11 gives 11 >> 3 = 1 here and 11 & 7 = 3 below.
  value |= field_bits(v.minor_high, address, chip.minor >> 3, known);
  value |= field_bits(v.minor_low, address, split ? chip.minor & 7 : chip.minor, known);
  if (strcmp(v.name, "esp32") == 0) {
    // Major 2 gives 3 (binary 011): the first two bits set, the third clear. With minor 1,
    // 0x3FF5A014 then reads 0x01100000, bit 24 coming from the table's minor field.
    const uint32_t pattern = chip.major == 0 ? 0 : chip.major == 1 ? 1 : chip.major == 2 ? 3 : 7;
    const efuse_field bits[] = {{ESP32_REV1, 15, 1}, {ESP32_REV2, 20, 1}, {ESP32_DATE, 31, 1}};
    for (size_t i = 0; i < 3; ++i) value |= field_bits(bits[i], address, pattern >> i, known);
  }
  return known;
}

}  // namespace romsim
