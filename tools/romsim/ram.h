// The chip's RAM as far as RAM downloads reach it: 32 KiB of instruction RAM at 0x40100000 and
// 96 KiB of data RAM at 0x3FFE8000. Bytes aimed elsewhere are not kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsim {

void ram_init();

// Stores count bytes at address; true when all of them fell inside the modelled RAM.
bool ram_write(uint32_t address, const uint8_t* data, size_t count);

// Whether the modelled RAM holds exactly these bytes at address.
bool ram_holds(uint32_t address, const uint8_t* data, size_t count);

}  // namespace romsim
