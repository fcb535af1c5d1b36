// The flash chip: NOR memory of 4 KiB sectors. Erasing sets bytes to 0xFF; programming can only
// clear bits (new = old AND data), so writing over data that was not erased shows. When a file
// backs the chip, every change is written through to it at once, so that the file can be read
// while the simulator runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "options.h"

namespace romsim {

// Sets up the chip. With a file: an existing file is loaded (it may be shorter than the chip;
// the rest gets the initial contents), and the file is then made to hold the whole chip.
// False, after a message on standard error, when that fails.
bool flash_init(uint32_t size, flash_fill fill, uint32_t seed, const char* file);

uint32_t flash_size();

// Erases [offset, offset + size); the caller keeps it inside the chip.
void flash_erase(uint32_t offset, uint32_t size);
// Copies count bytes from offset; the caller keeps them inside the chip.
void flash_read(uint32_t offset, uint8_t* out, size_t count);
// Programs count bytes at offset, NOR style; the caller keeps them inside the chip.
void flash_program(uint32_t offset, const uint8_t* data, size_t count);

// The file that backs the chip, or nullptr.
const char* flash_file_path();
// Writes the whole chip to another file; replaces the chip's contents with a file of exactly
// the chip's size (written through to the chip's own file). False, after a message, on failure.
bool flash_save_copy(const char* path);
bool flash_load_copy(const char* path);

// Flushes the file to disk and closes it. False when any write to the file failed.
bool flash_close();

// The initial contents under flash_fill::pattern: a xorshift32 sequence seeded by seed, each
// step giving four bytes, little-endian.
void flash_pattern(uint8_t* out, size_t size, uint32_t seed);

}  // namespace romsim
