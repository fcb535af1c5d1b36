/*
 * Translates command codes to names and back through one table, and computes the checksum of the
 * data commands.
 */
#include "protocol.h"

#include <strings.h>

namespace romsim {
namespace {

struct command_entry {
  uint8_t code;
  const char* name;
};

// Both lookups scan this table, so a command without a row here has neither a name nor a code.
constexpr command_entry COMMANDS[] = {
    {FLASH_BEGIN, "FLASH_DOWNLOAD_BEGIN"},
    {FLASH_DATA, "FLASH_DOWNLOAD_DATA"},
    {FLASH_FINISH, "FLASH_DOWNLOAD_FINISH"},
    {RAM_BEGIN, "RAM_DOWNLOAD_BEGIN"},
    {RAM_FINISH, "RAM_DOWNLOAD_FINISH"},
    {RAM_DATA, "RAM_DOWNLOAD_DATA"},
    {SYNC, "SYNC"},
    {WRITE_REG, "WRITE_REG"},
    {READ_REG, "READ_REG"},
    {SET_FLASH_PARAMS, "SET_FLASH_PARAMS"},
    {SPI_ATTACH, "SPI_ATTACH"},
    {CHANGE_BAUDRATE, "CHANGE_BAUDRATE"},
    {FLASH_DEFL_BEGIN, "FLASH_DEFL_BEGIN"},
    {FLASH_DEFL_DATA, "FLASH_DEFL_DATA"},
    {FLASH_DEFL_END, "FLASH_DEFL_END"},
    {SPI_FLASH_MD5, "SPI_FLASH_MD5"},
    {GET_SECURITY_INFO, "GET_SECURITY_INFO"},
};

}  // namespace

const char* command_name(uint8_t command) {
  for (const command_entry& entry : COMMANDS) {
    if (entry.code == command) return entry.name;
  }
  return nullptr;
}

int command_code(const char* name) {
  for (const command_entry& entry : COMMANDS) {
    if (strcasecmp(entry.name, name) == 0) return entry.code;
  }
  // Outside the range of a uint8_t code, hence the int return type.
  return -1;
}

uint32_t checksum(const uint8_t* data, size_t length) {
  // Kept to 8 bits, so the upper 24 bits of the result are zero; no data gives 0xEF, and the bytes
  // 01 02 give 0xEC.
  uint8_t sum = 0xEF;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum ^ data[i]);
  return sum;
}

}  // namespace romsim
