/* The flasher's protocol: what quarvel and the flasher program in the chip's RAM say to each
 * other once the ROM has started the flasher. This header is C, included by the flasher (C, for
 * the lx106) and by quarvel (C++); it holds only constants and the byte layouts below.
 *
 * Framing is the ROM's: every packet is one SLIP frame (C0 ... C0, DB DC for C0, DB DD for DB),
 * with the ROM's 8-byte header. Command codes start at 0x40, where the ROM has none.
 *
 * A request (host to flasher):
 *
 *   00                 direction: request
 *   cc                 command (FLASHER_*)
 *   ll ll              payload length, little-endian
 *   kk kk kk kk        CRC-32 (the one of zlib and gzip) of the payload; of nothing when empty
 *   ...                payload
 *
 * A response (flasher to host), one per request unless said otherwise below:
 *
 *   01                 direction: response
 *   cc                 the command answered
 *   ll ll              body length, little-endian (at least 6)
 *   vv vv vv vv        value (command-specific, 0 when none)
 *   ss                 status: FLASHER_STATUS_OK or FLASHER_STATUS_FAILED
 *   ee                 error: FLASHER_ERROR_* (0 when the status is OK)
 *   ...                data (command-specific)
 *   kk kk kk kk        CRC-32 of every byte of the response before it, header included
 *
 * The announce, as the flasher sends it unasked once it runs (version 4, 4 slots of 4104
 * bytes):
 *
 *   C0 | 01 | 40 | 12 00 | 46 4C 56 51 | 00 00 | 04 00 00 00 | 04 00 00 00 | 08 10 00 00 | 78 A4 33 EF | C0
 *        resp  ANNOUNCE  len 18  magic "FLVQ"  ok  version       slots          slot size     CRC-32
 *
 * Before it announces itself the flasher attaches the flash, unlocks it (SPIUnlock), sets the
 * ROM's flash descriptor to a 16 MiB chip (SPIParamCfg) and checks its inflater, CRC-32 and MD5
 * on built-in data; when a step fails the announce has status FAILED with the step's error
 * (FLASHER_ERROR_UNLOCK, FLASHER_ERROR_PARAM_CFG, FLASHER_ERROR_SELF_TEST), and so has every
 * answer after it but FLASHER_REBOOT's.
 *
 * Flow control: the flasher keeps `slots` receive buffers of `slot size` bytes (header and
 * payload, unescaped). The host never has more than `slots` requests unanswered, and no request
 * is longer than `slot size`. The flasher answers a request only once it has finished with it and
 * its buffer is free again, and keeps reading the line into free buffers while it inflates,
 * hashes or waits for the flash to erase or program, so nothing that the host sends under this
 * rule is lost. FLASHER_ERASE is answered when the erase is done, which takes up to seconds:
 * the host sends it alone.
 *
 * Requests, payload words little-endian:
 *
 *   FLASHER_ANNOUNCE    (empty)                       answered with the announce above
 *   FLASHER_SET_BAUD    new rate, current rate        new rate at most FLASHER_RATE_MAX;
 *                                                     answered (value = the new divider) at
 *                                                     the current rate; then the
 *                                                     flasher waits until its answer has left
 *                                                     and moves its UART to the new rate (the
 *                                                     divider scaled by current / new). The host
 *                                                     confirms with an ANNOUNCE at the new rate.
 *   FLASHER_ERASE       address, size                 both multiples of 4096; erases those of
 *                                                     the sectors that do not read all 0xFF
 *                                                     (a 64 KiB block erase where a whole aligned
 *                                                     block is inside and more than three of its
 *                                                     sectors hold data), each erase read back
 *                                                     as all 0xFF; answered when done,
 *                                                     value = size, data = the number of sectors
 *                                                     that read all 0xFF and were not erased
 *                                                     (one little-endian word)
 *   FLASHER_WRITE_BEGIN address, size, packed size    size: bytes to write (inflated); packed
 *                                                     size: bytes of raw deflate data to follow;
 *                                                     address must be a multiple of 4096.
 *                                                     Answered at once (value = the bytes the
 *                                                     write will erase: the 4 KiB sectors that
 *                                                     [address, address + size) touches). The
 *                                                     erases go in step with the data, as
 *                                                     FLASHER_ERASE plans them (sectors that
 *                                                     read all 0xFF are not erased): each is
 *                                                     done and read back as erased ahead of the
 *                                                     first byte that lands in it, while the
 *                                                     line brings the data
 *   FLASHER_WRITE_DATA  sequence, end, data...        sequence from 0; end: the number of
 *                                                     inflated bytes written from the start once
 *                                                     this packet's data is inflated: every code
 *                                                     whose bits have all arrived is decoded,
 *                                                     which is what zlib's inflate gives for the
 *                                                     same bytes. Answered
 *                                                     (value = sequence) once inflated, which
 *                                                     waits while the inflater's 32 KiB window
 *                                                     holds only bytes not yet programmed (for
 *                                                     an erase, at most); a mismatch of end is
 *                                                     an error. A flash failure is the answer
 *                                                     of the next packet, or of WRITE_END
 *   FLASHER_WRITE_END   (empty)                       answered once every byte is programmed,
 *                                                     the flash is idle and every byte is read
 *                                                     back; value = bytes written; data: the 16
 *                                                     bytes of the MD5 of [address, address +
 *                                                     size) as read back from the flash, each
 *                                                     piece once its programs had ended (the
 *                                                     reads go on while the line brings the
 *                                                     data); fails unless the deflate stream
 *                                                     ended exactly at size
 *   FLASHER_MD5         address, size                 data: the 16 bytes of the MD5 of the flash
 *                                                     region, as read back from the chip
 *   FLASHER_READ        address, size, packet, window reads the region: the flasher sends data
 *                                                     responses (command FLASHER_READ, value =
 *                                                     sequence, data = up to `packet` bytes), at
 *                                                     most `window` of them not yet acknowledged,
 *                                                     then one response FLASHER_READ_DONE whose
 *                                                     data is the MD5 of the region, read from
 *                                                     the flash a second time (a read that went
 *                                                     wrong once differs from it). packet: 1
 *                                                     to 4096. Any other request that arrives
 *                                                     ends the read (no READ_DONE) and is done
 *   FLASHER_HASH        address, size, piece          data: the MD5 of each piece of the flash
 *                                                     region, 16 bytes each in order, value = the
 *                                                     number of pieces; piece: a multiple of
 *                                                     4096, address on a sector, the last piece
 *                                                     shorter when size is not a multiple of
 *                                                     piece; at most FLASHER_HASH_PIECES_MAX
 *                                                     pieces. The host writes only the pieces
 *                                                     whose digest differs from its file's.
 *                                                     With pieces of 4096 the flasher keeps
 *                                                     which sectors read all 0xFF, and the
 *                                                     erase plan of a later write or erase
 *                                                     takes them as blank without reading
 *                                                     them again (then forgets them)
 *   FLASHER_READ_ACK    sequence                      the host has the data response `sequence`
 *                                                     and all before it; not answered
 *   FLASHER_FLASH_ID    (empty)                       value = the flash chip's JEDEC ID:
 *                                                     manufacturer in bits 0-7, memory type in
 *                                                     8-15, capacity (size = 2^capacity) in 16-23
 *   FLASHER_REBOOT      (empty)                       answered, then the flasher leaves through
 *                                                     the ROM's boot path, which starts the
 *                                                     application from flash (also after a
 *                                                     failed set-up)
 *
 * A request that fails gets a response with FLASHER_STATUS_FAILED and the reason (a frame that
 * arrives while every slot is taken is answered with FLASHER_ERROR_OVERRUN); after a failed
 * FLASHER_WRITE_DATA the write is over (the flasher drops the later data packets, answering each
 * with FLASHER_ERROR_NOT_BEGUN) and must be begun again.
 */
