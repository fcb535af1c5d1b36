/* Raw deflate decoding, as a state machine that can stop at any byte of the input.
 *
 * Each step takes a whole unit when all its bits are in the bit buffer and otherwise waits for
 * more input without taking anything: a block header (3 bits), a stored block's length and its
 * complement (16 bits each), a dynamic header's counts (14 bits), one code-length code with its
 * repeat bits, one literal/length code with the length's extra bits (at most 20 bits), one
 * distance code, and its extra bits. The bit buffer holds 32 bits and is topped up to at least
 * 25, so every unit fits.
 *
 * Codes are looked up on their first 10 bits in one table; codes longer than that (rare in real
 * data) are decoded canonically, one bit at a time. Building a table is the longest work (more than
 * 15,000 instructions for the literal/length code): the decoder pauses after its counts, after
 * its symbols and after every FILL_STEP units of its fast entries, after every LENS_STEP code
 * lengths of a dynamic header and at the end of a block (the next header may build a table at
 * once), so that the caller can read the line in between. */
#include "inflate.h"

enum {
  MODE_HEADER,
  MODE_STORED_LEN,
  MODE_STORED_NLEN,
  MODE_STORED_COPY,
  MODE_TABLE,
  MODE_CLEN,
  MODE_LENS,
  MODE_LIT_TABLE,
  MODE_LIT_SORT,
  MODE_LIT_FAST,
  MODE_DIST_TABLE,
  MODE_DIST_FAST,
  MODE_CLEN_FAST,
  MODE_FIXED_SORT,
  MODE_FIXED_LIT_FAST,
  MODE_FIXED_DIST,
  MODE_CODES,
  MODE_DIST,
  MODE_DIST_EXTRA,
  MODE_COPY,
  MODE_DONE,
  MODE_ERROR
};

#define FAST_SIZE (1u << INFLATE_FAST_BITS)
#define LENS_STEP 64u  /* code lengths decoded between two pauses */
#define FILL_STEP 768u /* units of fast-entry work between two pauses: 8 a code, 1 an entry */
#define NEED_MORE 0x10000u
#define INVALID 0x20000u

static const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                         15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                         67, 83, 99, 115, 131, 163, 195, 227, 258};
static const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                       33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                       1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
/* The order in which a dynamic header gives the code-length code's lengths. */
static const uint8_t clen_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/* The counts of n code lengths, the first half of building a code's decoding tables. Refuses an
 * over-subscribed set, and an incomplete one unless it is a single code of one bit (which a
 * stream with one distance uses); clen: the code-length code, which must be complete. */
static int count_code(struct inflate_code *c, const uint8_t *lens, uint32_t n, int clen) {
  uint32_t i, len;
  int32_t left = 1;
  uint32_t max = 0;
  for (i = 0; i < 16; i++) c->count[i] = 0;
  for (i = 0; i < n; i++) c->count[lens[i]]++;
  c->count[0] = 0;
  for (len = 1; len < 16; len++) {
    left = left * 2 - (int32_t)c->count[len];
    if (left < 0) return 0;
    if (c->count[len] != 0) max = len;
  }
  if (max == 0) {
    if (clen) return 0;
  } else if (left > 0 && (clen || max != 1)) {
    return 0;
  }
  return 1;
}

/* The second half: the symbols in canonical order and an empty fast table, which fill_fast then
 * fills in steps with a look at the line between them. */
static void sort_code(struct inflate_code *c, const uint8_t *lens, uint32_t n) {
  uint16_t offset[16];
  uint32_t i, len;
  offset[1] = 0;
  for (len = 1; len < 15; len++) offset[len + 1] = (uint16_t)(offset[len] + c->count[len]);
  for (i = 0; i < n; i++) {
    if (lens[i] != 0) c->symbol[offset[lens[i]]++] = (uint16_t)i;
  }
  for (i = 0; i < FAST_SIZE / 2u; i += 4) {
    c->fast_pairs[i] = 0;
    c->fast_pairs[i + 1u] = 0;
    c->fast_pairs[i + 2u] = 0;
    c->fast_pairs[i + 3u] = 0;
  }
  c->fill_len = 1;
  c->fill_k = 0;
  c->fill_index = 0;
  c->fill_reversed = 0;
}

