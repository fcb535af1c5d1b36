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

// The largest buffer that input may ask for. Nothing the program handles comes near it (the
// chip's flash holds 16 MiB), and refusing larger requests outright makes both builds fail
// alike: a 64-bit process would get 4 GiB of address space where a 32-bit one cannot.
constexpr size_t BUFFER_LIMIT = size_t{256} << 20;

// Returns an uninitialised buffer of n bytes, or an empty one when n is above BUFFER_LIMIT or
// the memory cannot be had. A request for 0 bytes still yields a valid, distinct buffer.
inline byte_buffer buffer_allocate(uint64_t n) noexcept {
  if (n > BUFFER_LIMIT) return byte_buffer();
  return byte_buffer(static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : static_cast<size_t>(n))));
}
