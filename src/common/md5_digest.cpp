// MD5 as every implementation computes it: 64-byte blocks, four rounds of sixteen steps on four
// 32-bit words, the message padded with 0x80, zeros and its length in bits (little-endian).
#include "common/md5_digest.h"

#include <cstring>

#include "common/hash_blocks.h"
#include "common/le_bytes.h"

namespace {

// The sine table: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation of each step, four per round.
constexpr unsigned SHIFTS[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// n must lie between 1 and 31, since 0 would shift a 32-bit value right by 32, which is undefined;
// SHIFTS holds only 4 to 23.
uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Folds exactly 64 bytes into state. The words are assembled byte by byte, so block needs no
// alignment and may point straight into the caller's data.
void hash_block(uint32_t state[4], const uint8_t* block) {
  uint32_t words[16];
  for (unsigned i = 0; i < 16; ++i) words[i] = get_u32le(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f = 0;
    unsigned g = 0;
    // The round picks the mixing function and the order of the words. The multipliers 5, 3 and 7
    // are odd, so each round uses all sixteen words once; step 17, for example, takes word (5 * 17
    // + 1) % 16 = 6.
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // The sums wrap modulo 2^32, as MD5 requires. Step 37 is in round 2 and takes SHIFTS[2 * 4 +
    // 1], a rotation by 11.
    const uint32_t rotated = rotate_left(a + f + SINES[i] + words[g], SHIFTS[(i / 16) * 4 + i % 4]);
    // The order matters: each word is passed on before it is overwritten, and b changes last
    // because c needs its old value.
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // The block's result is added to the earlier state, not stored over it, so the digest depends on
  // every block before.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void md5_init(md5_context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.length = 0;
}

void md5_update(md5_context& context, const uint8_t* data, size_t size) {
  hash_feed(context.block, context.length, data, size,
            [&](const uint8_t* block) { hash_block(context.state, block); });
}

void md5_final(md5_context& context, uint8_t digest[MD5_DIGEST_SIZE]) {
  // Taken before the padding goes in, because md5_update counts those bytes in context.length too.
  const uint64_t bits = context.length * 8;
  uint8_t padding[72] = {0x80};
  const size_t held = static_cast<size_t>(context.length % 64);
  // Brings the length to 56 modulo 64, leaving 8 bytes for the bit count. At least the 0x80 is
  // always added: 55 held bytes need 1 byte of padding, 56 need 64.
  const size_t pad = held < 56 ? 56 - held : 120 - held;
  uint8_t length_bytes[8];
  put_u32le(length_bytes, static_cast<uint32_t>(bits));
  put_u32le(length_bytes + 4, static_cast<uint32_t>(bits >> 32));
  md5_update(context, padding, pad);
  // These 8 bytes complete the last block, so it is hashed here and the state is final. The
  // context needs md5_init before it takes another message.
  md5_update(context, length_bytes, 8);
  for (unsigned i = 0; i < 4; ++i) put_u32le(digest + 4 * i, context.state[i]);
}

void md5_digest(const uint8_t* data, size_t size, uint8_t digest[MD5_DIGEST_SIZE]) {
  md5_context context;
  md5_init(context);
  md5_update(context, data, size);
  md5_final(context, digest);
}

void md5_hex(const uint8_t digest[MD5_DIGEST_SIZE], char text[2 * MD5_DIGEST_SIZE + 1]) {
  static const char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i) {
    text[2 * i] = DIGITS[digest[i] >> 4];
    text[2 * i + 1] = DIGITS[digest[i] & 0x0F];
  }
  text[2 * MD5_DIGEST_SIZE] = '\0';
}
