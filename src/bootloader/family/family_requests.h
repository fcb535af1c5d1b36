// The ESP32 family's ROM loaders: their requests, built by pure functions, and their answers,
// read by pure functions. The frame is the ESP8266's (SLIP, the same 8-byte header, the same
// checksum over a data block's bytes); what differs is in the answers and in the commands:
//
//   every answer ends in four status bytes (status, error, two reserved), not two; the value
//   field is 0 but for READ_REG's word
//   SPI_ATTACH (0x0D) and SPI_SET_PARAMS (0x0B) before the first command that uses the flash
//   FLASH_BEGIN and FLASH_DEFL_BEGIN take a fifth word (1: an encrypted write) on every ROM
//   after the ESP32's
//   FLASH_DEFL_BEGIN/DATA/END (0x10-0x12): a zlib stream cut into blocks, each inflated into the
//   flash as it comes; the size word is the uncompressed size rounded up to a 4 KiB sector,
//   which the ROM erases before it answers
//   SPI_FLASH_MD5 (0x13): address, size, 0, 0; the answer's data is the digest as 32 hex digits
//   CHANGE_BAUDRATE (0x0F): the new rate and 0 (the ROM's loader takes no old rate)
//   GET_SECURITY_INFO (0x14): absent on the ESP32, 12 bytes on the ESP32-S2, 20 on the later
//   chips, whose last two words are the chip's ID and its ECO
#pragma once

#include <cstdint>

#include "bootloader/rom/rom_requests.h"

constexpr uint8_t FAMILY_FLASH_BEGIN = 0x02;
constexpr uint8_t FAMILY_FLASH_DATA = 0x03;
constexpr uint8_t FAMILY_WRITE_REG = 0x09;
constexpr uint8_t FAMILY_READ_REG = 0x0A;
constexpr uint8_t FAMILY_SPI_SET_PARAMS = 0x0B;
constexpr uint8_t FAMILY_SPI_ATTACH = 0x0D;
constexpr uint8_t FAMILY_CHANGE_BAUDRATE = 0x0F;
constexpr uint8_t FAMILY_FLASH_DEFL_BEGIN = 0x10;
constexpr uint8_t FAMILY_FLASH_DEFL_DATA = 0x11;
constexpr uint8_t FAMILY_FLASH_DEFL_END = 0x12;
constexpr uint8_t FAMILY_SPI_FLASH_MD5 = 0x13;
constexpr uint8_t FAMILY_GET_SECURITY_INFO = 0x14;

constexpr uint32_t FAMILY_SECTOR_SIZE = 4096;
// The compressed bytes of one FLASH_DEFL_DATA block. The largest block a ROM takes is not known;
// 1 KiB is the ESP8266 ROM's own block size and small enough for any of them.
constexpr uint32_t FAMILY_DEFL_BLOCK_SIZE = 1024;

// SPI_ATTACH 0, 0: the flash on its default pins (the eFuses', or the datasheet's when unburned).
rom_request family_attach_request();
// SPI_SET_PARAMS: ID 0, the flash's total size, 64 KiB block, 4 KiB sector, 256-byte page,
// status mask 0xFFFF.
rom_request family_flash_params_request(uint32_t total_size);
// FLASH_BEGIN or FLASH_DEFL_BEGIN: erase size, packets, packet size, offset, and the fifth word
// 0 (a plain write) when fifth_word.
rom_request family_begin_request(uint8_t command, uint32_t erase_size, uint32_t packets, uint32_t packet_size,
                                 uint32_t offset, bool fifth_word);
// FLASH_DEFL_DATA: length, sequence, 0, 0, then the count bytes (no padding: the stream ends
// where it ends); checksum over them.
rom_request family_defl_data_request(const uint8_t* data, uint32_t count, uint32_t sequence);
// FLASH_DEFL_END: 0 reboots, 1 runs the application.
rom_request family_defl_end_request(uint32_t word);
rom_request family_md5_request(uint32_t address, uint32_t size);
rom_request family_change_baudrate_request(uint32_t rate);
rom_request family_security_info_request();
// WRITE_REG: address, value, mask 0xFFFFFFFF, no delay.
rom_request family_write_reg_request(uint32_t address, uint32_t value);

// One answer of an ESP32-family ROM, read from a decoded frame.
struct family_answer {
  uint8_t command = 0;
  uint32_t value = 0;
  const uint8_t* data = nullptr;  // what comes before the status bytes (inside the frame)
  uint32_t data_size = 0;
  uint8_t status = 0;
  uint8_t error = 0;
};

// False when the frame is not an answer: too short, not direction 1, or a size field that
// disagrees with the frame's length or leaves no room for the four status bytes.
bool family_parse_answer(const uint8_t* frame, uint32_t size, family_answer& answer);
// The 16 bytes of SPI_FLASH_MD5's 32 hex digits (either letter case); false for anything else.
bool family_parse_md5(const family_answer& answer, uint8_t digest[16]);
