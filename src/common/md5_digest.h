// MD5 of bytes in memory, in pieces or at once: the digest the flasher gives of a flash region,
// computed here over the file that was written, so that the two can be compared.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t MD5_DIGEST_SIZE = 16;

struct md5_context {
  uint32_t state[4];
  uint64_t length;     // bytes taken so far
  uint8_t block[64];   // the part of a 64-byte block not yet hashed
};

void md5_init(md5_context& context);
void md5_update(md5_context& context, const uint8_t* data, size_t size);
void md5_final(md5_context& context, uint8_t digest[MD5_DIGEST_SIZE]);

void md5_digest(const uint8_t* data, size_t size, uint8_t digest[MD5_DIGEST_SIZE]);
// The 32 lowercase hexadecimal digits of a digest and a terminating zero into text.
void md5_hex(const uint8_t digest[MD5_DIGEST_SIZE], char text[2 * MD5_DIGEST_SIZE + 1]);
