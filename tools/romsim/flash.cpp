/*
 * Keeps the chip's contents in one memory buffer, which reads are served from, and mirrors changes
 * to an optional backing file. flash_init has to run first: it allocates the buffer, fills it,
 * lays an existing file over the fill and writes the result back. Erasing and programming then
 * change the buffer and pass the same range to write_through. The first failed write stops further
 * mirroring while the chip goes on working in memory, and flash_close reports it at the end.
 */
#include "flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/buffer.h"
#include "little_endian.h"

namespace romsim {
namespace {

struct flash_state {
  byte_buffer memory;
  uint32_t size = 0;
  int fd = -1;
  // The caller's pointer, not a copy, so the string has to outlive the chip. It stays set after
  // flash_close.
  const char* path = nullptr;
  bool write_failed = false;
};

flash_state state;

// Writes [offset, offset + count) of the memory through to the file.
void write_through(uint32_t offset, size_t count) {
  if (state.fd < 0 || state.write_failed) return;
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pwrite(state.fd, state.memory.get() + offset + done, count - done,
                             static_cast<off_t>(offset + done));
    // A signal that arrives before a byte is written is no failure; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "quarvel-romsim: writing %s failed: %s\n", state.path,
              n < 0 ? strerror(errno) : "short write");
      state.write_failed = true;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Reads an existing file into the start of the memory; returns the bytes read, or -1.
long load_file(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return -1;
  // A larger file is refused rather than cut, since the chip could hold only part of it. A file
  // just created has size 0, skips the loop and counts as loaded.
  if (info.st_size > static_cast<off_t>(state.size)) {
    fprintf(stderr, "quarvel-romsim: %s holds %lld bytes, more than the flash size %u\n",
            state.path, static_cast<long long>(info.st_size), state.size);
    return -1;
  }
  const size_t wanted = static_cast<size_t>(info.st_size);
  size_t done = 0;
  while (done < wanted) {
    const ssize_t n = pread(fd, state.memory.get() + done, wanted - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file became shorter after fstat; without this exit the loop would never
    // end.
    if (n <= 0) {
      fprintf(stderr, "quarvel-romsim: reading %s failed\n", state.path);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

}  // namespace

void flash_pattern(uint8_t* out, size_t size, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  // Zero is a fixed point of the shifts and xors below and would give nothing but zero bytes.
  if (x == 0) x = 1;
  for (size_t i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint8_t word[4];
    store_le32(word, x);
    // The last step may be partial: with size 6, i = 4 copies only two bytes of the word.
    memcpy(out + i, word, size - i < 4 ? size - i : 4);
  }
}

bool flash_init(uint32_t size, flash_fill fill, uint32_t seed, const char* file) {
  state = flash_state{};
  state.memory = buffer_allocate(size);
  if (!state.memory) {
    fprintf(stderr, "quarvel-romsim: no memory for a flash of %u bytes\n", size);
    return false;
  }
  state.size = size;
  // The fill comes before the file, so the part a short file does not cover keeps it.
  if (fill == flash_fill::pattern) {
    flash_pattern(state.memory.get(), size, seed);
  } else {
    memset(state.memory.get(), 0xFF, size);
  }
  if (file == nullptr) return true;

  state.path = file;
  // There is no O_TRUNC, because the existing contents are loaded next.
  state.fd = open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (state.fd < 0) {
    fprintf(stderr, "quarvel-romsim: cannot open %s: %s\n", file, strerror(errno));
    return false;
  }
  if (load_file(state.fd) < 0) return false;
  write_through(0, size);
  return !state.write_failed;
}

uint32_t flash_size() { return state.size; }

void flash_erase(uint32_t offset, uint32_t size) {
  memset(state.memory.get() + offset, 0xFF, size);
  write_through(offset, size);
}

void flash_read(uint32_t offset, uint8_t* out, size_t count) {
  memcpy(out, state.memory.get() + offset, count);
}

void flash_program(uint32_t offset, const uint8_t* data, size_t count) {
  uint8_t* cell = state.memory.get() + offset;
  // A cell of 0xF0 programmed with 0x3C becomes 0x30; 0xFF in data leaves its cell unchanged.
  for (size_t i = 0; i < count; ++i) cell[i] = static_cast<uint8_t>(cell[i] & data[i]);
  write_through(offset, count);
}

const char* flash_file_path() { return state.path; }

bool flash_save_copy(const char* path) {
  FILE* file = fopen(path, "wb");
  const bool written = file != nullptr && fwrite(state.memory.get(), 1, state.size, file) == state.size;
  // fclose runs even after a short fwrite, and its own result counts because buffered bytes may
  // reach the file only then.
  if (file == nullptr || fclose(file) != 0 || !written) {
    fprintf(stderr, "quarvel-romsim: cannot write %s: %s\n", path, strerror(errno));
    return false;
  }
  return true;
}

bool flash_load_copy(const char* path) {
  FILE* file = fopen(path, "rb");
  const bool read = file != nullptr && fread(state.memory.get(), 1, state.size, file) == state.size;
  if (file != nullptr) fclose(file);
  if (!read) {
    fprintf(stderr, "quarvel-romsim: cannot read the flash back from %s\n", path);
    return false;
  }
  // Data read from the chip's own file is already there and need not be written back.
  if (state.path == nullptr || strcmp(state.path, path) != 0) write_through(0, state.size);
  return true;
}

bool flash_close() {
  if (state.fd >= 0) {
    if (fsync(state.fd) != 0 && !state.write_failed) {
      fprintf(stderr, "quarvel-romsim: flushing %s failed: %s\n", state.path, strerror(errno));
      state.write_failed = true;
    }
    close(state.fd);
    state.fd = -1;
  }
  return !state.write_failed;
}

}  // namespace romsim
