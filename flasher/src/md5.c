/*
 * Hashes a byte stream into a 16-byte digest, holding at most one partial block between calls.
 * md5_init must come first, then md5_update for each piece in stream order, then md5_final once.
 * The low six bits of the byte count double as the fill level of the block buffer, so the two
 * can't drift apart. Finishing feeds the padding and bit count through md5_update itself, which
 * changes the state: start again with md5_init before hashing another stream.
 */
#include "md5.h"

#include "bytes.h"

#define ROTL(x, n) (((x) << (n)) | ((x) >> (32u - (n))))
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
/* Expands to two statements, so it can't be the body of an unbraced if or loop. Sums wrap modulo
   2^32, as the algorithm requires. */
#define STEP(f, a, b, c, d, w, k, r) \
  (a) += f((b), (c), (d)) + (w) + (k); \
  (a) = ROTL((a), (r)) + (b)

#if defined(__XTENSA__) && defined(__XTENSA_EL__)
/* A word of a byte buffer read whole: the chip is little-endian, so a word-aligned load is the
 * little-endian word that get32 assembles byte by byte, at a quarter of the instructions. */
typedef uint32_t __attribute__((may_alias)) md5_word;
#define WHOLE_WORDS 1
#else
#define WHOLE_WORDS 0
#endif

