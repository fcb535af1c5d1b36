// SHA-256 of bytes in memory, in pieces or at once: the digest that the ESP32 family's app
// images carry after their checksum, which the second-stage bootloader checks.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SHA256_DIGEST_SIZE = 32;

struct sha256_context {
  uint32_t state[8];
  uint64_t length;    // bytes taken so far
  uint8_t block[64];  // the part of a 64-byte block not yet hashed
};

void sha256_init(sha256_context& context);
void sha256_update(sha256_context& context, const uint8_t* data, size_t size);
void sha256_final(sha256_context& context, uint8_t digest[SHA256_DIGEST_SIZE]);

void sha256_digest(const uint8_t* data, size_t size, uint8_t digest[SHA256_DIGEST_SIZE]);
