#include "protocol.h"

#include <strings.h>

namespace romsim {
namespace {

struct command_entry {
  uint8_t code;
  const char* name;
};

constexpr command_entry kCommands[] = {
    {kFlashBegin, "FLASH_DOWNLOAD_BEGIN"},
    {kFlashData, "FLASH_DOWNLOAD_DATA"},
    {kFlashFinish, "FLASH_DOWNLOAD_FINISH"},
    {kRamBegin, "RAM_DOWNLOAD_BEGIN"},
    {kRamFinish, "RAM_DOWNLOAD_FINISH"},
    {kRamData, "RAM_DOWNLOAD_DATA"},
    {kSync, "SYNC"},
    {kReadReg, "READ_REG"},
    {kSetFlashParams, "SET_FLASH_PARAMS"},
};

}  // namespace

const char* command_name(uint8_t command) {
  for (const command_entry& entry : kCommands) {
    if (entry.code == command) return entry.name;
  }
  return nullptr;
}

int command_code(const char* name) {
  for (const command_entry& entry : kCommands) {
    if (strcasecmp(entry.name, name) == 0) return entry.code;
  }
  return -1;
}

uint32_t checksum(const uint8_t* data, size_t length) {
  uint8_t sum = 0xEF;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum ^ data[i]);
  return sum;
}

}  // namespace romsim
