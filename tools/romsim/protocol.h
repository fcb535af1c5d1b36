// The ROM bootloader's side of the wire protocol, as this simulator speaks it.
//
// A request frame, after SLIP decoding (all fields little-endian):
//   [00] [cmd] [len lo] [len hi] [checksum: 4 bytes] [payload: len bytes]
// A response frame:
//   [01] [cmd] [02] [00] [value: 4 bytes] [status] [reason]
// status is 0 for success and 1 for a refusal; reason then says why (the codes below).
// The ROM checks the checksum field (0xEF XOR the data bytes) only on the two data commands,
// FLASH_DOWNLOAD_DATA and RAM_DOWNLOAD_DATA; on every other command it may hold anything.
//
// Example: the SYNC request as it crosses the line; its checksum is 0xEF ^ 0x07 ^ 0x07 ^ 0x12 ^
// 0x20 = 0xDD, the 32 bytes of 0x55 cancelling out in pairs (quarvel sends it; 0 would do):
//   c0 | 00 08 24 00 | dd 00 00 00 | 07 07 12 20 55 55 ... 55 | c0
// and each of its eight answers:
//   c0 | 01 08 02 00 | 07 07 12 20 | 00 00 | c0
// The ESP32 family's ROMs end every answer with four status bytes instead of two (status,
// reason, two zero bytes), after the answer's data where it has any (SPI_FLASH_MD5's 32 hex
// digits, GET_SECURITY_INFO's words):
//   c0 | 01 08 04 00 | 07 07 12 20 | 00 00 00 00 | c0
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsim {

constexpr uint8_t DIRECTION_REQUEST = 0x00;
constexpr uint8_t DIRECTION_RESPONSE = 0x01;
constexpr size_t HEADER_SIZE = 8;
constexpr size_t MAX_PAYLOAD = 0xFFFF;

constexpr uint8_t FLASH_BEGIN = 0x02;
constexpr uint8_t FLASH_DATA = 0x03;
constexpr uint8_t FLASH_FINISH = 0x04;
constexpr uint8_t RAM_BEGIN = 0x05;
constexpr uint8_t RAM_FINISH = 0x06;
constexpr uint8_t RAM_DATA = 0x07;
constexpr uint8_t SYNC = 0x08;
constexpr uint8_t WRITE_REG = 0x09;
constexpr uint8_t READ_REG = 0x0A;
constexpr uint8_t SET_FLASH_PARAMS = 0x0B;
// The ESP32 family's ROMs only.
constexpr uint8_t SPI_ATTACH = 0x0D;
constexpr uint8_t CHANGE_BAUDRATE = 0x0F;
constexpr uint8_t FLASH_DEFL_BEGIN = 0x10;
constexpr uint8_t FLASH_DEFL_DATA = 0x11;
constexpr uint8_t FLASH_DEFL_END = 0x12;
constexpr uint8_t SPI_FLASH_MD5 = 0x13;
constexpr uint8_t GET_SECURITY_INFO = 0x14;

constexpr uint32_t SYNC_VALUE = 0x20120707;
constexpr unsigned SYNC_RESPONSES = 8;
constexpr size_t SYNC_PAYLOAD_SIZE = 36;

constexpr uint32_t SECTOR_SIZE = 4096;
constexpr uint32_t SECTORS_PER_BLOCK = 16;
constexpr size_t DATA_HEADER_SIZE = 16;  // data length, sequence, two reserved words

// The address of the ROM routine that erases the whole flash chip; a RAM_DOWNLOAD_FINISH that
// jumps there is answered, and then the chip erases everything.
constexpr uint32_t CHIP_ERASE_ENTRY = 0x40004984;

// Reason codes in the second byte of a refusal.
constexpr uint8_t REASON_INVALID = 0x05;   // wrong length, a command this ROM lacks, bad SYNC payload
constexpr uint8_t REASON_SEQUENCE = 0x06;  // out of order, or no download begun
constexpr uint8_t REASON_CHECKSUM = 0x07;  // checksum field does not match the data
constexpr uint8_t REASON_RANGE = 0x08;     // outside the flash chip
constexpr uint8_t REASON_INJECTED = 0x09;  // refused by a fault option
constexpr uint8_t REASON_DEFLATE = 0x0B;   // the ESP32 family: compressed data that does not inflate

// What the chip prints after a reset (at a speed of its own, which is why it usually arrives as
// noise); sent on --boot-text and in front of responses damaged by --text-before.
constexpr char BOOT_TEXT[] = "\r\n rst cause:2, boot mode:(1,7)\r\n\r\nwaiting for host\r\n";
// What the application prints when the flasher has started it through the ROM's boot path
// (--boot-text).
constexpr char APPLICATION_BOOT_TEXT[] = "\r\napplication started\r\n";

// Name of a command code, or nullptr for a code the ROM does not know.
const char* command_name(uint8_t command);
// The code of a name such as "SYNC" or "FLASH_DOWNLOAD_DATA" (any letter case); -1 if unknown.
int command_code(const char* name);

// 0xEF combined with every byte by exclusive or.
uint32_t checksum(const uint8_t* data, size_t length);

}  // namespace romsim
