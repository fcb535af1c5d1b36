#include "bootloader/flasher/flasher_pack.h"

#include <libdeflate.h>
#include <zlib.h>

namespace {

constexpr uint32_t SCRATCH_SIZE = 65536;
// libdeflate's highest level: its slowest search (about 0.2 s for a megabyte of code) for about
// 5 % fewer bytes than zlib's level 9, which matters most on a slow line.
constexpr int DEFLATE_LEVEL = 12;

}  // namespace

bool pack_deflate(const uint8_t* data, uint32_t size, packed_file& packed) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(DEFLATE_LEVEL);
  if (!compressor) return false;
  const size_t bound = packed.zlib_format ? libdeflate_zlib_compress_bound(compressor, size)
                                          : libdeflate_deflate_compress_bound(compressor, size);
  packed.bytes = buffer_allocate(bound);
  size_t written = 0;
  if (packed.bytes) {
    written = packed.zlib_format ? libdeflate_zlib_compress(compressor, data, size, packed.bytes.get(), bound)
                                 : libdeflate_deflate_compress(compressor, data, size, packed.bytes.get(), bound);
  }
  libdeflate_free_compressor(compressor);
  packed.size = static_cast<uint32_t>(written);
  return written != 0;
}

bool pack_find_ends(packed_file& packed, uint32_t size) {
  packed.packets = (packed.size + packed.chunk - 1) / packed.chunk;
  packed.ends = buffer_allocate(uint64_t{packed.packets} * 4);
  byte_buffer scratch = buffer_allocate(SCRATCH_SIZE);
  z_stream z{};
  if (!packed.ends || !scratch || inflateInit2(&z, packed.zlib_format ? 15 : -15) != Z_OK) return false;
  bool good = true;
  int result = Z_OK;
  for (uint32_t i = 0; i < packed.packets && good; ++i) {
    z.next_in = packed.bytes.get() + uint64_t{packed.chunk} * i;
    z.avail_in = packed.packet_size(i);
    do {
      z.next_out = scratch.get();
      z.avail_out = SCRATCH_SIZE;
      result = inflate(&z, Z_NO_FLUSH);
    } while (result == Z_OK && (z.avail_in != 0 || z.avail_out == 0));
    good = result == Z_OK || result == Z_BUF_ERROR || (result == Z_STREAM_END && i + 1 == packed.packets);
    put_u32le(packed.ends.get() + 4 * i, static_cast<uint32_t>(z.total_out));
  }
  inflateEnd(&z);
  return good && result == Z_STREAM_END && z.total_out == size;
}
