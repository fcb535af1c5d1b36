#include "bootloader/file_contents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace {

// Files larger than this are refused: the chip addresses 16 MiB.
constexpr uint64_t FILE_LIMIT = 0x1000000;

// The rest of a stream whose size is not known, in growing pieces, up to FILE_LIMIT + 1 bytes
// (one more than is taken, to tell a file that is too large).
bool read_to_end(FILE* stream, const char* path, file_contents& file) {
  uint64_t capacity = 65536;
  byte_buffer bytes = buffer_allocate(capacity);
  uint64_t size = 0;
  // A null buffer ends the loop and is reported after it, so a failed first allocation and a
  // failed growth share one message.
  while (bytes) {
    const size_t got = std::fread(bytes.get() + size, 1, static_cast<size_t>(capacity - size), stream);
    size += got;
    if (size < capacity) break;
    if (size > FILE_LIMIT) {
      log_line(LEVEL_ERROR, "%s is larger than the 16 MiB the chip addresses", path);
      return false;
    }
    // Capacity doubles from 64 KiB and reaches 16 MiB after eight steps. A stream of exactly 16
    // MiB fills that buffer without passing the limit, so a 32 MiB one is still needed to see its
    // end.
    byte_buffer larger = buffer_allocate(2 * capacity);
    if (larger) std::memcpy(larger.get(), bytes.get(), static_cast<size_t>(size));
    bytes = std::move(larger);
    capacity *= 2;
  }
  if (!bytes) {
    log_line(LEVEL_ERROR, "failed to allocate buffer for file contents");
    return false;
  }
  if (std::ferror(stream)) {
    log_line(LEVEL_ERROR, "failed to read file contents");
    log_line(LEVEL_ERROR, "%s: %s", path, std::strerror(errno));
    return false;
  }
  if (size > FILE_LIMIT) {
    log_line(LEVEL_ERROR, "%s is larger than the 16 MiB the chip addresses", path);
    return false;
  }
  file.bytes = std::move(bytes);
  file.size = static_cast<uint32_t>(size);
  return true;
}

}  // namespace

bool read_file_contents(const char* path, file_contents& file) {
  struct stat info;
  if (stat(path, &info) != 0) {
    log_line(LEVEL_ERROR, "stat %s failed: %s", path, std::strerror(errno));
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    log_line(LEVEL_ERROR, "failed to read file contents");
    log_line(LEVEL_ERROR, "%s: %s", path, std::strerror(EISDIR));
    return false;
  }
  // The protocols count sizes in 32 bits; a larger file would be cut short without notice.
  const uint64_t file_size = static_cast<uint64_t>(info.st_size);
  if (info.st_size < 0 || file_size > UINT32_MAX) {
    log_line(LEVEL_ERROR, "%s is too large: %llu bytes", path, static_cast<unsigned long long>(file_size));
    return false;
  }
  FILE* stream = std::fopen(path, "rb");
  if (!stream) {
    const int error = errno;
    log_line(LEVEL_ERROR, "failed to open file for reading");
    log_line(LEVEL_ERROR, "%s: %s", path, std::strerror(error));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    const bool read = read_to_end(stream, path, file);
    std::fclose(stream);
    return read;
  }
  const uint32_t size = static_cast<uint32_t>(file_size);
  file.bytes = buffer_allocate(size);
  if (!file.bytes) {
    log_line(LEVEL_ERROR, "failed to allocate buffer for file contents");
    std::fclose(stream);
    return false;
  }
  const size_t got = std::fread(file.bytes.get(), 1, size, stream);
  // errno is taken before fclose can overwrite it.
  const int error = std::ferror(stream) ? errno : 0;
  std::fclose(stream);
  // A file that shrank since stat ends early with error 0, so only the first message is logged.
  if (got < size) {
    log_line(LEVEL_ERROR, "failed to read file contents");
    if (error != 0) log_line(LEVEL_ERROR, "%s: %s", path, std::strerror(error));
    return false;
  }
  file.size = size;
  return true;
}

