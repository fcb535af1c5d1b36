// Heap buffers whose size comes from input (a section size read from a file, a response body
// length read from the line). They are taken with malloc so that running out of memory is an
// ordinary null result on every build, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct free_delete {
  void operator()(void* p) const noexcept { std::free(p); }
};

using byte_buffer = std::unique_ptr<uint8_t[], free_delete>;

// Returns an uninitialised buffer of n bytes, or an empty one when the memory cannot be had.
// A request for 0 bytes still yields a valid, distinct buffer.
inline byte_buffer buffer_allocate(size_t n) noexcept {
  return byte_buffer(static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n)));
}
