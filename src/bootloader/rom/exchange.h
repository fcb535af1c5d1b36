// The frame exchange that every protocol of the bootloader module speaks: the command codes, the
// packet checksum, the one request/response exchange, and the flags that the
// connection, flash and RAM code fill in before they call it. Outside src/bootloader only the
// module's own tests and the response fuzz target include this header.
#pragma once

#include <cstdint>

#include "common/le_bytes.h"

// Request command codes of the ROM bootloader.
constexpr uint8_t FLASH_DOWNLOAD_BEGIN = 0x02;
constexpr uint8_t FLASH_DOWNLOAD_DATA = 0x03;
constexpr uint8_t FLASH_DOWNLOAD_FINISH = 0x04;
constexpr uint8_t RAM_DOWNLOAD_BEGIN = 0x05;
constexpr uint8_t RAM_DOWNLOAD_FINISH = 0x06;
constexpr uint8_t RAM_DOWNLOAD_DATA = 0x07;
constexpr uint8_t SYNC = 0x08;
constexpr uint8_t SET_FLASH_PARAMS = 0x0B;
// Not a bootloader command: sends nothing and only reads the next response, whatever command
// it answers.
constexpr uint8_t RESPONSE_ONLY = 0xFF;

// Payloads: a 16-byte header of four little-endian words, then the data area.
constexpr uint32_t PAYLOAD_HEADER_SIZE = 16;
constexpr uint32_t FLASH_BLOCK_SIZE = 1024;
constexpr uint32_t FLASH_PAYLOAD_SIZE = PAYLOAD_HEADER_SIZE + FLASH_BLOCK_SIZE;  // 1040
constexpr uint32_t RAM_BLOCK_SIZE = 6144;
constexpr uint32_t RAM_PAYLOAD_SIZE = PAYLOAD_HEADER_SIZE + RAM_BLOCK_SIZE;  // 6160
constexpr uint16_t SYNC_PAYLOAD_SIZE = 36;
// What a synchronised bootloader answers to SYNC: the first word of the sync payload.
constexpr uint32_t SYNC_VALUE = 0x20120707;
// The status bytes that end an answer's body: the ESP8266's ROM sends two (status, error), the
// ESP32 family's ROMs four (status, error and two reserved).
constexpr uint32_t FAMILY_STATUS_BYTES = 4;

// The four little-endian words of a payload header.
inline void put_payload_words(uint8_t* p, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  put_u32le(p, a);
  put_u32le(p + 4, b);
  put_u32le(p + 8, c);
  put_u32le(p + 12, d);
}

// 0xEF combined with each of the first length bytes by exclusive or (0 to 255).
uint32_t rom_payload_checksum(const uint8_t* data, uint16_t length);

// Sends one request (unless command is RESPONSE_ONLY) and reads one response. The checksum
// field of the request header is whatever rom_set_checksum stored last. timeout_ms raises
// the read time limit for the response's opening marker only; 0 keeps the current limit.
// Returns the response's value field, or 0 when the exchange failed. The one result here that
// is not a bool: READ_REG's callers need the word, and a response whose value is 0 has always
// been a failure on this path (chip_info.cpp reads its words as frames of its own for that).
uint32_t rom_send_command(uint8_t command, const uint8_t* payload, uint16_t length, uint32_t timeout_ms);

// The checksum field of the request header; it keeps its value until the next call.
void rom_set_checksum(uint32_t checksum);
// The checksum field that the latest request carried.
uint32_t rom_checksum_field();

struct rom_request;
// rom_send_command for a request built by rom_requests.h, with its own checksum field: whether
// it succeeded, the response's value in *value when value is given. A value of 0 fails it, as
// rom_send_command's result does.
bool rom_send_request(const rom_request& request, uint32_t timeout_ms, uint32_t* value = nullptr);

const uint8_t* rom_sync_payload();    // SYNC_PAYLOAD_SIZE constant bytes

// While set, the per-packet debug messages of a run of data blocks drop to trace level.
void rom_set_in_data_transfer(bool on);

// Sets the flag above for as long as it lives, so that no early return leaves it set.
class data_transfer_scope {
 public:
  data_transfer_scope() { rom_set_in_data_transfer(true); }
  ~data_transfer_scope() { rom_set_in_data_transfer(false); }
  data_transfer_scope(const data_transfer_scope&) = delete;
  data_transfer_scope& operator=(const data_transfer_scope&) = delete;
};
// While set, a missing response or closing marker is traced instead of warned about.
void rom_set_in_sync(bool on);

// The body length of the latest response received (its status bytes, for a SYNC answer).
uint16_t rom_last_body_length();

// True when the latest exchange failed because the ROM refused the request, with the status
// and error bytes of its verdict; false when it was accepted or got no valid answer.
bool rom_last_refusal(uint8_t* status, uint8_t* error);
