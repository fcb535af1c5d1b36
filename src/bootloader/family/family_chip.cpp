// The chips' ROM facts: eFuse addresses of the MAC and the wafer revision, which ROM takes the
// encryption word, the watchdog registers, and telling the chips apart.
#include "bootloader/family/family_chip.h"

namespace {

constexpr uint32_t C3_MAGIC_TO_ECO2 = 0x6921506F;
constexpr uint32_t C3_MAGIC_FROM_ECO3 = 0x1B31506F;

using k = chip_kind;

// The ESP32's major revision is read from three places (family_link.cpp); only its minor
// field is in the table.
constexpr family_chip_facts FAMILY_CHIPS[] = {
    {k::esp32, false, 0x3FF5A004, 0x3FF5A008, {}, {}, {0x3FF5A014, 24, 2}, 0, 0, 0, 0},
    {k::esp32s2, true, 0x3F41A044, 0x3F41A048, {0x3F41A050, 18, 2},
     {0x3F41A050, 20, 1}, {0x3F41A054, 4, 3}, 0x3F408094, 0x3F4080AC, 0, 0},
    {k::esp32s3, true, 0x60007044, 0x60007048, {0x60007058, 24, 2},
     {0x60007058, 23, 1}, {0x60007050, 18, 3}, 0x60008098, 0x600080B0, 0x600080B4, 0x600080B8},
    {k::esp32c3, true, 0x60008844, 0x60008848, {0x60008858, 24, 2},
     {0x60008858, 23, 1}, {0x60008850, 18, 3}, 0x60008090, 0x600080A8, 0x600080AC, 0x600080B0},
    {k::esp32c2, true, 0x60008840, 0x60008844, {0x60008844, 20, 2}, {},
     {0x60008844, 16, 4}, 0, 0, 0, 0},
    {k::esp32c6, true, 0x600B0844, 0x600B0848, {0x600B0850, 22, 2}, {},
     {0x600B0850, 18, 4}, 0, 0, 0, 0},
    {k::esp32h2, true, 0x600B0844, 0x600B0848, {0x600B0850, 21, 2}, {},
     {0x600B0850, 18, 3}, 0, 0, 0, 0},
};

}  // namespace

const family_chip_facts* family_chip_find(chip_kind kind) {
  for (const family_chip_facts& c : FAMILY_CHIPS) {
    if (c.kind == kind) return &c;
  }
  return nullptr;
}

bool family_detect_needs_magic(const family_detection& d) { return d.status_bytes == 4 && !d.security_info; }

bool family_detect(const family_detection& d, chip_kind& chip) {
  if (d.status_bytes == 2) {
    chip = k::esp8266;
    return true;
  }
  if (d.status_bytes != 4) return false;
  if (!d.security_info) {
    // The one ROM of the family without GET_SECURITY_INFO, unless the word at 0x40001000 is an
    // ESP32-C3's.
    const bool c3 = d.magic_read && (d.magic == C3_MAGIC_TO_ECO2 || d.magic == C3_MAGIC_FROM_ECO3);
    chip = c3 ? k::esp32c3 : k::esp32;
    return true;
  }
  if (d.security_info_size == 12) {
    chip = k::esp32s2;
    return true;
  }
  if (d.security_info_size < 20) return false;
  for (const family_chip_facts& c : FAMILY_CHIPS) {
    if (c.kind != k::esp32 && c.kind != k::esp32s2 && chip_describe(c.kind).image_chip_id == d.security_chip_id) {
      chip = c.kind;
      return true;
    }
  }
  return false;
}

void family_decode_mac(uint32_t low, uint32_t high, uint8_t mac[6]) {
  mac[0] = static_cast<uint8_t>(high >> 8);
  mac[1] = static_cast<uint8_t>(high);
  mac[2] = static_cast<uint8_t>(low >> 24);
  mac[3] = static_cast<uint8_t>(low >> 16);
  mac[4] = static_cast<uint8_t>(low >> 8);
  mac[5] = static_cast<uint8_t>(low);
}

uint32_t family_field(const family_chip_facts::field& f, uint32_t word) {
  return (word >> f.shift) & ((1u << f.bits) - 1);
}
