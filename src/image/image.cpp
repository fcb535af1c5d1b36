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
//
// With -bt naming a chip of the ESP32 family the image is that family's app image instead: a
// 24-byte header, the segments laid out as the second-stage bootloader needs them
// (image/app_layout.cpp), the same zero fill and checksum, and the SHA-256 of all of it after
// the checksum. Its header, for an ESP32-C3 image of two segments with entry 0x40380000:
//
//   [e9] [02] [02] [20] [00 00 38 40]    magic, segment count, flash mode (dio), 4M/40 MHz, entry
//   [ee] [00 00 00]                      WP pin (none), SPI pin drive strengths
//   [05 00]                              chip ID (ESP32-C3)
//   [00] [00 00] [ff ff]                 minimum revision (legacy byte, then major * 100 + minor),
//                                        maximum revision: any
//   [00 00 00 00] [01]                   reserved, a SHA-256 is appended
//
// An image that the chip would not load is refused before anything of it is written, and its
// file is removed: nothing is left that could be flashed.

#include "image/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/chips.h"
#include "common/le_bytes.h"
#include "common/sha256.h"
#include "elf/elf.h"
#include "image/app_layout.h"
#include "image/header_bytes.h"
#include "log/log.h"

namespace {

// The segment count is one header byte.
constexpr unsigned MAX_SEGMENTS = 255;

// Longer paths than this cannot be opened (the system refuses them), so an open file's path
// always fits.
constexpr size_t PATH_LIMIT = 4096;

// Section names are kept for the app image's refusals, which may come after the ELF file closed.
constexpr size_t NAME_LIMIT = 64;

struct binimage_segment {
  uint32_t address = 0;
  uint32_t size = 0;
  byte_buffer data;  // size bytes, owned by the table until the image is written
  char name[NAME_LIMIT] = {};  // the section's name, "" for a segment not from a section
};

struct image_state {
  // Magic, segment count, flash mode, flash size/frequency, entry address: in file layout.
  uint8_t header[8] = {0xE9, 0, 0, 0, 0, 0, 0, 0};
  std::FILE* file = nullptr;
  char path[PATH_LIMIT] = {};  // the open file's path, for messages
  // The format of the open file's images, fixed when it was opened.
  const chip_description* chip = &chip_describe(chip_kind::esp8266);
  // Entries 0 .. header[1] - 1 are in use; header[1] is the segment count itself.
  binimage_segment segments[MAX_SEGMENTS];
  uint32_t written = 0;  // bytes of the current image written so far, from its header
  uint64_t image_start = 0;  // the file offset of the current image's header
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

bool app_image() { return state.chip->extended_header; }

// An app image that is not written as a whole leaves no file.
bool remove_app_file() {
  std::fclose(state.file);
  state.file = nullptr;
  std::remove(state.path);
  log_line(LEVEL_INFO, "removed binimage file \"%s\": no %s image was written", state.path, state.chip->label);
  return false;
}

// A failed write while finishing: the file is closed, what was written stays on disk (an app
// image's file is removed), and the segments stay in memory until the next open discards them.
bool fail_finish() {
  if (app_image()) return remove_app_file();
  std::fclose(state.file);
  state.file = nullptr;
  return false;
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

bool binimage_open(const char* path, uint32_t entry) {
  if (state.file) return false;
  if (path[0] == '\0') return false;
  put_u32le(state.header + 4, entry);
  state.file = std::fopen(path, "wb");
  if (!state.file) {
    log_line(LEVEL_ERROR, "can't open binimage file \"%s\" for writing, aborting", path);
    return false;
  }
  std::snprintf(state.path, sizeof state.path, "%s", path);
  // Segments added while no image file was open are discarded.
  release_segments(false);
  state.written = 0;
  state.image_start = 0;
  state.chip = &binimage_chip();
  if (app_image()) {
    log_line(LEVEL_INFO, "created structure for %s app image \"%s\" with entry address 0x%08X", state.chip->label,
             path, entry);
  } else {
    log_line(LEVEL_INFO, "created structure for binimage \"%s\" with entry address 0x%08X", path, entry);
  }
  return true;
}

bool binimage_set_chip(const char* name) {
  const chip_description* chip = chip_by_name(name);
  if (!chip) {
    log_line(LEVEL_ERROR, "invalid chip value: %s (one of %s)", name, chip_name_list());
    return false;
  }
  if (state.file) {
    log_line(LEVEL_ERROR, "can't make %s images while binimage file \"%s\" is open: -bt comes before -bo",
             chip->label, state.path);
    return false;
  }
  const char* before = binimage_chip().label;
  if (!binimage_select_flash_chip(*chip)) return false;
  log_line(LEVEL_INFO, "setting image format from %s to %s", before, chip->label);
  return true;
}

void binimage_set_entry(uint32_t address) {
  put_u32le(state.header + 4, address);
  log_line(LEVEL_INFO, "set bimage entry to 0x%08X", address);
}

namespace {

// The app layout's view of the segment table.
unsigned app_inputs(app_input* inputs) {
  const unsigned count = segment_count();
  for (unsigned i = 0; i < count; ++i) {
    const binimage_segment& segment = state.segments[i];
    inputs[i] = {segment.address, segment.size, segment.data.get(), segment.name};
  }
  return count;
}

bool plan_app_image(app_layout& layout) {
  app_input inputs[MAX_SEGMENTS];
  const unsigned count = app_inputs(inputs);
  return app_layout_plan(*state.chip, binimage_flash_size_bytes(*state.chip), inputs, count, state.image_start,
                         layout);
}

bool add_segment(uint32_t address, uint32_t size, byte_buffer data, const char* name) {
  const unsigned count = segment_count();
  if (!data) {
    log_line(LEVEL_ERROR, "no data for binimage segment #%i", static_cast<int>(count));
    return false;
  }
  if (segment_table_full()) return false;  // data is released here
  binimage_segment& segment = state.segments[count];
  segment.address = address;
  segment.size = size;
  segment.data = std::move(data);
  std::snprintf(segment.name, sizeof segment.name, "%s", name);
  state.header[1] = static_cast<uint8_t>(count + 1);
  // An app image is laid out anew with each segment, so that one the chip cannot load is
  // refused where it is added.
  app_layout layout;
  if (state.file && app_image() && !plan_app_image(layout)) {
    segment.data.reset();
    segment.name[0] = '\0';
    state.header[1] = static_cast<uint8_t>(count);
    return false;
  }
  log_line(LEVEL_INFO, "added segment #%i to binimage for address 0x%08X with size 0x%08X",
           static_cast<int>(count), address, size);
  return true;
}

// The app image's bytes go out through this, which hashes them as they pass.
struct app_writer {
  std::FILE* file;
  sha256_context hash;
  uint32_t written;

  bool put(const uint8_t* data, size_t size) {
    if (std::fwrite(data, 1, size, file) != size) return false;
    sha256_update(hash, data, size);
    written += static_cast<uint32_t>(size);
    return true;
  }
  bool put_zeros(uint32_t size) {
    static const uint8_t ZEROS[4096] = {};
    while (size > 0) {
      const uint32_t piece = size < sizeof ZEROS ? size : static_cast<uint32_t>(sizeof ZEROS);
      if (!put(ZEROS, piece)) return false;
      size -= piece;
    }
    return true;
  }
};

void app_header(const app_layout& layout, uint8_t header[APP_HEADER_SIZE]) {
  const flash_header_bytes flash = binimage_flash_bytes(*state.chip);
  std::memset(header, 0, APP_HEADER_SIZE);
  header[0] = 0xE9;
  header[1] = static_cast<uint8_t>(layout.count);
  header[2] = flash.mode;
  header[3] = flash.size_freq;
  std::memcpy(header + 4, state.header + 4, 4);  // the entry address
  header[8] = 0xEE;  // no WP pin; the SPI pin drive strengths (9-11) stay 0
  put_u16le(header + 12, state.chip->image_chip_id);
  // Bytes 14-16, the minimum revision, stay 0 (every revision); the maximum is any revision.
  put_u16le(header + 17, 0xFFFF);
  header[23] = 1;  // a SHA-256 follows the checksum
}

bool finish_app_image(uint32_t alignment) {
  app_layout layout;
  if (!plan_app_image(layout)) return remove_app_file();
  uint8_t header[APP_HEADER_SIZE];
  app_header(layout, header);
  app_writer out{state.file, {}, 0};
  sha256_init(out.hash);
  if (!out.put(header, sizeof header)) {
    log_line(LEVEL_ERROR, "can't write main header to binimage file, aborting");
    return fail_finish();
  }
  uint8_t checksum = 0xEF;
  for (unsigned i = 0; i < layout.count; ++i) {
    const app_segment& planned = layout.segments[i];
    uint8_t segment_header[SEGMENT_HEADER_SIZE];
    put_u32le(segment_header, planned.address);
    put_u32le(segment_header + 4, planned.size);
    bool written = out.put(segment_header, sizeof segment_header);
    if (planned.padding) {
      log_line(LEVEL_INFO, "padding segment #%u of 0x%08X bytes places section %s at file offset 0x%08llX",
               i, planned.size, state.segments[planned.first].name,
               static_cast<unsigned long long>(state.image_start + out.written + planned.size + SEGMENT_HEADER_SIZE));
      written = written && out.put_zeros(planned.size);
    }
    for (unsigned k = planned.first; written && k < planned.first + planned.count; ++k) {
      const binimage_segment& segment = state.segments[k];
      if (k > planned.first) log_line(LEVEL_INFO, "section %s joins segment #%u", segment.name, i);
      written = out.put(segment.data.get(), segment.size);
      checksum ^= xor_bytes(segment.data.get(), segment.size);
    }
    if (!written) {
      log_line(LEVEL_ERROR, "can't write segment #%u to binimage file, aborting", i);
      return fail_finish();
    }
  }
  // Zero fill, so that the checksum is the last byte of a multiple of the alignment.
  const uint32_t fill = (alignment - 1) - (out.written & (alignment - 1));
  uint8_t digest[SHA256_DIGEST_SIZE];
  if (!out.put_zeros(fill) || !out.put(&checksum, 1)) {
    log_line(LEVEL_ERROR, "can't write checksum byte 0x%02X to binimage file, aborting", checksum);
    return fail_finish();
  }
  sha256_final(out.hash, digest);
  if (std::fwrite(digest, 1, sizeof digest, state.file) != sizeof digest) {
    log_line(LEVEL_ERROR, "can't write SHA-256 to binimage file, aborting");
    return fail_finish();
  }
  state.written = out.written + static_cast<uint32_t>(sizeof digest);
  log_line(LEVEL_INFO,
           "saved %s app image, total size is %u bytes, %u segments (%u of them padding), checksum byte is 0x%02X, "
           "SHA-256 appended",
           state.chip->label, state.written, layout.count, layout.padding, checksum);
  return true;
}

bool finish_esp8266_image(uint32_t alignment) {
  const flash_header_bytes flash = binimage_flash_bytes(*state.chip);
  state.header[2] = flash.mode;
  state.header[3] = flash.size_freq;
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
  return true;
}

}  // namespace

bool binimage_add_segment(uint32_t address, uint32_t size, byte_buffer data) {
  return add_segment(address, size, std::move(data), "");
}

bool binimage_finish(uint32_t alignment, bool close) {
  if (!state.file) return false;
  if (!(app_image() ? finish_app_image(alignment) : finish_esp8266_image(alignment))) return false;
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
      if (app_image()) std::remove(state.path);
      return false;
    }
  }
  release_segments(true);
  return true;
}

bool binimage_close(uint32_t alignment) { return binimage_finish(alignment, true); }

bool binimage_end_run(uint32_t alignment, bool failed) {
  if (!state.file) return true;
  if (!app_image()) {
    binimage_close(alignment);  // as it always was: the run's status does not depend on it
    return true;
  }
  if (failed) {
    remove_app_file();
    return true;
  }
  return binimage_close(alignment);
}

bool binimage_write_padto(uint32_t alignment, uint32_t size) {
  if (!binimage_finish(alignment, false)) return false;
  log_line(LEVEL_DEBUG, "binimage_write_padto: total:%x addr:%x", state.written, size);
  if (size < state.written) {
    log_line(LEVEL_ERROR, "binimage_write_padto: address is less than size written");
    return false;
  }
  uint8_t fill[4096];
  std::memset(fill, 0xAA, sizeof fill);
  while (state.written < size) {
    const uint32_t left = size - state.written;
    const size_t chunk = left < sizeof fill ? left : sizeof fill;
    const size_t put = std::fwrite(fill, 1, chunk, state.file);
    state.written += static_cast<uint32_t>(put);
    if (put != chunk) return false;
  }
  // The image and its fill are on disk only once the buffer has gone out.
  if (std::fflush(state.file) != 0) {
    log_write_failure(errno);
    if (app_image()) return remove_app_file();
    std::fclose(state.file);
    state.file = nullptr;
    return false;
  }
  state.image_start += state.written;
  return true;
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

bool binimage_add_elf_section(const char* name) {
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
    return false;
  }
  elf_print_section_header(index);
  // A full table fails the command: going on would write an image without the section that
  // was asked for and report success.
  if (segment_table_full()) return false;
  const uint32_t padded = binimage_padded_size(size, multiple);
  const char* section_name = elf_section_name(index);
  if (!section_name) section_name = name;
  // An app image takes nothing less than the whole section: one the chip cannot load, or whose
  // bytes cannot be read, fails the command. An empty section adds nothing to it.
  if (state.file && app_image()) {
    if (size == 0) {
      log_line(LEVEL_INFO, "section %s is empty: nothing added", section_name);
      return true;
    }
    const uint32_t taken = padded > size ? padded : size;
    if (!add_segment(address, taken, elf_read_section(index, taken), section_name)) return false;
  } else if (padded > size) {
    // A section that is empty or cannot be read arrives without data, which the segment table
    // reports; the section still counts as found.
    add_segment(address, padded, elf_read_section(index, padded), section_name);
  } else {
    add_segment(address, size, elf_read_section(index, size), section_name);
  }
  if (padded > size) {
    log_line(LEVEL_INFO, "added section %s at 0x%08X size 0x%08X with padding 0x%08X", section_name, address, size,
             padded - size);
  } else {
    log_line(LEVEL_INFO, "added section %s at 0x%08X size 0x%08X", section_name, address, size);
  }
  binimage_set_entry(elf_entry_address());
  return true;
}

void binimage_reset_state() {
  if (state.file) std::fclose(state.file);
  state = image_state{};
  binimage_reset_flash_settings();
}