#ifndef QUARVEL_FLASHER_PROTOCOL_H
#define QUARVEL_FLASHER_PROTOCOL_H

#define FLASHER_PROTOCOL_VERSION 4u
#define FLASHER_MAGIC 0x51564C46u /* "FLVQ" on the wire */

#define FLASHER_ANNOUNCE 0x40
#define FLASHER_SET_BAUD 0x41
#define FLASHER_ERASE 0x42
#define FLASHER_WRITE_BEGIN 0x43
#define FLASHER_WRITE_DATA 0x44
#define FLASHER_WRITE_END 0x45
#define FLASHER_MD5 0x46
#define FLASHER_READ 0x47
#define FLASHER_READ_ACK 0x48
#define FLASHER_READ_DONE 0x49
#define FLASHER_FLASH_ID 0x4A
#define FLASHER_REBOOT 0x4B
#define FLASHER_HASH 0x4C

#define FLASHER_STATUS_OK 0x00
#define FLASHER_STATUS_FAILED 0x01

#define FLASHER_ERROR_NONE 0x00
#define FLASHER_ERROR_CHECKSUM 0x01      /* the request's CRC-32 does not match its payload */
#define FLASHER_ERROR_LENGTH 0x02        /* payload length wrong for the command, or too long */
#define FLASHER_ERROR_COMMAND 0x03       /* unknown command */
#define FLASHER_ERROR_SEQUENCE 0x04      /* a data packet out of order */
#define FLASHER_ERROR_INFLATE 0x05       /* the deflate data is malformed */
#define FLASHER_ERROR_SIZE 0x06          /* inflated bytes disagree with end or size */
#define FLASHER_ERROR_ERASE 0x07         /* the flash did not take a sector erase (its write-enable
                                            latch did not set) */
