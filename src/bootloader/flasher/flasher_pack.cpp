#include "bootloader/flasher/flasher_pack.h"

#include <zlib.h>

namespace {

constexpr uint32_t SCRATCH_SIZE = 65536;

}  // namespace

bool pack_deflate(const uint8_t* data, uint32_t size, packed_file& packed) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, packed.zlib_format ? 15 : -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  const uLong bound = deflateBound(&z, size);
  packed.bytes = buffer_allocate(bound);
  bool done = false;
  if (packed.bytes) {
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = size;
    z.next_out = packed.bytes.get();
    z.avail_out = static_cast<uInt>(bound);
    done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    packed.size = static_cast<uint32_t>(z.total_out);
  }
  deflateEnd(&z);
  return done;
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