namespace {

// The regular file that path leads to, through its symbolic links: where the part goes and what
// it replaces. An existing file is named by the system (realpath); a link to a file that does not
// exist yet is read link by link, a relative one from the directory that holds it. False when
// the name grows too long or the links go round.
bool follow_links(const char* path, char* target, size_t room) {
  if (std::snprintf(target, room, "%s", path) >= static_cast<int>(room)) return false;
#ifdef S_ISLNK
  char resolved[PATH_MAX];
  if (realpath(path, resolved)) return std::snprintf(target, room, "%s", resolved) < static_cast<int>(room);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (lstat(target, &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    char link[4096];
    const ssize_t n = readlink(target, link, sizeof link - 1);
    if (n < 0 || static_cast<size_t>(n) >= sizeof link - 1) return false;
    link[n] = '\0';
    if (link[0] == '/') {
      if (std::snprintf(target, room, "%s", link) >= static_cast<int>(room)) return false;
      continue;
    }
    char* slash = std::strrchr(target, '/');
    const size_t keep = slash ? static_cast<size_t>(slash - target) + 1 : 0;
    if (keep + static_cast<size_t>(n) >= room) return false;
    std::memcpy(target + keep, link, static_cast<size_t>(n) + 1);
  }
  return false;
#else
  return true;  // a system without symbolic links
#endif
}

bool write_in_place(output_file& out, const uint8_t* data, uint64_t size) {
  if (size == 0) return true;
  if (std::fwrite(data, 1, static_cast<size_t>(size), out.stream) == size) {
    out.written += size;
    return true;
  }
  log_line(LEVEL_ERROR, "failed to write %s: %s", out.path, std::strerror(errno));
  return false;
}

}  // namespace

bool output_file_open(const char* path, output_file& out) {
  out.path = path;
  struct stat info;
  const bool exists = stat(path, &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) {
    log_line(LEVEL_ERROR, "cannot write %s: %s", path, std::strerror(EISDIR));
    return false;
  }
  // Opened by its own name: /dev/stdout leads through /proc/self/fd/1 to a pipe that no path
  // names.
  if (exists && !S_ISREG(info.st_mode)) {
    out.direct = true;
    out.stream = std::fopen(path, "wb");
    if (!out.stream) {
      log_line(LEVEL_ERROR, "cannot write %s: %s", path, std::strerror(errno));
      return false;
    }
    // Each verified packet goes out as it comes, for a reader at the other end of a pipe.
    std::setvbuf(out.stream, nullptr, _IONBF, 0);
    return true;
  }
  if (!follow_links(path, out.target, sizeof out.target)) {
    log_line(LEVEL_ERROR, "cannot write %s: %s", path, std::strerror(ELOOP));
    return false;
  }
  if (std::snprintf(out.part, sizeof out.part, "%s.part", out.target) >= static_cast<int>(sizeof out.part)) {
    log_line(LEVEL_ERROR, "the file name %s is too long", path);
    return false;
  }
  out.stream = std::fopen(out.part, "wb");
  if (out.stream) return true;
  log_line(LEVEL_ERROR, "cannot create %s: %s", out.part, std::strerror(errno));
  return false;
}

bool output_file_stream(output_file& out, const uint8_t* data, uint64_t offset, uint32_t size) {
  const uint64_t end = offset + size;
  if (!out.direct || end <= out.written) return true;
  const uint64_t skip = out.written > offset ? out.written - offset : 0;
  return write_in_place(out, data + skip, size - skip);
}

bool output_file_commit(output_file& out, const uint8_t* data, uint32_t size) {
  if (out.direct) {
    const bool written = out.written >= size || write_in_place(out, data + out.written, size - out.written);
    const bool closed = std::fclose(out.stream) == 0;
    const int error = errno;
    out.stream = nullptr;
    if (written && !closed) log_line(LEVEL_ERROR, "failed to write %s: %s", out.path, std::strerror(error));
    return written && closed;
  }
  const bool written = std::fwrite(data, 1, size, out.stream) == size;
  int error = written ? 0 : errno;
  const bool closed = std::fclose(out.stream) == 0;
  if (!closed && error == 0) error = errno;
  out.stream = nullptr;
  if (written && closed && std::rename(out.part, out.target) == 0) return true;
  if (error == 0) error = errno;
  log_line(LEVEL_ERROR, "failed to write %s: %s", out.path, std::strerror(error));
  std::remove(out.part);
  return false;
}

void output_file_abandon(output_file& out) {
  if (!out.stream) return;
  std::fclose(out.stream);
  out.stream = nullptr;
  if (!out.direct) std::remove(out.part);
}
