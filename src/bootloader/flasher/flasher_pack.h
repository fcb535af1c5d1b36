// A file as the flasher's write takes it: compressed as raw deflate (or in zlib's format, with
// its two-byte header and Adler-32, for the ESP32 family's ROMs), cut into packets of at most
// chunk bytes, each with the number of bytes that inflating everything up to its end gives, as
// the flasher's streaming inflater will reach it (zlib's inflate fed the same pieces gives
// exactly that).
#pragma once

#include <cstdint>

#include "common/buffer.h"
#include "common/le_bytes.h"

struct packed_file {
  byte_buffer bytes;
  uint32_t size = 0;
  uint32_t chunk = 0;
  uint32_t packets = 0;
  byte_buffer ends;  // packets little-endian words
  bool zlib_format = false;  // set before pack_deflate

  uint32_t packet_size(uint32_t i) const { return i + 1 < packets ? chunk : size - chunk * i; }
  uint32_t end(uint32_t i) const { return get_u32le(ends.get() + 4 * i); }
};

// Compresses size bytes into packed.bytes and packed.size (libdeflate at its highest level);
// false when memory fails.
bool pack_deflate(const uint8_t* data, uint32_t size, packed_file& packed);
// Cuts packed into packets of packed.chunk bytes and finds each packet's end; false when the
// stream does not inflate to exactly size bytes.
bool pack_find_ends(packed_file& packed, uint32_t size);
