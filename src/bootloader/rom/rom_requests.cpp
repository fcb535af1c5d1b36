/*
 * Turns a command's arguments into a complete request value: code, payload length, little-endian
 * words and checksum field. Two helpers build on the four-word layout, one for begin requests and
 * one for data blocks; the remaining requests fill the payload directly. Nothing is sent or
 * remembered here, so requests can be built in any order.
 */
#include "bootloader/rom/rom_requests.h"

#include <cstring>

namespace {

// length may exceed the 16 bytes written here; the checksum stays 0 until the caller computes it
// over the finished payload.
rom_request words(uint8_t command, uint16_t length, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  rom_request r;
  r.command = command;
  r.length = length;
  put_payload_words(r.payload, a, b, c, d);
  return r;
}

// A header with a checksum over its 16 bytes: the begin requests.
rom_request begin(uint8_t command, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  rom_request r = words(command, 16, a, b, c, d);
  r.checksum = rom_payload_checksum(r.payload, 16);
  return r;
}

// A data block: its length, the sequence, 0, 0, then area bytes holding count bytes of data and
// 0xFF after them; the checksum covers the area.
rom_request block(uint8_t command, uint32_t area, const uint8_t* data, uint32_t count, uint32_t sequence) {
  rom_request r = words(command, static_cast<uint16_t>(PAYLOAD_HEADER_SIZE + area), area, sequence, 0, 0);
  uint8_t* bytes = r.payload + PAYLOAD_HEADER_SIZE;
  // Filling before copying leaves 0xFF only behind the data: 100 bytes in a 1024-byte area are
  // followed by 924 of 0xFF.
  std::memset(bytes, 0xFF, area);
  std::memcpy(bytes, data, count < area ? count : area);
  r.checksum = rom_payload_checksum(bytes, static_cast<uint16_t>(area));
  return r;
}

}  // namespace

rom_request rom_sync_request() {
  rom_request r;
  r.command = SYNC;
  r.length = SYNC_PAYLOAD_SIZE;
  std::memcpy(r.payload, rom_sync_payload(), SYNC_PAYLOAD_SIZE);
  r.checksum = rom_payload_checksum(r.payload, SYNC_PAYLOAD_SIZE);
  return r;
}

rom_request rom_flash_params_request(uint32_t id, uint32_t total_size, uint32_t block_size, uint32_t sector_size,
                                     uint32_t page_size, uint32_t status_mask) {
  rom_request r = words(SET_FLASH_PARAMS, 24, id, total_size, block_size, sector_size);
  // The last two words must be in place before the checksum, which covers all 24 bytes.
  put_u32le(r.payload + 16, page_size);
  put_u32le(r.payload + 20, status_mask);
  r.checksum = rom_payload_checksum(r.payload, 24);
  return r;
}

// erase_size need not equal blocks times 1024: for 8 KiB at address 0 the flash writer passes
// 4096, allowing for the ROM's double count, but 8 blocks.
rom_request rom_flash_begin_request(uint32_t erase_size, uint32_t blocks, uint32_t address) {
  return begin(FLASH_DOWNLOAD_BEGIN, erase_size, blocks, FLASH_BLOCK_SIZE, address);
}

rom_request rom_flash_data_request(const uint8_t* data, uint32_t count, uint32_t sequence) {
  return block(FLASH_DOWNLOAD_DATA, FLASH_BLOCK_SIZE, data, count, sequence);
}

rom_request rom_flash_finish_request(uint32_t word, uint32_t checksum_field) {
  rom_request r;
  r.command = FLASH_DOWNLOAD_FINISH;
  r.length = 4;
  put_u32le(r.payload, word);
  r.checksum = checksum_field;
  return r;
}

rom_request rom_ram_begin_request(uint32_t size, uint32_t blocks, uint32_t address) {
  return begin(RAM_DOWNLOAD_BEGIN, size, blocks, RAM_BLOCK_SIZE, address);
}

rom_request rom_ram_data_request(const uint8_t* data, uint32_t count, uint32_t sequence) {
  // Capping first keeps count + 3 from wrapping and the area inside the payload; a count of 5
  // gives an 8-byte area.
  if (count > RAM_BLOCK_SIZE) count = RAM_BLOCK_SIZE;
  return block(RAM_DOWNLOAD_DATA, (count + 3) & ~3u, data, count, sequence);  // whole words, at most 6144
}

rom_request rom_ram_finish_request(uint32_t stay, uint32_t entry) {
  rom_request r;
  r.command = RAM_DOWNLOAD_FINISH;
  r.length = 8;
  put_u32le(r.payload, stay);
  put_u32le(r.payload + 4, entry);
  return r;
}

rom_request rom_read_reg_request(uint32_t address) {
  rom_request r;
  r.command = READ_REG;
  r.length = 4;
  put_u32le(r.payload, address);
  return r;
}
