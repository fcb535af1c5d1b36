// MD5 of bytes in memory, in pieces or at once: the digest the flasher gives of a flash region,
// computed here over the file that was written, so that the two can be compared.
//
// The tree has three MD5s, one for each target, on purpose: this one for the host, the flasher's
// (flasher/src/md5.c, C for the lx106, which has no 64-bit helpers) and the test ROM's stand-in
// for the ROM's own (flasher/testrom/testrom.c). Each is checked on its own against the digests
// of tests/support/known_md5.h, so that a fault in one cannot agree with itself across the line.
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
