// The chip's registers as WRITE_REG and READ_REG reach them while the ROM loader runs. The rest
// of the simulator sees only this interface, so that a machine model of the chip can stand
// behind it later without the protocol code changing.
//
// What is modelled (addresses as a client sends them):
//   0x40001000            the chip word in the ROM (0xFFF0C101 on an ESP8266); read only
//   0x3FF00050..5C        eFuse words 0 to 3 (the MAC's bytes, the chip's ID); read only
//   0x60000014            UART0 CLKDIV, bits 0-19: the divider the ROM's autobaud set on the
//                         host's SYNC, 52 MHz / the host's rate, rounded
//   0x60000200..7C        SPI0, the flash controller: CMD (+0x00), ADDR (+0x04), CTRL (+0x08),
//                         RD_STATUS (+0x10), USER (+0x1C), USER1 (+0x20), USER2 (+0x24) and
//                         W0-W15 (+0x40..+0x7C). A write to CMD runs the commands whose bits it
//                         sets and clears them when done (at once): RDID (bit 28) puts the JEDEC
//                         ID into W0, RDSR (bit 27) the status into RD_STATUS, USR (bit 18) the
//                         user command that USER, USER1 and USER2 describe.
// Every other address reads 0 and ignores writes; each such access is logged by address
// (event "unmodelled_register"), as is a command the flash model does not know.
#pragma once

#include <cstdint>

namespace romsim {

struct registers_config {
  uint32_t chip_word = 0xFFF0C101;
  uint32_t efuse[4] = {0xEF000000, 0x0000ABCD, 0, 0};
  // What the flash chip answers to 0x9F: manufacturer in bits 0-7, memory type in 8-15,
  // capacity (log2 of the size) in 16-23.
  uint32_t jedec_id = 0x16405E;
};

void registers_init(const registers_config& config);

// The chip has been reset into its loader: the registers as the loader leaves them.
void registers_reset();
// The ROM's autobaud has measured a SYNC sent at rate bit/s.
void registers_autobaud(uint32_t rate);

uint32_t registers_read(uint32_t address);
// Writes the bits of value that mask selects; the others keep their value.
void registers_write(uint32_t address, uint32_t value, uint32_t mask);

// The JEDEC ID of a flash chip of this size, as registers_config::jedec_id wants it.
uint32_t registers_jedec_id(uint32_t flash_size);

}  // namespace romsim
