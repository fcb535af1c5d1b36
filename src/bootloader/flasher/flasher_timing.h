// How long the flasher may take to answer: time limits follow the work the chip does, never the
// bytes on the line alone. An erase gets what the flash chip's datasheet allows at most per
// sector and per block, a data packet what programming its inflated bytes takes at most, and
// every answer the line time of the requests ahead of it on top.
#pragma once

#include <cstdint>

// Every answer, on top of the work it waits for.
constexpr uint32_t FLASHER_ANSWER_BASE_MS = 3000;
// Worst cases of the flash chips on these modules (datasheet maxima): the limits must hold for a
// slow chip, and only a chip that does not answer at all runs into them.
constexpr uint32_t FLASHER_SECTOR_ERASE_MAX_MS = 400;
constexpr uint32_t FLASHER_BLOCK_ERASE_MAX_MS = 2000;
constexpr uint32_t FLASHER_PAGE_PROGRAM_MAX_MS = 4;
constexpr uint32_t FLASHER_INFLATE_BYTES_PER_MS = 10000;  // far below the chip's speed
constexpr uint32_t FLASHER_READ_BYTES_PER_MS = 100;       // reading and hashing for MD5, far below too

// How long count bytes take on a line at rate bit/s (0 reads as 115200), 10 bits a byte,
// rounded up.
uint64_t flasher_line_ms(uint64_t count, uint32_t rate);
// The most an erase of [address, address + size) takes, planned as the flasher plans it: every
// sector read first to see whether it is blank, then whole aligned 64 KiB blocks at once, the
// other sectors one by one (at worst every sector holds data).
uint64_t flasher_erase_limit_ms(uint32_t address, uint32_t size);
// The most programming bytes inflated bytes takes, inflating included.
uint64_t flasher_program_limit_ms(uint64_t bytes);
// The most the answer to a data packet of a write may wait for, the line aside: the packet's
// bytes are inflated [from, to) of the write of size bytes at address. Before its answer the
// flasher may have to program and read back what the window holds and its bytes, and erase what
// they and the erases ahead of them touch (whole blocks at most).
uint64_t flasher_data_limit_ms(uint32_t address, uint32_t size, uint32_t from, uint32_t to);
// A limit in milliseconds as the port takes it.
uint32_t flasher_clamp_ms(uint64_t ms);

// How long a command took, for its summary line: "in 35 ms (4681.1 kbit/s effective)" below a
// second, "in 2.4 s (...)" from one; never "in 0.0 s". bytes is the file data it moved (0 for
// no speed).
void flasher_describe_time(char* out, uint32_t room, uint64_t ms, uint64_t bytes);
