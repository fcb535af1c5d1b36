/*
 * Computes CRC-32 a byte at a time by table lookup; crc32_init must run before the first
 * crc32_update.
 */
#include "crc32.h"

static uint32_t crc_table[256];

void crc32_init(void) {
  uint32_t i, k;
  for (i = 0; i < 256; i++) {
    uint32_t c = i;
    for (k = 0; k < 8; k++) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
}

uint32_t crc32_update(uint32_t crc, const uint8_t *p, uint32_t n) {
  /* Undoes the previous call's final inversion, so pieces chain; a starting 0 becomes 0xFFFFFFFF. */
  uint32_t c = ~crc;
  const uint8_t *const end = p + n;
  while (p != end) c = crc_table[(c ^ *p++) & 0xFFu] ^ (c >> 8);
  return ~c;
}
