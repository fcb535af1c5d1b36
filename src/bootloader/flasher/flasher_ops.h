// What the flasher's files of this module give each other: the chip as the flasher found it,
// and the write, the verify, the read-back and the erase. The session reaches them only through
// the flasher's table of operations (flasher.h).
#pragma once

#include <cstdint>

// The flash chip's size from its JEDEC ID (0 when the ID gives none), and the ID.
uint32_t flasher_flash_size();
uint32_t flasher_jedec_id();
// A region that must lie inside the flash chip: refused, before anything is done, when it runs
// past the chip's end (what was about to happen is named by what).
bool flasher_inside_chip(const char* what, uint32_t address, uint64_t size);

// flasher_write.cpp: the file's bytes at file_address, compressed, through the window of slots,
// checked by the flasher's MD5 of the region. Sets the written flag.
bool flasher_write(const uint8_t* file, uint32_t file_size, const char* name, uint32_t file_address);
// Whether the flasher's MD5 of [address, address + size) is the MD5 of data; false with a
// message naming both digests when it is not: that the write did not land, or, for -cv (file
// names the file compared), that the flash differs from the file and what to do.
bool flasher_verify_region(uint32_t address, const uint8_t* data, uint32_t size, const char* file);
bool flasher_write_done();
void flasher_clear_written();

// flasher_erase.cpp: FLASHER_ERASE of the sectors that [address, address + size) touches, the
// time it took in *took_ms, the sectors that were already blank (and so not erased) in *blank.
bool flasher_erase_sectors(uint32_t address, uint32_t size, uint64_t* took_ms, uint32_t* blank);

// flasher_read.cpp: the region into out, committed once its digest matched, so that a failed
// read leaves no file that looks complete.
struct output_file;
bool flasher_read_into_file(uint32_t address, uint32_t size, output_file& out);