/* Both halves at once, for the short codes (19 or 32 lengths at most). */
static int prepare_code(struct inflate_code *c, const uint8_t *lens, uint32_t n, int clen) {
  if (!count_code(c, lens, n, clen)) return 0;
  sort_code(c, lens, n);
  return 1;
}

/* The fast table's entries for the codes of up to INFLATE_FAST_BITS bits, a step of about
 * FILL_STEP units from where the last one ended; 1 when the table is complete. */
static int fill_fast(struct inflate_code *c) {
  /* The codes in canonical order, kept bit-reversed (the order they come off the line in): the
   * next code of a length is the reversed one plus one, and the first code of the next length
   * (the last plus one, shifted left) reverses to the same bits. */
  uint32_t reversed = c->fill_reversed, index = c->fill_index, len = c->fill_len, k = c->fill_k;
  uint32_t work = 0;
  for (; len <= INFLATE_FAST_BITS; len++, k = 0) {
    for (; k < c->count[len]; k++) {
      uint32_t j, bit = 1u << (len - 1u);
      const uint16_t entry = (uint16_t)((len << 9) | c->symbol[index++]);
      if (work >= FILL_STEP) {
        c->fill_reversed = (uint16_t)reversed;
        c->fill_index = (uint16_t)(index - 1u);
        c->fill_len = (uint16_t)len;
        c->fill_k = (uint16_t)k;
        return 0;
      }
      work += 8u + (FAST_SIZE >> len);
      for (j = reversed; j < FAST_SIZE; j += 1u << len) c->fast[j] = entry;
      while (reversed & bit) bit >>= 1;
      reversed = bit != 0 ? (reversed & (bit - 1u)) + bit : 0;
    }
  }
  c->fill_len = (uint16_t)len;
  return 1;
}

/* The symbol of the code at the start of bits (nbits of them valid) with its length in *len;
 * NEED_MORE when the code is longer than the bits there are, INVALID when no code matches. */
