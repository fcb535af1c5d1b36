// Bytes that tests make, and the ROM's checksum over them computed on its own, apart from the
// code under test and from the simulator, so that a fault there is not repeated here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Deterministic bytes (xorshift), different for every seed and never long runs of one value, so
// that every byte of a file or of the flash differs from its neighbours and from 0xFF.
std::string test_bytes(size_t size, uint32_t seed);
std::vector<uint8_t> test_byte_vector(size_t size, uint32_t seed = 1);

// Bytes written out as numbers: bytes_of({0xE9, 0x00, 0x02}).
std::string bytes_of(std::initializer_list<int> values);

// The checksum the ROM expects over a data block: 0xEF combined with every byte by XOR.
uint32_t rom_checksum(const uint8_t* data, size_t size);
uint32_t rom_checksum(const std::string& data);
uint32_t rom_checksum(const std::vector<uint8_t>& data);

// Seconds on the monotonic clock.
double monotonic_seconds();
