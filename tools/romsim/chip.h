// The ROM bootloader's behaviour: one decoded frame in, what to send back out.
//
// The chip is either in its bootloader, where it handles every request, or running something
// else (the application after FLASH_DOWNLOAD_FINISH, code in RAM after a RAM_DOWNLOAD_FINISH
// that jumps, the ROM's chip-erase routine), where it ignores everything but a SYNC. WRITE_REG
// and READ_REG reach the register model of registers.h. A pty has
// no modem lines, so the host's reset cannot be seen; a SYNC stands for "reset into the
// bootloader" and brings the chip back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "faults.h"
#include "response.h"

namespace romsim {

struct rom_variant;

struct chip_config {
  const rom_variant* variant = nullptr;  // nullptr: the ESP8266
  // An ESP32-family chip's eFuses: its MAC and revision v<major>.<minor>.
  uint8_t mac[6] = {};
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t ok_value = 1;
  uint32_t refusal_value = 0;
  // What READ_REG reads at 0x40001000 (0xFFF0C101 on an ESP8266) and as eFuse words 0 to 3 at
  // 0x3FF00050..5C (registers.h has the other registers).
  uint32_t chip_word = 0xFFF0C101;
  uint32_t efuse[4] = {0xEF000000, 0x0000ABCD, 0, 0};
  uint32_t flash_id = 0;  // the flash's JEDEC ID; 0: from the flash's size
};

// Also sets up the registers; the flash (flash.h) must be set up first, for its JEDEC ID.
void chip_init(const chip_config& config);

struct chip_action {
  unsigned responses = 0;  // how many times to send the answer (eight for a SYNC)
  response answer;
  response_faults faults;
  double work_seconds = 0;       // the chip is busy this long before it answers
  double busy_after = 0;         // and this long after it has answered (a jump to the erase)
  bool left_bootloader = false;  // the chip has just started the application
  bool pull_cable = false;       // close the line now, sending nothing
  bool jumped = false;           // a RAM download ended with a jump to entry, once answered
  uint32_t entry = 0;
  uint32_t new_rate = 0;         // CHANGE_BAUDRATE: the chip listens at this rate once answered
};

// The rate the chip listens at from now on (once the answer to CHANGE_BAUDRATE has left).
void chip_set_rate(uint32_t rate);

// Handles one frame that arrived complete at time arrival; logs it.
chip_action chip_handle_frame(const uint8_t* frame, size_t length, double arrival);

// The chip came back into its bootloader by itself (code in RAM jumped to the reset vector):
// it handles every request again, with nothing begun.
void chip_reenter_bootloader();

}  // namespace romsim