static void md5_block(uint32_t h[4], const uint8_t *p) {
  uint32_t w[16];
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  uint32_t i;
#if WHOLE_WORDS
  /* md5_update passes its caller's pointer straight in, so alignment is tested for each block. The
     else below takes the byte-wise loop as its body, which is also the whole path when WHOLE_WORDS
     is 0. */
  if (((uintptr_t)p & 3u) == 0) {
    const md5_word *q = (const md5_word *)(const void *)p;
    for (i = 0; i < 16; i++) w[i] = q[i];
  } else
#endif
    for (i = 0; i < 16; i++) w[i] = get32(p + 4 * i);

  /* The register arguments rotate by one place a step instead of the values being moved, so the
     order of the steps matters. Step i of the four rounds reads word i, 5i+1, 3i+5 and 7i, modulo
     16. */
  STEP(F, a, b, c, d, w[0], 0xd76aa478u, 7);
  STEP(F, d, a, b, c, w[1], 0xe8c7b756u, 12);
  STEP(F, c, d, a, b, w[2], 0x242070dbu, 17);
  STEP(F, b, c, d, a, w[3], 0xc1bdceeeu, 22);
  STEP(F, a, b, c, d, w[4], 0xf57c0fafu, 7);
  STEP(F, d, a, b, c, w[5], 0x4787c62au, 12);
  STEP(F, c, d, a, b, w[6], 0xa8304613u, 17);
  STEP(F, b, c, d, a, w[7], 0xfd469501u, 22);
  STEP(F, a, b, c, d, w[8], 0x698098d8u, 7);
  STEP(F, d, a, b, c, w[9], 0x8b44f7afu, 12);
  STEP(F, c, d, a, b, w[10], 0xffff5bb1u, 17);
  STEP(F, b, c, d, a, w[11], 0x895cd7beu, 22);
  STEP(F, a, b, c, d, w[12], 0x6b901122u, 7);
  STEP(F, d, a, b, c, w[13], 0xfd987193u, 12);
  STEP(F, c, d, a, b, w[14], 0xa679438eu, 17);
  STEP(F, b, c, d, a, w[15], 0x49b40821u, 22);

  STEP(G, a, b, c, d, w[1], 0xf61e2562u, 5);
  STEP(G, d, a, b, c, w[6], 0xc040b340u, 9);
  STEP(G, c, d, a, b, w[11], 0x265e5a51u, 14);
  STEP(G, b, c, d, a, w[0], 0xe9b6c7aau, 20);
  STEP(G, a, b, c, d, w[5], 0xd62f105du, 5);
  STEP(G, d, a, b, c, w[10], 0x02441453u, 9);
  STEP(G, c, d, a, b, w[15], 0xd8a1e681u, 14);
  STEP(G, b, c, d, a, w[4], 0xe7d3fbc8u, 20);
  STEP(G, a, b, c, d, w[9], 0x21e1cde6u, 5);
  STEP(G, d, a, b, c, w[14], 0xc33707d6u, 9);
  STEP(G, c, d, a, b, w[3], 0xf4d50d87u, 14);
  STEP(G, b, c, d, a, w[8], 0x455a14edu, 20);
  STEP(G, a, b, c, d, w[13], 0xa9e3e905u, 5);
  STEP(G, d, a, b, c, w[2], 0xfcefa3f8u, 9);
  STEP(G, c, d, a, b, w[7], 0x676f02d9u, 14);
  STEP(G, b, c, d, a, w[12], 0x8d2a4c8au, 20);

  STEP(H, a, b, c, d, w[5], 0xfffa3942u, 4);
  STEP(H, d, a, b, c, w[8], 0x8771f681u, 11);
  STEP(H, c, d, a, b, w[11], 0x6d9d6122u, 16);
  STEP(H, b, c, d, a, w[14], 0xfde5380cu, 23);
  STEP(H, a, b, c, d, w[1], 0xa4beea44u, 4);
  STEP(H, d, a, b, c, w[4], 0x4bdecfa9u, 11);
  STEP(H, c, d, a, b, w[7], 0xf6bb4b60u, 16);
  STEP(H, b, c, d, a, w[10], 0xbebfbc70u, 23);
  STEP(H, a, b, c, d, w[13], 0x289b7ec6u, 4);
  STEP(H, d, a, b, c, w[0], 0xeaa127fau, 11);
  STEP(H, c, d, a, b, w[3], 0xd4ef3085u, 16);
  STEP(H, b, c, d, a, w[6], 0x04881d05u, 23);
  STEP(H, a, b, c, d, w[9], 0xd9d4d039u, 4);
  STEP(H, d, a, b, c, w[12], 0xe6db99e5u, 11);
  STEP(H, c, d, a, b, w[15], 0x1fa27cf8u, 16);
  STEP(H, b, c, d, a, w[2], 0xc4ac5665u, 23);

  STEP(I, a, b, c, d, w[0], 0xf4292244u, 6);
  STEP(I, d, a, b, c, w[7], 0x432aff97u, 10);
  STEP(I, c, d, a, b, w[14], 0xab9423a7u, 15);
  STEP(I, b, c, d, a, w[5], 0xfc93a039u, 21);
  STEP(I, a, b, c, d, w[12], 0x655b59c3u, 6);
  STEP(I, d, a, b, c, w[3], 0x8f0ccc92u, 10);
  STEP(I, c, d, a, b, w[10], 0xffeff47du, 15);
  STEP(I, b, c, d, a, w[1], 0x85845dd1u, 21);
  STEP(I, a, b, c, d, w[8], 0x6fa87e4fu, 6);
  STEP(I, d, a, b, c, w[15], 0xfe2ce6e0u, 10);
  STEP(I, c, d, a, b, w[6], 0xa3014314u, 15);
  STEP(I, b, c, d, a, w[13], 0x4e0811a1u, 21);
  STEP(I, a, b, c, d, w[4], 0xf7537e82u, 6);
  STEP(I, d, a, b, c, w[11], 0xbd3af235u, 10);
  STEP(I, c, d, a, b, w[2], 0x2ad7d2bbu, 15);
  STEP(I, b, c, d, a, w[9], 0xeb86d391u, 21);

  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

void md5_init(struct md5_state *s) {
  s->h[0] = 0x67452301u;
  s->h[1] = 0xefcdab89u;
  s->h[2] = 0x98badcfeu;
  s->h[3] = 0x10325476u;
  s->length = 0;
  s->high = 0;
}

void md5_update(struct md5_state *s, const uint8_t *p, uint32_t n) {
  uint32_t used = s->length & 63u;
  const uint32_t before = s->length;
  s->length += n;
  /* A sum smaller than before means the 32-bit count wrapped: 0xFFFFFFF0 + 0x20 gives 0x10. One
     call can wrap it at most once. */
  if (s->length < before) s->high++;
  if (used != 0) {
    while (n != 0 && used < 64) {
      s->block[used++] = *p++;
      n--;
    }
    /* Still short of a block, so the input is used up. With 60 bytes held and 10 given, 4 complete
       the block and 6 go on to the loops below. */
    if (used < 64) return;
    md5_block(s->h, s->block);
  }
  while (n >= 64) {
    md5_block(s->h, p);
    p += 64;
    n -= 64;
  }
  for (used = 0; used < n; used++) s->block[used] = p[used];
}

void md5_final(struct md5_state *s, uint8_t digest[16]) {
  static const uint8_t pad[64] = {0x80};
  uint8_t bits[8];
  uint32_t i;
  const uint32_t used = s->length & 63u;
  /* Taken before padding, because md5_update counts the padding too. */
  const uint32_t low = s->length, high = s->high;
  put32(bits, low << 3);
  /* Bytes times eight across two words: the three bits shifted out of low move into the upper
     word. */
  put32(bits + 4, (high << 3) | (low >> 29));
  /* Pads to 56 bytes modulo 64, with at least the 0x80 byte: 55 held takes 1, 56 held takes all
     64. */
  md5_update(s, pad, used < 56 ? 56u - used : 120u - used);
  md5_update(s, bits, 8);
  for (i = 0; i < 4; i++) put32(digest + 4 * i, s->h[i]);
}
