// Whole-chip erase (-ce) and downloads into the chip's RAM, both through the ROM's RAM
// download commands.
//
// The chip erase loads nothing: it opens a flash write (so that the ROM has the flash ready),
// opens an empty RAM download, and finishes it with a jump to the ROM's own routine at
// 0x40004984, which erases the whole chip. That routine never answers.
#include <cstdio>
#include <cstring>

#include "bootloader/espcomm.h"
#include "bootloader/exchange.h"
#include "bootloader/link.h"
#include "bootloader/ram_download.h"
#include "bootloader/rom_requests.h"
#include "common/bytes.h"
#include "log/log.h"

namespace {

constexpr uint32_t RAM_BEGIN_BLOCKS = 512;  // announced whatever the number of blocks sent
constexpr uint32_t IRAM_ADDRESS = 0x40100000;
constexpr uint32_t ROM_CHIP_ERASE = 0x40004984;

// RAM_DOWNLOAD_FINISH: stay in the bootloader (stay 1), or jump to entry (stay 0).
void send_ram_finish(uint32_t stay, uint32_t entry) {
  espcomm_send_request(rom_ram_finish_request(stay, entry), 0);
}

}  // namespace

uint32_t espcomm_ram_begin(uint32_t size, uint32_t address) {
  return espcomm_send_request(rom_ram_begin_request(size, RAM_BEGIN_BLOCKS, address), 0);
}

bool espcomm_ram_blocks(const uint8_t* data, uint32_t size, bool dots) {
  const data_transfer_scope transfer;
  uint32_t sequence = 0;
  for (uint32_t remaining = size; remaining != 0;) {
    const uint32_t count = remaining < RAM_BLOCK_SIZE ? remaining : RAM_BLOCK_SIZE;
    if (!espcomm_send_request(rom_ram_data_request(data, count, sequence), 0)) return false;
    ++sequence;
    if (dots) {
      log_print(LEVEL_ERROR, ".");
      std::fflush(stdout);
    }
    data += count;
    remaining -= count;
  }
  return true;
}

int espcomm_erase_flash() {
  log_line(LEVEL_DEBUG, "espcomm_erase_flash");
  if (!espcomm_open()) {
    log_line(LEVEL_ERROR, "espcomm_open failed");
    return 0;
  }
  if (!espcomm_send_request(rom_flash_begin_request(0, 512, 0), 1000)) {
    log_line(LEVEL_ERROR, "espcomm_erase_flash: FLASH_DOWNLOAD_BEGIN failed");
    return 0;
  }
  if (!espcomm_ram_begin(0, IRAM_ADDRESS)) {
    log_line(LEVEL_ERROR, "espcomm_erase_flash: RAM_DOWNLOAD_BEGIN failed");
    return 0;
  }
  // The erase routine gives no answer; the missing response is only logged by the exchange.
  send_ram_finish(0, ROM_CHIP_ERASE);
  // The chip now runs the erase instead of the bootloader: a later flash operation must reset
  // it into the bootloader and synchronise again, not talk to a chip that no longer listens.
  espcomm_chip_left_bootloader();
  return 1;
}

int espcomm_upload_mem_to_RAM(const uint8_t* data, uint32_t size, uint32_t address, uint32_t entry) {
  log_line(LEVEL_DEBUG, "espcomm_upload_mem_to_RAM");
  if (!espcomm_open()) {
    log_line(LEVEL_ERROR, "espcomm_open failed");
    return 0;
  }
  log_print(LEVEL_ERROR, "Uploading %i bytes to RAM at 0x%08X\n", static_cast<int>(size), address);
  if (!espcomm_ram_begin(size, address)) {
    log_line(LEVEL_WARNING, "espcomm_send_command(RAM_DOWNLOAD_BEGIN) failed");
    espcomm_close();
    return 0;
  }
  log_line(LEVEL_DEBUG, "writing to RAM");
  if (!espcomm_ram_blocks(data, size, true)) {
    log_line(LEVEL_WARNING, "espcomm_send_command(RAM_DOWNLOAD_DATA) failed");
    espcomm_close();
    return 0;
  }
  log_print(LEVEL_ERROR, "\n");
  send_ram_finish(entry == 0 ? 1 : 0, entry);
  return 1;
}
