// SHA-256 as the standard defines it: 64-byte blocks, a schedule of 64 words, 64 rounds on
// eight 32-bit words; the message padded with 0x80, zeros and its length in bits, and every word
// read and written big-endian (unlike the image's own fields).
#include "common/sha256.h"

#include <cstring>

#include "common/hash_blocks.h"

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr uint32_t ROUNDS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the first 8 primes.
constexpr uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31, since 0 would shift left by 32, which is undefined; the calls below
// use 2 to 25.
uint32_t rotate_right(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

uint32_t get_u32be(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void put_u32be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Folds exactly 64 bytes into state: the block is spread over 64 words, and each round then uses
// one of them. All sums wrap modulo 2^32, as the algorithm requires.
void hash_block(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (unsigned i = 0; i < 16; ++i) w[i] = get_u32be(block + 4 * i);
  // Each further word depends only on earlier ones, so the schedule must be filled upwards: w[16]
  // comes from w[0], w[1], w[9] and w[14].
  for (unsigned i = 16; i < 64; ++i) {
    // The last term of s0 and of s1 is a plain shift, not a rotation, so bits do drop out there.
    const uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (unsigned i = 0; i < 64; ++i) {
    const uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
    const uint32_t choose = (e & f) ^ (~e & g);
    const uint32_t t1 = h + sum1 + choose + ROUNDS[i] + w[i];
    const uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = sum0 + majority;
    // The words move down from h to a, each copied before it is overwritten. e takes the old d
    // plus t1 before d changes, and a is set last because b needs its old value.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The working words are added to the earlier state, which chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void sha256_init(sha256_context& context) {
  std::memcpy(context.state, INITIAL, sizeof INITIAL);
  context.length = 0;
}

void sha256_update(sha256_context& context, const uint8_t* data, size_t size) {
  hash_feed(context.block, context.length, data, size,
            [&](const uint8_t* block) { hash_block(context.state, block); });
}

void sha256_final(sha256_context& context, uint8_t digest[SHA256_DIGEST_SIZE]) {
  // The padding below is written straight into the block, not through sha256_update, so
  // context.length keeps counting the message alone.
  const uint64_t bits = context.length * 8;
  size_t held = static_cast<size_t>(context.length % 64);
  // There is always room for this byte: hash_feed hashes a block as soon as it is whole, so at
  // most 63 bytes are held.
  context.block[held++] = 0x80;
  // With more than 56 bytes used, the 8 length bytes no longer fit, and the padding runs into a
  // second block. A 55-byte message just fits in one; with 60 bytes held, 0x80 and 3 zeros fill
  // the first block, and the second is 56 zeros and the length.
  if (held > 56) {
    std::memset(context.block + held, 0, 64 - held);
    hash_block(context.state, context.block);
    held = 0;
  }
  std::memset(context.block + held, 0, 56 - held);
  // The high word goes first, the reverse of MD5's order. A 3-byte message has 24 bits, so byte 63
  // is 0x18 and the seven before it are 0.
  put_u32be(context.block + 56, static_cast<uint32_t>(bits >> 32));
  put_u32be(context.block + 60, static_cast<uint32_t>(bits));
  hash_block(context.state, context.block);
  for (unsigned i = 0; i < 8; ++i) put_u32be(digest + 4 * i, context.state[i]);
}

// For a message that is in memory as a whole; the result is the same as feeding it in pieces of
// any size.
void sha256_digest(const uint8_t* data, size_t size, uint8_t digest[SHA256_DIGEST_SIZE]) {
  sha256_context context;
  sha256_init(context);
  sha256_update(context, data, size);
  sha256_final(context, digest);
}
