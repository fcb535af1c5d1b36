#include "bootloader/file_contents.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"

bool read_file_contents(const char* path, file_contents& file) {
  struct stat info;
  if (stat(path, &info) != 0) {
    log_line(LEVEL_ERROR, "stat %s failed: %s", path, std::strerror(errno));
    return false;
  }
  // The protocols count sizes in 32 bits; a larger file would be cut short without notice.
  const uint64_t file_size = static_cast<uint64_t>(info.st_size);
  if (info.st_size < 0 || file_size > UINT32_MAX) {
    log_line(LEVEL_ERROR, "espcomm_upload_file: %s is too large: %llu bytes", path,
             static_cast<unsigned long long>(file_size));
    return false;
  }
  const uint32_t size = static_cast<uint32_t>(file_size);
  FILE* stream = std::fopen(path, "rb");
  if (!stream) {
    log_line(LEVEL_ERROR, "failed to open file for reading");
    return false;
  }
  file.bytes = buffer_allocate(size);
  if (!file.bytes) {
    log_line(LEVEL_ERROR, "failed to allocate buffer for file contents");
    std::fclose(stream);
    return false;
  }
  const size_t got = std::fread(file.bytes.get(), 1, size, stream);
  std::fclose(stream);
  if (got < size) {
    log_line(LEVEL_ERROR, "failed to read file contents");
    return false;
  }
  file.size = size;
  return true;
}