static uint32_t decode(const struct inflate_code *c, uint32_t bits, uint32_t nbits, uint32_t *len) {
  const uint32_t entry = c->fast[bits & (FAST_SIZE - 1u)];
  if (entry != 0) {
    const uint32_t l = entry >> 9;
    if (l > nbits) return NEED_MORE;
    *len = l;
    return entry & 511u;
  }
  {
    int32_t code = 0, first = 0, index = 0;
    uint32_t l;
    for (l = 1; l < 16; l++) {
      int32_t count;
      if (l > nbits) return NEED_MORE;
      code |= (int32_t)((bits >> (l - 1u)) & 1u);
      count = c->count[l];
      if (code - first < count) {
        *len = l;
        return c->symbol[index + code - first];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
  }
  return INVALID;
}

/* The fixed codes, in steps as long as a dynamic block's: the literal/length code's lengths and
 * counts, its symbols, its fast entries, then the distance code and its fast entries. */
static void fixed_lit_code(struct inflate_state *s) {
  uint32_t i;
  for (i = 0; i < 144; i++) s->lens[i] = 8;
  for (; i < 256; i++) s->lens[i] = 9;
  for (; i < 280; i++) s->lens[i] = 7;
  for (; i < 288; i++) s->lens[i] = 8;
  count_code(&s->lit, s->lens, 288, 0);
}

static void fixed_dist_code(struct inflate_state *s) {
  uint32_t i;
  /* 32 distance codes, as the format defines them: 30 and 31 are refused when they appear. */
  for (i = 0; i < 32; i++) s->lens[i] = 5;
  prepare_code(&s->dist, s->lens, 32, 0);
}

void inflate_init(struct inflate_state *s, uint8_t *window) {
  s->window = window;
  s->total_out = 0;
  s->total_in = 0;
  s->mode = MODE_HEADER;
  s->final = 0;
  s->bits = 0;
  s->nbits = 0;
  s->length = 0;
  s->distance = 0;
  s->symbol = 0;
}

enum inflate_result inflate_run(struct inflate_state *s, const uint8_t *in, uint32_t in_size,
                                uint32_t *used, uint32_t room) {
  const uint8_t *next = in;
  const uint8_t *const end = in + in_size;
  uint8_t *const window = s->window;
  uint32_t bits = s->bits, nbits = s->nbits;
  uint32_t out = s->total_out;
  const uint32_t out_end = out + room;
  uint32_t mode = s->mode;
  enum inflate_result result = INFLATE_INPUT;

#define REFILL()                                       \
  while (nbits <= 24 && next != end) {                 \
    bits |= (uint32_t)*next++ << nbits;                \
    nbits += 8;                                        \
  }
#define DROP(n) (bits >>= (n), nbits -= (n))
#define NEED(n)                  \
  if (nbits < (n)) {             \
    REFILL();                    \
    if (nbits < (n)) goto input; \
  }

  for (;;) {
    switch (mode) {
      case MODE_HEADER: {
        uint32_t type;
        NEED(3);
        s->final = bits & 1u;
        type = (bits >> 1) & 3u;
        DROP(3);
        if (type == 0) {
          DROP(nbits & 7u);
          mode = MODE_STORED_LEN;
        } else if (type == 1) {
          fixed_lit_code(s);
          mode = MODE_FIXED_SORT;
          goto pause;
        } else if (type == 2) {
          mode = MODE_TABLE;
        } else {
          goto error;
        }
        break;
      }
      case MODE_STORED_LEN:
        NEED(16);
        s->length = bits & 0xFFFFu;
        DROP(16);
        mode = MODE_STORED_NLEN;
        break;
      case MODE_STORED_NLEN:
        NEED(16);
        if ((bits & 0xFFFFu) != (~s->length & 0xFFFFu)) goto error;
        DROP(16);
        mode = MODE_STORED_COPY;
        break;
      case MODE_STORED_COPY:
        while (s->length != 0) {
          if (out == out_end) goto output;
          if (nbits != 0) {
            window[out & INFLATE_WINDOW_MASK] = (uint8_t)bits;
            DROP(8);
          } else if (next != end) {
            window[out & INFLATE_WINDOW_MASK] = *next++;
          } else {
            goto input;
          }
          out++;
          s->length--;
        }
        mode = s->final ? MODE_DONE : MODE_HEADER;
        break;
      case MODE_TABLE:
        NEED(14);
        s->lit_count = (bits & 31u) + 257u;
        s->dist_count = ((bits >> 5) & 31u) + 1u;
        s->clen_count = ((bits >> 10) & 15u) + 4u;
        DROP(14);
        if (s->lit_count > 286 || s->dist_count > 30) goto error;
        s->index = 0;
        mode = MODE_CLEN;
        break;
      case MODE_CLEN:
        while (s->index < s->clen_count) {
          NEED(3);
          s->lens[clen_order[s->index++]] = (uint8_t)(bits & 7u);
          DROP(3);
        }
        while (s->index < 19) s->lens[clen_order[s->index++]] = 0;
        if (!prepare_code(&s->dist, s->lens, 19, 1)) goto error;
        s->index = 0;
        mode = MODE_CLEN_FAST;
        goto pause;
      case MODE_CLEN_FAST:
        if (fill_fast(&s->dist)) mode = MODE_LENS;
        goto pause;
      case MODE_LENS: {
        const uint32_t total = s->lit_count + s->dist_count;
        uint32_t decoded = 0;
        while (s->index < total) {
          uint32_t len = 0, sym, extra, repeat, value;
          /* Up to 316 of them, a look at the line after every LENS_STEP. */
          if (decoded++ == LENS_STEP) goto pause;
          REFILL();
          sym = decode(&s->dist, bits, nbits, &len);
          if (sym == NEED_MORE) goto input;
          if (sym == INVALID) goto error;
          if (sym < 16) {
            DROP(len);
            s->lens[s->index++] = (uint8_t)sym;
            continue;
          }
          extra = sym == 16 ? 2u : sym == 17 ? 3u : 7u;
          if (nbits < len + extra) goto input;
          repeat = ((bits >> len) & ((1u << extra) - 1u)) + (sym == 16 ? 3u : sym == 17 ? 3u : 11u);
          if (sym == 16) {
            if (s->index == 0) goto error;
            value = s->lens[s->index - 1];
          } else {
            value = 0;
          }
          if (s->index + repeat > total) goto error;
          DROP(len + extra);
          while (repeat-- != 0) s->lens[s->index++] = (uint8_t)value;
        }
        if (s->lens[256] == 0) goto error;
        mode = MODE_LIT_TABLE;
        goto pause;
      }
      case MODE_LIT_TABLE:
        if (!count_code(&s->lit, s->lens, s->lit_count, 0)) goto error;
        mode = MODE_LIT_SORT;
        goto pause;
      case MODE_LIT_SORT:
        sort_code(&s->lit, s->lens, s->lit_count);
        mode = MODE_LIT_FAST;
        goto pause;
      case MODE_FIXED_SORT:
        sort_code(&s->lit, s->lens, 288);
        mode = MODE_FIXED_LIT_FAST;
        goto pause;
      case MODE_LIT_FAST:
        if (fill_fast(&s->lit)) mode = MODE_DIST_TABLE;
        goto pause;
      case MODE_FIXED_LIT_FAST:
        if (fill_fast(&s->lit)) mode = MODE_FIXED_DIST;
        goto pause;
      case MODE_FIXED_DIST:
        fixed_dist_code(s);
        mode = MODE_DIST_FAST;
        goto pause;
      case MODE_DIST_TABLE:
        if (!prepare_code(&s->dist, s->lens + s->lit_count, s->dist_count, 0)) goto error;
        mode = MODE_DIST_FAST;
        goto pause;
      case MODE_DIST_FAST:
        if (fill_fast(&s->dist)) mode = MODE_CODES;
        goto pause;
      case MODE_CODES:
        for (;;) {
          uint32_t len = 0, sym;
          REFILL();
          sym = decode(&s->lit, bits, nbits, &len);
          if (sym < 256) {
            /* Only a literal needs room now: the end of the block needs none, and a match
             * takes what room there is and waits for more. */
            if (out == out_end) goto output;
            DROP(len);
            window[out & INFLATE_WINDOW_MASK] = (uint8_t)sym;
            out++;
            continue;
          }
          if (sym == NEED_MORE) goto input;
          if (sym == INVALID || sym > 285) goto error;
          if (sym == 256) {
            DROP(len);
            if (s->final) {
              mode = MODE_DONE;
              break;
            }
            /* The next block's header may build a table at once: a look at the line first. */
            mode = MODE_HEADER;
            goto pause;
          }
          sym -= 257;
          {
            const uint32_t extra = length_extra[sym];
            if (nbits < len + extra) goto input;
            s->length = length_base[sym] + ((bits >> len) & ((1u << extra) - 1u));
            DROP(len + extra);
          }
          mode = MODE_DIST;
          break;
        }
        break;
      case MODE_DIST: {
        uint32_t len = 0, sym;
        REFILL();
        sym = decode(&s->dist, bits, nbits, &len);
        if (sym == NEED_MORE) goto input;
        if (sym == INVALID || sym > 29) goto error;
        DROP(len);
        s->symbol = sym;
        mode = MODE_DIST_EXTRA;
      }
      /* fall through */
      case MODE_DIST_EXTRA: {
        const uint32_t extra = dist_extra[s->symbol];
        NEED(extra);
        s->distance = dist_base[s->symbol] + (bits & ((1u << extra) - 1u));
        DROP(extra);
        if (s->distance > out) goto error;
        mode = MODE_COPY;
      }
      /* fall through */
      case MODE_COPY: {
        uint32_t n = s->length;
        const uint32_t distance = s->distance;
        if (n > out_end - out) n = out_end - out;
        s->length -= n;
        while (n-- != 0) {
          window[out & INFLATE_WINDOW_MASK] = window[(out - distance) & INFLATE_WINDOW_MASK];
          out++;
        }
        if (s->length != 0) goto output;
        mode = MODE_CODES;
        break;
      }
      case MODE_DONE: {
        /* The whole bytes still in the bit buffer belong to what follows the stream. */
        const uint32_t unused = nbits >> 3;
        const uint32_t taken = (uint32_t)(next - in);
        bits = 0;
        nbits = 0;
        s->total_in = s->total_in + taken - unused;
        next = unused > taken ? in : next - unused;
        result = INFLATE_DONE;
        goto leave;
      }
      default:
        goto error;
    }
  }

input:
  result = INFLATE_INPUT;
  goto leave;
output:
  result = INFLATE_OUTPUT;
  goto leave;
pause:
  result = INFLATE_PAUSE;
  goto leave;
error:
  mode = MODE_ERROR;
  result = INFLATE_ERROR;
leave:
  s->bits = bits;
  s->nbits = nbits;
  s->total_out = out;
  s->mode = mode;
  *used = (uint32_t)(next - in);
  if (result != INFLATE_DONE) s->total_in += *used;
  return result;
#undef REFILL
#undef DROP
#undef NEED
}
