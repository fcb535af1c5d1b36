// The firmware image writer and the flash header settings.
#pragma once

#include <cstdint>

#include "common/buffer.h"

bool binimage_open(const char* path, uint32_t entry);
// -bt: the chip whose image format the files opened after it take (esp8266 until then).
bool binimage_set_chip(const char* name);
void binimage_set_entry(uint32_t address);
// Takes ownership of data; an empty data buffer is refused.
bool binimage_add_segment(uint32_t address, uint32_t size, byte_buffer data);
// alignment: a power of two; every caller passes 16. Each image counts its length from its own
// header, wherever it starts in the file.
bool binimage_finish(uint32_t alignment, bool close);
bool binimage_close(uint32_t alignment);
// The end of the run: the open image is finished and closed, or, after a failure, an app image
// (which would lack what failed) is removed instead. False only when an app image could not be
// written (its refusal logged), which fails the run.
bool binimage_end_run(uint32_t alignment, bool failed);
bool binimage_write_padto(uint32_t alignment, uint32_t size);
void binimage_set_section_multiple(int32_t multiple);
bool binimage_add_elf_section(const char* name);
// The size that a section of size bytes takes as a segment for the section size multiple: the
// smallest value >= size in which every bit set in multiple - 1 (unsigned 32-bit) is clear, or 0
// when no such value lies below 2^32. A power of two rounds up to its next multiple; 1 keeps
// every size; 0 gives 0 for every size but 0, which the caller takes as "no padding".
uint32_t binimage_padded_size(uint32_t size, int32_t multiple);

bool binimage_set_flash_mode(const char* text);
bool binimage_set_flash_size(const char* text);
bool binimage_set_flash_freq(const char* text);

// Back to the program's initial state (closing any open file); for tests only.
void binimage_reset_state();
