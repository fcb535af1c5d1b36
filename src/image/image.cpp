// The firmware image writer: collects segments and writes them as an image that the ESP8266 ROM
// bootloader loads.
//
// An image is an 8-byte header, the segments, zero fill and a checksum byte; every field is
// little-endian. The image of one 4-byte segment at 0x40100000 with entry 0x40100004:
//
//   [e9] [01] [00] [00] [04 00 10 40]    magic, segment count, flash mode, size/frequency, entry
//   [00 00 10 40] [04 00 00 00]          segment 0: load address, data size
//   [01 02 03 04]                        segment 0: data
//   [00 00 00 00 00 00 00 00 00 00 00]   zero fill up to one byte before a multiple of 16
//   [eb]                                 checksum: 0xEF ^ every data byte (headers and fill excluded)
//
// With C the length of header and segments, the image is the smallest multiple of 16 above C,
// so a C that is already a multiple of 16 still gets 15 zero bytes. After the checksum the file
// may be filled with 0xAA up to a size, and a further image may start directly after the fill;
// each image counts its length and alignment from its own header.

#include "image/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/le_bytes.h"
#include "elf/elf.h"
#include "image/header_bytes.h"
#include "log/log.h"

namespace {

// The segment count is one header byte.
constexpr unsigned MAX_SEGMENTS = 255;

// Longer paths than this cannot be opened (the system refuses them), so an open file's path
// always fits.
constexpr size_t PATH_LIMIT = 4096;

struct binimage_segment {
  uint32_t address = 0;
  uint32_t size = 0;
  byte_buffer data;  // size bytes, owned by the table until the image is written
};

struct image_state {
  // Magic, segment count, flash mode, flash size/frequency, entry address: in file layout.
  uint8_t header[8] = {0xE9, 0, 0, 0, 0, 0, 0, 0};
  std::FILE* file = nullptr;
  char path[PATH_LIMIT] = {};  // the open file's path, for messages
  // Entries 0 .. header[1] - 1 are in use; header[1] is the segment count itself.
  binimage_segment segments[MAX_SEGMENTS];
  uint32_t written = 0;  // bytes of the current image written so far, from its header
  int32_t section_multiple = 4;
};

image_state state;

unsigned segment_count() { return state.header[1]; }

void release_segments(bool log) {
  const unsigned count = segment_count();
  if (count == 0) return;
  for (unsigned i = 0; i < count; ++i) {
    binimage_segment& segment = state.segments[i];
    if (segment.data) {
      if (log) log_line(LEVEL_DEBUG, "releasing memory used for segment %i in binimage", static_cast<int>(i));
      segment.data.reset();
    }
    segment.address = 0;
    segment.size = 0;
  }
  if (log) log_line(LEVEL_DEBUG, "releasing memory used for binimage segment pointers");
  state.header[1] = 0;
}

// A failed write while finishing: the file is closed, what was written stays on disk, and the
// segments stay in memory until the next open discards them.
int fail_finish() {
  std::fclose(state.file);
  state.file = nullptr;
  return 0;
}

// A flush or close that failed: the image is not on disk as written.
void log_write_failure(int error) {
  log_line(LEVEL_ERROR, "can't write binimage file \"%s\": %s", state.path, std::strerror(error));
}

// The XOR of every byte, eight at a time: XOR does not care how the bytes are grouped, and the
// byte-wise loop was the largest share of building an image from a large section.
uint8_t xor_bytes(const uint8_t* data, uint32_t size) {
  uint64_t wide = 0;
  uint32_t k = 0;
  for (; k + 8 <= size; k += 8) {
    uint64_t word;
    std::memcpy(&word, data + k, sizeof word);
    wide ^= word;
  }
  uint8_t folded = 0;
  for (int shift = 0; shift < 64; shift += 8) folded ^= static_cast<uint8_t>(wide >> shift);
  for (; k < size; ++k) folded ^= data[k];
  return folded;
}

// Logs the refusal when the image holds as many segments as its one-byte count allows.
bool segment_table_full() {
  if (segment_count() < MAX_SEGMENTS) return false;
  log_line(LEVEL_ERROR, "can't add segment #%i to binimage: an image holds at most %u segments",
           static_cast<int>(segment_count()), MAX_SEGMENTS);
  return true;
}

}  // namespace

