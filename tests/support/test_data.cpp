/*
 * Makes repeatable test bytes, computes the ROM checksum and reads the monotonic clock, in
 * functions that share no state.
 */
#include "tests/support/test_data.h"

#include <time.h>

std::string test_bytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the top byte of each 32-bit state is used; for one seed, a shorter result is a prefix
    // of a longer one.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::vector<uint8_t> test_byte_vector(size_t size, uint32_t seed) {
  const std::string s = test_bytes(size, seed);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string bytes_of(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

uint32_t rom_checksum(const uint8_t* data, size_t size) {
  // The sum stays one byte wide: 01 02 gives EF ^ 01 ^ 02 = EC, and empty data gives EF.
  uint8_t sum = 0xEF;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum ^ data[i]);
  return sum;
}

uint32_t rom_checksum(const std::string& data) {
  return rom_checksum(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

uint32_t rom_checksum(const std::vector<uint8_t>& data) { return rom_checksum(data.data(), data.size()); }

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
