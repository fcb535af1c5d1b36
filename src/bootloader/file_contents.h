// A file to write or verify, read whole before any port is touched: a missing or unreadable file
// fails without a connection.
#pragma once

#include <cstdint>

#include "common/buffer.h"

struct file_contents {
  byte_buffer bytes;
  uint32_t size = 0;
};

// The whole file; false with a message naming what failed.
bool read_file_contents(const char* path, file_contents& file);
