/* MD5 (RFC 1321) of a byte stream given in pieces. Built for the chip and the host from this one
 * source; no 64-bit arithmetic, which the chip's toolchain has no helpers for. */
#ifndef FLASHER_MD5_H
#define FLASHER_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct md5_state {
  uint32_t h[4];
  uint32_t length; /* bytes so far (the flash holds at most 16 MiB) */
  uint32_t high;   /* bytes so far, the part above 2^32 */
  uint8_t block[64];
};

void md5_init(struct md5_state *s);
void md5_update(struct md5_state *s, const uint8_t *p, uint32_t n);
void md5_final(struct md5_state *s, uint8_t digest[16]);

#ifdef __cplusplus
}
#endif

#endif
