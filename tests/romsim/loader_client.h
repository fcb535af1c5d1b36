// A client of the ROM loader written the way a client by other hands would be, from the chip
// vendor's published description of the loader's serial protocol rather than from quarvel: the
// checksum field is 0 on every command but the two data commands, the chip is recognised by a
// register read, the MAC comes from the eFuses, and the flash ID from a user command driven
// through WRITE_REG and READ_REG on the flash controller. Its framing is rom_client's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/romsim/rom_client.h"

namespace loader {

// Command codes of the published protocol.
constexpr uint8_t FLASH_BEGIN = 0x02;
constexpr uint8_t FLASH_DATA = 0x03;
constexpr uint8_t FLASH_END = 0x04;
constexpr uint8_t MEM_BEGIN = 0x05;
constexpr uint8_t MEM_END = 0x06;
constexpr uint8_t MEM_DATA = 0x07;
constexpr uint8_t SYNC = 0x08;
constexpr uint8_t WRITE_REG = 0x09;
constexpr uint8_t READ_REG = 0x0A;
constexpr uint8_t SPI_SET_PARAMS = 0x0B;

// Registers a client reads and drives.
constexpr uint32_t CHIP_MAGIC_ADDRESS = 0x40001000;
constexpr uint32_t ESP8266_MAGIC = 0xFFF0C101;
constexpr uint32_t EFUSE_MAC0 = 0x3FF00050;
constexpr uint32_t EFUSE_MAC1 = 0x3FF00054;
constexpr uint32_t EFUSE_MAC3 = 0x3FF0005C;
constexpr uint32_t UART0_CLKDIV = 0x60000014;
constexpr uint32_t SPI_CMD = 0x60000200;
constexpr uint32_t SPI_USER = 0x6000021C;
constexpr uint32_t SPI_USER1 = 0x60000220;
constexpr uint32_t SPI_USER2 = 0x60000224;
constexpr uint32_t SPI_W0 = 0x60000240;
constexpr uint32_t SPI_CMD_USR = 1u << 18;

// One response: the value field and the status bytes at the end of the body.
struct reply {
  uint32_t value = 0;
  uint8_t status = 0xFF;
  uint8_t error = 0xFF;
  bool ok() const { return status == 0; }
};

class client {
 public:
  explicit client(rom_client& line) : line_(line) {}

  // Sends one command and waits for its response, skipping responses to other commands (the
  // loader answers a SYNC several times). Nothing when no response came within timeout_s.
  std::optional<reply> command(uint8_t op, const bytes& payload, uint32_t checksum = 0, double timeout_s = 1);

  // SYNC with checksum 0; true on a response, after the others have been read and dropped.
  bool sync();
  std::optional<uint32_t> read_reg(uint32_t address);
  bool write_reg(uint32_t address, uint32_t value, uint32_t mask = 0xFFFFFFFF, uint32_t delay_us = 0);

  // "ESP8266" when the magic word in ROM says so, the word in hexadecimal otherwise.
  std::string detect_chip();
  // The station MAC as "xx:xx:xx:xx:xx:xx" from eFuse words 0, 1 and 3.
  std::string read_mac();
  // The flash chip's JEDEC ID (manufacturer in bits 0-7) by a user command 0x9F.
  std::optional<uint32_t> flash_id();

  // A program into RAM: MEM_BEGIN, MEM_DATA blocks (the only checksums), MEM_END.
  bool mem_begin(uint32_t size, uint32_t blocks, uint32_t block_size, uint32_t address);
  bool mem_block(uint32_t sequence, const bytes& data);
  std::optional<reply> mem_end(uint32_t stay, uint32_t entry);

 private:
  rom_client& line_;
};

}  // namespace loader
