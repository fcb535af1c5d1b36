// The chip's RAM as far as RAM downloads reach it: 64 KiB of instruction RAM at 0x40100000 (in
// the loader the flash cache is off, so its upper half is free too) and 96 KiB of data RAM at
// 0x3FFE8000. Bytes aimed elsewhere are not kept.
//
// The RAM also remembers what was downloaded into it since the chip last entered its loader:
// one segment per RAM_DOWNLOAD_BEGIN, from its address to the end of the last byte its blocks
// wrote, so that a jump at the end of a download can hand the program over as it was loaded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsim {

void ram_init();

// Stores count bytes at address; true when all of them fell inside the modelled RAM.
bool ram_write(uint32_t address, const uint8_t* data, size_t count);

// Whether the modelled RAM holds exactly these bytes at address.
bool ram_holds(uint32_t address, const uint8_t* data, size_t count);

// The count bytes at address when they all lie in one of the two RAMs, else nullptr.
const uint8_t* ram_bytes(uint32_t address, size_t count);

struct ram_segment {
  uint32_t address;
  uint32_t size;  // bytes from address to the end of the last block written; 0 when none was
};

// A RAM download begins at address: a new segment.
void ram_begin_segment(uint32_t address);
// The chip has entered its loader again: the RAM keeps its bytes, but no program is loaded.
void ram_forget_segments();
// False when more downloads were begun than the RAM records (32): the list is then not the program.
bool ram_segments_complete();
size_t ram_segment_count();
ram_segment ram_segment_at(size_t index);

}  // namespace romsim
