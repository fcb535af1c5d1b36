// Files that the session reads or writes for a command, handled before any port is touched: a
// file to write or verify is read whole first, and the file that -cg fills is opened as
// <file>.part first, so that work that cannot succeed is refused before it starts.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/buffer.h"

struct file_contents {
  byte_buffer bytes;
  uint32_t size = 0;
};

// The whole file; false with a message naming what failed. A file whose size the system does
// not give in advance (a pipe such as /dev/stdin) is read to its end.
bool read_file_contents(const char* path, file_contents& file);

// A file written as path.part and renamed to path once all of it is written, so that a run that
// fails leaves no file under that name that looks complete.
struct output_file {
  const char* path = nullptr;
  FILE* stream = nullptr;
  char part[4096] = {};
};

// Creates path.part; false with a message (the name and the system's reason) when it cannot.
bool output_file_open(const char* path, output_file& out);
// Writes the bytes, closes and renames; false with a message, the part removed, on failure.
bool output_file_commit(output_file& out, const uint8_t* data, uint32_t size);
// Closes and removes path.part (nothing when it is not open).
void output_file_abandon(output_file& out);