uint8_t binimage_header_byte(unsigned offset) { return state.header[offset]; }

void binimage_set_header_byte(unsigned offset, uint8_t value) { state.header[offset] = value; }

int binimage_open(const char* path, uint32_t entry) {
  if (state.file) return 0;
  if (path[0] == '\0') return 0;
  put_u32le(state.header + 4, entry);
  state.file = std::fopen(path, "wb");
  if (!state.file) {
    log_line(LEVEL_ERROR, "can't open binimage file \"%s\" for writing, aborting", path);
    return 0;
  }
  std::snprintf(state.path, sizeof state.path, "%s", path);
  // Segments added while no image file was open are discarded.
  release_segments(false);
  state.written = 0;
  log_line(LEVEL_INFO, "created structure for binimage \"%s\" with entry address 0x%08X", path, entry);
  return 1;
}

void binimage_set_entry(uint32_t address) {
  put_u32le(state.header + 4, address);
  log_line(LEVEL_INFO, "set bimage entry to 0x%08X", address);
}

int binimage_add_segment(uint32_t address, uint32_t size, byte_buffer data) {
  const unsigned count = segment_count();
  if (!data) {
    log_line(LEVEL_ERROR, "no data for binimage segment #%i", static_cast<int>(count));
    return 0;
  }
  if (segment_table_full()) return 0;  // data is released here
  binimage_segment& segment = state.segments[count];
  segment.address = address;
  segment.size = size;
  segment.data = std::move(data);
  log_line(LEVEL_INFO, "added segment #%i to binimage for address 0x%08X with size 0x%08X",
           static_cast<int>(count), address, size);
  state.header[1] = static_cast<uint8_t>(count + 1);
  return 1;
}

int binimage_finish(uint32_t alignment, bool close) {
  if (!state.file) return 0;
  if (std::fwrite(state.header, 1, sizeof state.header, state.file) != sizeof state.header) {
    log_line(LEVEL_ERROR, "can't write main header to binimage file, aborting");
    return fail_finish();
  }
  state.written = sizeof state.header;
  uint8_t checksum = 0xEF;
  const unsigned count = segment_count();
  for (unsigned i = 0; i < count; ++i) {
    const binimage_segment& segment = state.segments[i];
    uint8_t segment_header[8];
    put_u32le(segment_header, segment.address);
    put_u32le(segment_header + 4, segment.size);
    if (std::fwrite(segment_header, 1, sizeof segment_header, state.file) != sizeof segment_header) {
      log_line(LEVEL_ERROR, "can't write header for segment  #%i to binimage file, aborting", static_cast<int>(i));
      return fail_finish();
    }
    state.written += sizeof segment_header;
    if (std::fwrite(segment.data.get(), 1, segment.size, state.file) != segment.size) {
      log_line(LEVEL_ERROR, "can't write data block for segment  #%i to binimage file, aborting",
               static_cast<int>(i));
      return fail_finish();
    }
    state.written += segment.size;
    checksum ^= xor_bytes(segment.data.get(), segment.size);
  }
  // Zero fill, then the checksum as the last byte of the aligned length. The counter includes
  // the byte being written, also in the messages.
  for (;;) {
    ++state.written;
    if ((state.written & (alignment - 1)) == 0) {
      if (std::fputc(checksum, state.file) == EOF) {
        log_line(LEVEL_ERROR, "can't write checksum byte 0x%02X at 0x%08X to binimage file, aborting", checksum,
                 state.written);
        return fail_finish();
      }
      break;
    }
    if (std::fputc(0x00, state.file) == EOF) {
      log_line(LEVEL_ERROR, "can't write padding byte 0x00 at 0x%08X to binimage file, aborting", state.written);
      return fail_finish();
    }
  }
  log_line(LEVEL_INFO, "saved binimage file, total size is %i bytes, checksum byte is 0x%02X",
           static_cast<int>(state.written), checksum);
  if (close) {
    // A full disk often shows only here, when the buffered bytes finally go out: in the flush,
    // which not every C runtime's fclose reports, or in the close.
    const bool flushed = std::fflush(state.file) == 0;
    const int flush_error = errno;
    const bool closed = std::fclose(state.file) == 0;
    const int error = flushed ? errno : flush_error;
    state.file = nullptr;
    if (!flushed || !closed) {
      log_write_failure(error);
      return 0;
    }
  }
  release_segments(true);
  return 1;
}

