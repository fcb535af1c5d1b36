/*
 * Builds each ROM request as a value of its own, with the payload laid out first and the checksum
 * field set from it, passed in by the caller or left at 0. Requests with four or more words start
 * from one shared helper, and the shorter ones write their words directly. No state survives
 * between calls, and sending is left to the caller.
 */
#include "bootloader/rom_requests.h"

#include <cstring>

namespace {

rom_request words(uint8_t command, uint16_t length, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  rom_request r;
  r.command = command;
  r.length = length;
  put_payload_words(r.payload, a, b, c, d);
  return r;
}

}  // namespace

rom_request rom_sync_request() {
  rom_request r;
  r.command = SYNC;
  r.length = SYNC_PAYLOAD_SIZE;
  std::memcpy(r.payload, espcomm_sync_payload(), SYNC_PAYLOAD_SIZE);
  r.checksum = espcomm_checksum(r.payload, SYNC_PAYLOAD_SIZE);
  return r;
}

rom_request rom_flash_params_request(uint32_t id, uint32_t total_size, uint32_t block_size, uint32_t sector_size,
                                     uint32_t page_size, uint32_t status_mask) {
  rom_request r = words(SET_FLASH_PARAMS, 24, id, total_size, block_size, sector_size);
  // The helper filled offsets 0 to 15, so these words complete the 24 bytes that length already
  // announces.
  put_u32le(r.payload + 16, page_size);
  put_u32le(r.payload + 20, status_mask);
  r.checksum = espcomm_checksum(r.payload, 24);
  return r;
}

rom_request rom_flash_begin_request(uint32_t erase_size, uint32_t blocks, uint32_t address) {
  rom_request r = words(FLASH_DOWNLOAD_BEGIN, 16, erase_size, blocks, FLASH_BLOCK_SIZE, address);
  r.checksum = espcomm_checksum(r.payload, 16);
  return r;
}

// Length and checksum do not depend on count: a short last block still goes out as 1024 data bytes
// behind the 16-byte header.
rom_request rom_flash_data_request(const uint8_t* data, uint32_t count, uint32_t sequence) {
  rom_request r = words(FLASH_DOWNLOAD_DATA, FLASH_PAYLOAD_SIZE, FLASH_BLOCK_SIZE, sequence, 0, 0);
  uint8_t* block = r.payload + PAYLOAD_HEADER_SIZE;
  std::memset(block, 0xFF, FLASH_BLOCK_SIZE);
  std::memcpy(block, data, count < FLASH_BLOCK_SIZE ? count : FLASH_BLOCK_SIZE);
  r.checksum = espcomm_checksum(block, FLASH_BLOCK_SIZE);
  return r;
}

rom_request rom_flash_finish_request(uint32_t word, uint32_t checksum_field) {
  rom_request r;
  r.command = FLASH_DOWNLOAD_FINISH;
  r.length = 4;
  put_u32le(r.payload, word);
  // Copied rather than computed, so the payload word has no influence on it.
  r.checksum = checksum_field;
  return r;
}

rom_request rom_ram_begin_request(uint32_t size, uint32_t blocks, uint32_t address) {
  rom_request r = words(RAM_DOWNLOAD_BEGIN, 16, size, blocks, RAM_BLOCK_SIZE, address);
  r.checksum = espcomm_checksum(r.payload, 16);
  return r;
}

rom_request rom_ram_data_request(const uint8_t* data, uint32_t count, uint32_t sequence) {
  if (count > RAM_BLOCK_SIZE) count = RAM_BLOCK_SIZE;
  const uint32_t rounded = (count + 3) & ~3u;  // at most 6144
  rom_request r = words(RAM_DOWNLOAD_DATA, static_cast<uint16_t>(PAYLOAD_HEADER_SIZE + rounded), rounded, sequence, 0, 0);
  uint8_t* block = r.payload + PAYLOAD_HEADER_SIZE;
  // The fill spans the whole block, but only the rounded part is counted and summed: 10 bytes give
  // rounded 12, two bytes of 0xFF and a length of 28.
  std::memset(block, 0xFF, RAM_BLOCK_SIZE);
  std::memcpy(block, data, count);
  r.checksum = espcomm_checksum(block, static_cast<uint16_t>(rounded));
  return r;
}

// The order is fixed: stay at offset 0, entry at offset 4; the checksum keeps its initial 0.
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
