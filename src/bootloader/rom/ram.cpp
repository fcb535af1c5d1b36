// Whole-chip erase (-ce) and downloads into the chip's RAM (the flasher's loader), both through
// the ROM's RAM download commands.
//
// The chip erase loads nothing: it opens a flash write (so that the ROM has the flash ready),
// opens an empty RAM download, and finishes it with a jump to the ROM's own routine at
// 0x40004984, which erases the whole chip. The ROM answers the finish before it jumps; the
// erase then runs without a word on the line, so nothing waits for the answer here: the next
// connection of the run waits for the erase to end (rom_chip_erasing).
#include <cstdio>
#include <cstring>

#include "bootloader/rom/exchange.h"
#include "bootloader/rom/ram_download.h"
#include "bootloader/rom/rom.h"
#include "bootloader/rom/rom_requests.h"
#include "common/le_bytes.h"
#include "log/log.h"

namespace {

constexpr uint32_t RAM_BEGIN_BLOCKS = 512;  // announced whatever the number of blocks sent
constexpr uint32_t IRAM_ADDRESS = 0x40100000;
constexpr uint32_t ROM_CHIP_ERASE = 0x40004984;

// RAM_DOWNLOAD_FINISH: stay in the bootloader (stay 1), or jump to entry (stay 0).
void send_ram_finish(uint32_t stay, uint32_t entry) {
  rom_send_request(rom_ram_finish_request(stay, entry), 0);
}

}  // namespace

bool rom_ram_begin(uint32_t size, uint32_t address) {
  return rom_send_request(rom_ram_begin_request(size, RAM_BEGIN_BLOCKS, address), 0);
}

bool rom_ram_blocks(const uint8_t* data, uint32_t size) {
  const data_transfer_scope transfer;
  uint32_t sequence = 0;
  for (uint32_t remaining = size; remaining != 0;) {
    const uint32_t count = remaining < RAM_BLOCK_SIZE ? remaining : RAM_BLOCK_SIZE;
    if (!rom_send_request(rom_ram_data_request(data, count, sequence), 0)) return false;
    ++sequence;
    data += count;
    remaining -= count;
  }
  return true;
}

bool rom_erase_chip() {
  log_line(LEVEL_DEBUG, "espcomm_erase_flash");
  if (!rom_send_request(rom_flash_begin_request(0, 512, 0), 1000)) {
    log_line(LEVEL_ERROR, "espcomm_erase_flash: FLASH_DOWNLOAD_BEGIN failed");
    return false;
  }
  if (!rom_ram_begin(0, IRAM_ADDRESS)) {
    log_line(LEVEL_ERROR, "espcomm_erase_flash: RAM_DOWNLOAD_BEGIN failed");
    return false;
  }
  log_print(LEVEL_ALWAYS, "Erasing the whole flash: the chip erases for up to %u s and answers nothing meanwhile\n",
            static_cast<unsigned>(ROM_CHIP_ERASE_MAX_MS / 1000));
  // Not awaited: the ROM answers before it jumps, and an answer that comes too late for the
  // exchange is only logged by it.
  send_ram_finish(0, ROM_CHIP_ERASE);
  // The chip now runs the erase instead of the bootloader: a later flash operation must reset
  // it into the bootloader and synchronise again once the erase is over, not talk to a chip
  // that no longer listens.
  rom_chip_erasing();
  return true;
}
