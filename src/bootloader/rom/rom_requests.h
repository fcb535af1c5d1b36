// The ROM bootloader's requests, built by pure functions: each returns the command, the payload
// and the header's checksum field, ready for rom_send_request (exchange.h). Nothing is left
// over from an earlier request: a checksum field that the ROM ignores is given explicitly.
#pragma once

#include <cstdint>

#include "bootloader/rom/exchange.h"

struct rom_request {
  uint8_t command = 0;
  uint16_t length = 0;
  uint32_t checksum = 0;  // the header's checksum field
  uint8_t payload[RAM_PAYLOAD_SIZE] = {};
};

// SYNC: 0x20120707 and 32 bytes of 0x55; checksum field 0xDD, the checksum of those bytes.
rom_request rom_sync_request();
// SET_FLASH_PARAMS: the six words, checksum over the 24 bytes.
rom_request rom_flash_params_request(uint32_t id, uint32_t total_size, uint32_t block_size, uint32_t sector_size,
                                     uint32_t page_size, uint32_t status_mask);
// FLASH_DOWNLOAD_BEGIN: erase size, number of blocks, block size 1024, offset; checksum over the
// 16 bytes.
rom_request rom_flash_begin_request(uint32_t erase_size, uint32_t blocks, uint32_t address);
// FLASH_DOWNLOAD_DATA: length 1024, sequence, 0, 0, then count bytes of data (at most 1024)
// filled with 0xFF to 1024; checksum over the 1024 data bytes.
rom_request rom_flash_data_request(const uint8_t* data, uint32_t count, uint32_t sequence);
// FLASH_DOWNLOAD_FINISH: one word (0 reboots, 1 starts the application without a reboot, or a
// refused block's length); the ROM ignores the checksum field, which carries checksum_field.
rom_request rom_flash_finish_request(uint32_t word, uint32_t checksum_field);
// RAM_DOWNLOAD_BEGIN: size, number of blocks, block size 6144, address; checksum over 16 bytes.
rom_request rom_ram_begin_request(uint32_t size, uint32_t blocks, uint32_t address);
// RAM_DOWNLOAD_DATA: count rounded up to 4, sequence, 0, 0, then the data (0xFF in the
// rounding); checksum over the rounded data.
rom_request rom_ram_data_request(const uint8_t* data, uint32_t count, uint32_t sequence);
// RAM_DOWNLOAD_FINISH: stay (1 stays in the bootloader, 0 jumps) and the entry; checksum field 0.
rom_request rom_ram_finish_request(uint32_t stay, uint32_t entry);
// READ_REG (0x0A): the address; checksum field 0.
rom_request rom_read_reg_request(uint32_t address);

constexpr uint8_t READ_REG = 0x0A;
