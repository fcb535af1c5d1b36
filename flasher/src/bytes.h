/* Little-endian words in byte buffers, for the flasher's packets and MD5: byte by byte, as the
 * buffers need not be word-aligned and the CPU faults on unaligned words. */
#ifndef FLASHER_BYTES_H
#define FLASHER_BYTES_H

#include <stdint.h>

static inline uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

#endif