int binimage_close(uint32_t alignment) { return binimage_finish(alignment, true); }

int binimage_write_padto(uint32_t alignment, uint32_t size) {
  if (!binimage_finish(alignment, false)) return 0;
  log_line(LEVEL_DEBUG, "binimage_write_padto: total:%x addr:%x", state.written, size);
  if (size < state.written) {
    log_line(LEVEL_ERROR, "binimage_write_padto: address is less than size written");
    return 0;
  }
  uint8_t fill[4096];
  std::memset(fill, 0xAA, sizeof fill);
  while (state.written < size) {
    const uint32_t left = size - state.written;
    const size_t chunk = left < sizeof fill ? left : sizeof fill;
    const size_t put = std::fwrite(fill, 1, chunk, state.file);
    state.written += static_cast<uint32_t>(put);
    if (put != chunk) return 0;
  }
  // The image and its fill are on disk only once the buffer has gone out.
  if (std::fflush(state.file) != 0) {
    log_write_failure(errno);
    std::fclose(state.file);
    state.file = nullptr;
    return 0;
  }
  return 1;
}

uint32_t binimage_padded_size(uint32_t size, int32_t multiple) {
  const uint32_t mask = static_cast<uint32_t>(multiple) - 1u;
  const uint32_t clash = size & mask;
  if (clash == 0) return size;
  // The result keeps the bits of size above some bit q, sets q and clears everything below it.
  // Bits at and below the highest clashing bit must all change, so q lies above it; q must be
  // clear in both size and mask; the lowest such q gives the smallest value.
  uint32_t low = clash;  // every bit at and below the highest clashing one
  low |= low >> 1;
  low |= low >> 2;
  low |= low >> 4;
  low |= low >> 8;
  low |= low >> 16;
  const uint32_t candidates = ~mask & ~size & ~low;
  if (candidates == 0) return 0;
  const uint32_t bit = candidates & (0u - candidates);
  return (size & ~(bit - 1u)) | bit;
}

void binimage_set_section_multiple(int32_t multiple) { state.section_multiple = multiple; }

int binimage_add_elf_section(const char* name) {
  const int32_t multiple = state.section_multiple;
  const uint16_t index = elf_find_section(name);
  const uint32_t address = elf_section_address(index);
  const uint32_t size = elf_section_size(index);
  if (index == 0) {
    if (elf_object_path()) {
      log_line(LEVEL_ERROR, "section %s not found in %s", name, elf_object_path());
    } else {
      log_line(LEVEL_ERROR, "no ELF file is open");
    }
    return 0;
  }
  elf_print_section_header(index);
  // A full table fails the command: going on would write an image without the section that
  // was asked for and report success.
  if (segment_table_full()) return 0;
  const uint32_t padded = binimage_padded_size(size, multiple);
  const char* section_name = elf_section_name(index);
  if (!section_name) section_name = name;
  // A section that is empty or cannot be read arrives without data, which the segment table
  // reports; the section still counts as found.
  if (padded > size) {
    binimage_add_segment(address, padded, elf_read_section(index, padded));
    log_line(LEVEL_INFO, "added section %s at 0x%08X size 0x%08X with padding 0x%08X", section_name, address, size,
             padded - size);
  } else {
    binimage_add_segment(address, size, elf_read_section(index, size));
    log_line(LEVEL_INFO, "added section %s at 0x%08X size 0x%08X", section_name, address, size);
  }
  binimage_set_entry(elf_entry_address());
  return 1;
}

void binimage_reset_state() {
  if (state.file) std::fclose(state.file);
  state = image_state{};
}
