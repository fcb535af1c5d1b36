/* A streaming decoder of raw deflate data (no zlib or gzip wrapper) into a 32 KiB ring, the
 * window back-references reach into. Input comes in pieces of any size (one packet at a time);
 * output goes to the ring at total_out, at most `room` bytes per call, so the caller can program
 * the flash from the ring and poll the line between small steps.
 *
 * The decoder decodes every code whose bits have all arrived and no more: after it has taken the
 * first n bytes of a stream, total_out is the same as zlib's inflate gives for those n bytes.
 *
 * Built for the chip (in the flasher) and for the host (tests, fuzzing) from this one source. */
#ifndef FLASHER_INFLATE_H
#define FLASHER_INFLATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INFLATE_WINDOW_SIZE 32768u
#define INFLATE_WINDOW_MASK (INFLATE_WINDOW_SIZE - 1u)
#define INFLATE_FAST_BITS 10u

enum inflate_result {
  INFLATE_INPUT = 0,  /* every input byte is taken; more input is needed */
  INFLATE_OUTPUT = 1, /* room bytes were written; call again with the input not yet taken */
  INFLATE_DONE = 2,   /* the final block has ended; *used leaves out the bytes after it */
  INFLATE_ERROR = 3,  /* the data is not valid deflate */
  INFLATE_PAUSE = 4   /* a block has ended, or a step of a header or of building a decoding
                         table is done (the longest steps there are): call again with the input
                         not yet taken, after a look at the line */
};

/* One Huffman code: a table on the first INFLATE_FAST_BITS bits of the stream (entry: length
 * << 9 | symbol, 0 when the code is longer or absent), and the canonical counts and symbols for
 * the longer codes. The table is filled in steps; fill_* is where the next step begins. */
struct inflate_code {
  union {
    uint16_t fast[1u << INFLATE_FAST_BITS];
    uint32_t fast_pairs[1u << (INFLATE_FAST_BITS - 1u)]; /* cleared two entries at a time */
  };
  uint16_t count[16];
  uint16_t symbol[288];
  uint16_t fill_len, fill_k, fill_index, fill_reversed;
};

struct inflate_state {
  uint8_t *window; /* INFLATE_WINDOW_SIZE bytes; byte i of the output is window[i & MASK] */
  uint32_t total_out;
  uint32_t total_in; /* input bytes taken; at the end, up to the stream's last byte */
  uint32_t mode;
  uint32_t final;
  uint32_t bits;  /* bit buffer, the next bit in bit 0 */
  uint32_t nbits; /* bits in it */
  uint32_t length; /* bytes left of a stored block or of a match */
  uint32_t distance;
  uint32_t symbol; /* distance code waiting for its extra bits */
  uint32_t lit_count, dist_count, clen_count, index;
  uint8_t lens[320];
  struct inflate_code lit, dist; /* dist also holds the code-length code while a header is read */
};

void inflate_init(struct inflate_state *s, uint8_t *window);

/* Decodes from in[0..in_size) into the window, writing at most room bytes; *used is set to the
 * number of input bytes taken. At INFLATE_DONE, total_in is the length of the stream: input
 * given beyond it (in this call or, by up to 4 bytes, an earlier one) follows the stream. */
enum inflate_result inflate_run(struct inflate_state *s, const uint8_t *in, uint32_t in_size,
                                uint32_t *used, uint32_t room);

#ifdef __cplusplus
}
#endif

#endif
