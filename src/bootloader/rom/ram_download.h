// The two halves of a RAM download that the flasher's loader (flasher_start.cpp) sends; ram.cpp
// has them. Only this module includes it.
#pragma once

#include <cstdint>

// RAM_DOWNLOAD_BEGIN for size bytes at address; whether the ROM took it.
bool rom_ram_begin(uint32_t size, uint32_t address);
// The RAM_DOWNLOAD_DATA blocks of one download; false at the
// first refused block.
bool rom_ram_blocks(const uint8_t* data, uint32_t size);
