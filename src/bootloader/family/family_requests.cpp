/*
 * Turns command arguments into request payloads for the ROM and picks its answers apart, keeping
 * no state of its own. Each builder passes its words to one helper, which lays them out
 * little-endian and sets the length; family_exchange sends the result and hands received frames to
 * the answer parser. An MD5 answer then needs a second step that turns its hex text into bytes.
 */
#include "bootloader/family/family_requests.h"

#include <cstring>
#include <initializer_list>

#include "common/le_bytes.h"

namespace {

rom_request with_words(uint8_t command, std::initializer_list<uint32_t> words) {
  rom_request r;
  r.command = command;
  uint32_t at = 0;
  for (uint32_t w : words) {
    put_u32le(r.payload + at, w);
    at += 4;
  }
  // The byte offset after the last word is the payload length: four words give 16, an empty list
  // 0.
  r.length = static_cast<uint16_t>(at);
  return r;
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

rom_request family_attach_request() { return with_words(FAMILY_SPI_ATTACH, {0, 0}); }

rom_request family_flash_params_request(uint32_t total_size) {
  return with_words(FAMILY_SPI_SET_PARAMS, {0, total_size, 0x10000, FAMILY_SECTOR_SIZE, 0x100, 0xFFFF});
}

rom_request family_begin_request(uint8_t command, uint32_t erase_size, uint32_t packets, uint32_t packet_size,
                                 uint32_t offset, bool fifth_word) {
  return fifth_word ? with_words(command, {erase_size, packets, packet_size, offset, 0})
                    : with_words(command, {erase_size, packets, packet_size, offset});
}

rom_request family_defl_data_request(const uint8_t* data, uint32_t count, uint32_t sequence) {
  // The cut comes first so that the length word, the copy and the checksum all use the same count.
  if (count > FAMILY_DEFL_BLOCK_SIZE) count = FAMILY_DEFL_BLOCK_SIZE;
  rom_request r = with_words(FAMILY_FLASH_DEFL_DATA, {count, sequence, 0, 0});
  std::memcpy(r.payload + PAYLOAD_HEADER_SIZE, data, count);
  // with_words counted only the four words, so the length is set again to take in the data.
  r.length = static_cast<uint16_t>(PAYLOAD_HEADER_SIZE + count);
  r.checksum = rom_payload_checksum(data, static_cast<uint16_t>(count));
  return r;
}

rom_request family_defl_end_request(uint32_t word) { return with_words(FAMILY_FLASH_DEFL_END, {word}); }

rom_request family_md5_request(uint32_t address, uint32_t size) {
  return with_words(FAMILY_SPI_FLASH_MD5, {address, size, 0, 0});
}

rom_request family_change_baudrate_request(uint32_t rate) { return with_words(FAMILY_CHANGE_BAUDRATE, {rate, 0}); }

rom_request family_security_info_request() { return with_words(FAMILY_GET_SECURITY_INFO, {}); }

// The all-ones mask replaces the whole register, so disable_watchdogs reads swd_config first and
// ORs its bit in.
rom_request family_write_reg_request(uint32_t address, uint32_t value) {
  return with_words(FAMILY_WRITE_REG, {address, value, 0xFFFFFFFF, 0});
}

bool family_parse_answer(const uint8_t* frame, uint32_t size, family_answer& answer) {
  // Checking the size first keeps the header reads inside the frame and size - 8 from wrapping.
  if (size < 8 + FAMILY_STATUS_BYTES || frame[0] != 0x01) return false;
  const uint32_t body = get_u16le(frame + 2);
  if (body != size - 8 || body < FAMILY_STATUS_BYTES) return false;
  answer.command = frame[1];
  answer.value = get_u32le(frame + 4);
  // Points into the caller's frame, so it must be used before that buffer is refilled.
  answer.data = frame + 8;
  answer.data_size = body - FAMILY_STATUS_BYTES;
  // With a 24-byte frame, body is 16 and data_size 12, so status is at 20 and error at 21.
  answer.status = frame[8 + answer.data_size];
  answer.error = frame[9 + answer.data_size];
  return true;
}

bool family_parse_md5(const family_answer& answer, uint8_t digest[16]) {
  if (answer.data_size != 32) return false;
  for (int i = 0; i < 16; ++i) {
    const int high = hex_digit(answer.data[2 * i]);
    const int low = hex_digit(answer.data[2 * i + 1]);
    // Digest may already be partly written here; it holds a result only on true.
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}