#define FLASHER_ERROR_PROGRAM 0x08       /* the flash did not take a page program (the same) */
#define FLASHER_ERROR_READ 0x09          /* the ROM's SPIRead failed */
#define FLASHER_ERROR_ALIGNMENT 0x0A     /* an address or size not on a sector, or past 16 MiB */
#define FLASHER_ERROR_OVERRUN 0x0B       /* the UART lost received bytes */
#define FLASHER_ERROR_NOT_BEGUN 0x0C     /* write data or end without a begun write */
#define FLASHER_ERROR_FRAME 0x0D         /* a frame too short for a header, or a bad escape */
#define FLASHER_ERROR_RATE 0x0E          /* a rate of 0, above FLASHER_RATE_MAX, or one the UART
                                            cannot make */
#define FLASHER_ERROR_SELF_TEST 0x0F     /* the flasher's check of its own inflater, CRC-32 and MD5
                                            at start failed: the announce says so, and every request
                                            is refused with it */
#define FLASHER_ERROR_UNLOCK 0x10        /* the ROM's SPIUnlock failed at start (as SELF_TEST) */
#define FLASHER_ERROR_PARAM_CFG 0x11     /* the ROM's SPIParamCfg failed at start (as SELF_TEST) */
#define FLASHER_ERROR_ERASE_BLOCK 0x12   /* the flash did not take a block erase (the same) */
#define FLASHER_ERROR_NOT_ERASED 0x13    /* an erase succeeded, but the region does not read back
                                            as all 0xFF */
#define FLASHER_ERROR_FLASH_TIMEOUT 0x14 /* the flash stayed busy with one erase or program longer
                                            than twice the slowest chip's datasheet time */

/* The fastest line the flasher keeps up with: the longest stretch between two reads of the
 * receive FIFO (flasher/README.md) stays below half the time its 128 bytes last at this rate. */
#define FLASHER_RATE_MAX 3000000u

/* What the host needs to know of a write to time its answers: the inflater's window, whose
 * bytes wait for the flash before a packet's answer, and how far the erases run ahead of the
 * programming. */
#define FLASHER_WINDOW_SIZE 32768u
#define FLASHER_ERASE_AHEAD 65536u

#define FLASHER_HEADER_SIZE 8u
#define FLASHER_RESPONSE_MIN_BODY 6u    /* status, error, CRC-32 */
#define FLASHER_SECTOR_SIZE 4096u
#define FLASHER_BLOCK_SIZE 65536u
#define FLASHER_PAGE_SIZE 256u
#define FLASHER_HASH_PIECES_MAX 256u  /* digests in one FLASHER_HASH answer: 4096 bytes */
#define FLASHER_FLASH_LIMIT 0x1000000u  /* 16 MiB, the most the chip addresses */

#endif
