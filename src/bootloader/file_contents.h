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

// Where -cg writes. A regular file (or a new one) is written as <file>.part and renamed to its
// name once all of it is written and verified, so that a run that fails leaves no file under
// that name that looks complete; a symbolic link is followed, and the file it leads to is
// replaced that way (the part beside it). A device, FIFO or terminal is written in place, in
// order, as the bytes arrive verified packet by packet: it stays what it is, and what was
// written to it cannot be taken back when the final digest then differs.
struct output_file {
  const char* path = nullptr;  // as given; messages name it
  FILE* stream = nullptr;
  bool direct = false;  // written in place as the bytes arrive
  uint64_t written = 0;  // bytes written in place so far
  char target[4096] = {};  // the regular file that the part replaces
  char part[4096] = {};
};

// Opens what path names, or creates the part; false with a message (the name and the system's
// reason) when it cannot: a directory, a missing directory, a file that cannot be written.
bool output_file_open(const char* path, output_file& out);
// Bytes [offset, offset + size) of the output as they arrive, in order: written at once to an
// output written in place (the bytes below what was written already are passed over), nothing
// for the others. False with a message when the write failed.
bool output_file_stream(output_file& out, const uint8_t* data, uint64_t offset, uint32_t size);
// All size bytes are known good: the rest written, closed and, for a part, renamed over the
// target; false with a message, the part removed, on failure.
bool output_file_commit(output_file& out, const uint8_t* data, uint32_t size);
// Closes, and removes the part (nothing when nothing is open).
void output_file_abandon(output_file& out);
