/* CRC-32 as zlib and gzip compute it (reflected polynomial 0xEDB88320, inverted at both ends),
 * table-driven. Built for the chip and the host from this one source. */
#ifndef FLASHER_CRC32_H
#define FLASHER_CRC32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the table (1 KiB of data RAM, made at start instead of uploaded). */
void crc32_init(void);
/* crc: 0 for the first piece, the previous result for the next. */
uint32_t crc32_update(uint32_t crc, const uint8_t *p, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
