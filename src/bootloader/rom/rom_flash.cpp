// Writing flash through the ROM bootloader (-cf), erasing a region (-cz) and leaving the
// bootloader for the application at the end of a run that wrote.
//
// The ROM erases when it handles FLASH_DOWNLOAD_BEGIN, before it answers. Asked for e sectors
// from sector f, it erases e + min(e, 16 - f mod 16): it counts the sectors up to the end of
// the first 64 KiB block twice. The sector rule below asks for less, so that what the ROM
// actually erases is the region written and no sector of a neighbouring image is lost.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bootloader/erase_notes.h"
#include "bootloader/module_state.h"
#include "bootloader/progress.h"
#include "bootloader/protocol_ops.h"
#include "bootloader/rom/chip_info.h"
#include "bootloader/rom/exchange.h"
#include "bootloader/rom/rom.h"
#include "bootloader/rom/rom_requests.h"
#include "common/buffer.h"
#include "common/le_bytes.h"
#include "common/numbers.h"
#include "log/log.h"
#include "serial/serialport.h"

namespace {

constexpr uint32_t SECTOR_SIZE = 4096;
constexpr uint32_t SECTORS_PER_BLOCK = 16;
constexpr uint64_t FLASH_LIMIT = 0x1000000;  // the largest chip the ROM addresses, 16 MiB

struct flash_state {
  bool uploaded = false;  // a write succeeded in this run; the application is started at its end
};

flash_state state;

// Bytes to ask the ROM to erase so that it erases the sectors of size bytes from address: every
// sector from the address's own through the one that holds the last byte. Counting the sectors
// from the size alone would miss the last one when the address is not on a sector and the data
// crosses one more boundary than its size suggests (8 KiB at 0x10100 ends at 0x120FF), and
// programming only clears bits, so that sector would not hold the file.
uint32_t erase_size_for(uint32_t size, uint32_t address) {
  const uint32_t first = address / SECTOR_SIZE;
  log_line(LEVEL_DEBUG, "first_sector_index: %d", static_cast<int>(first));
  const uint64_t end = uint64_t{address} + size;  // at most 16 MiB here
  const uint32_t total = size == 0 ? 0 : static_cast<uint32_t>((end + SECTOR_SIZE - 1) / SECTOR_SIZE - first);
  log_line(LEVEL_DEBUG, "total_sector_count: %d", static_cast<int>(total));
  uint32_t head = SECTORS_PER_BLOCK - first % SECTORS_PER_BLOCK;
  if (total < head) head = total;
  log_line(LEVEL_DEBUG, "head_sector_count: %d", static_cast<int>(head));
  const uint32_t adjusted = total <= 2 * head ? (total + 1) / 2 : total - head;
  log_line(LEVEL_DEBUG, "adjusted_sector_count: %d", static_cast<int>(adjusted));
  const uint32_t erase_size = adjusted * SECTOR_SIZE;
  log_line(LEVEL_DEBUG, "erase_size: %06x", erase_size);
  return erase_size;
}

// The refusal code the ROM gives a request that reaches outside the flash it knows.
constexpr uint8_t ERROR_OUTSIDE_FLASH = 0x08;
// What a refusal of that kind most likely means, and what avoids it.
constexpr char PAST_THE_END[] =
    "the flash may end before this address; -cs knows the chip's size and refuses such writes before they start";

// The end of what the ROM erases for an erase request of erase_size bytes from address: it
// counts the sectors up to the end of the first 64 KiB block twice (at most 16 MiB).
uint64_t rom_erased_end(uint32_t address, uint32_t erase_size) {
  const uint32_t asked = erase_size / SECTOR_SIZE;
  const uint32_t first = address / SECTOR_SIZE;
  const uint32_t head = SECTORS_PER_BLOCK - first % SECTORS_PER_BLOCK;
  return std::min<uint64_t>((uint64_t{first} + asked + std::min(asked, head)) * SECTOR_SIZE, FLASH_LIMIT);
}

bool flash_begin(uint32_t size, uint32_t address, uint32_t& erase_size);

// The begin failed: when the ROM refused it as outside its flash, the error says so.
void explain_refused_begin(uint32_t address) {
  uint8_t status = 0;
  uint8_t error = 0;
  if (!rom_last_refusal(&status, &error) || error != ERROR_OUTSIDE_FLASH) return;
  log_line(LEVEL_ERROR, "the erase at 0x%08X was refused (status 0x%02X, error 0x%02X): %s", address, status, error,
           PAST_THE_END);
}

// Warns, before the erase, about flash that the erase takes besides the bytes asked for: the
// start of a 4 KiB sector before an address that is not on a sector boundary, and what the
// ROM's quirk adds past the last sector of the region. No ROM command erases less, so the
// operation goes ahead; the user learns which neighbouring data is gone.
void warn_extra_erase(uint32_t size, uint32_t address, uint32_t erase_size) {
  if (erase_size / SECTOR_SIZE == 0) return;
  const uint64_t erased_end = rom_erased_end(address, erase_size);
  const uint64_t region_end = (uint64_t{address} + size + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
  warn_erased_before(address);
  if (erased_end > region_end) {
    log_line(LEVEL_WARNING, "0x%08X-0x%08X is erased too: the bootloader rounds its erase up",
             static_cast<uint32_t>(region_end), static_cast<uint32_t>(erased_end - 1));
  }
}

// The sent block is refused: FLASH_DOWNLOAD_FINISH goes out with the payload and checksum field
// as they are (the failed block's data length and checksum), then the connection is closed. The
// error names the block, where it was to go and the ROM's verdict, so that it shows at -q too.
bool abandon_upload(const char* name, uint32_t sequence, uint32_t address) {
  uint8_t status = 0;
  uint8_t error = 0;
  const bool refused = rom_last_refusal(&status, &error);
  log_line(LEVEL_WARNING, "espcomm_send_command(FLASH_DOWNLOAD_DATA) failed");
  rom_send_request(rom_flash_finish_request(FLASH_BLOCK_SIZE, rom_checksum_field()), 0);
  rom_close();
  const uint32_t at = address + sequence * FLASH_BLOCK_SIZE;
  if (serialport_closed()) {
    log_line(LEVEL_ERROR, "block #%u of %s (flash at 0x%08X) got no answer: the port closed", sequence, name, at);
  } else if (refused && error == ERROR_OUTSIDE_FLASH) {
    log_line(LEVEL_ERROR, "block #%u of %s at 0x%08X was refused (status 0x%02X, error 0x%02X): %s", sequence, name, at,
             status, error, PAST_THE_END);
  } else if (refused) {
    log_line(LEVEL_ERROR, "block #%u of %s (flash at 0x%08X) refused by the bootloader: status 0x%02X, error 0x%02X",
             sequence, name, at, status, error);
  } else {
    log_line(LEVEL_ERROR, "block #%u of %s (flash at 0x%08X) got no valid answer from the bootloader", sequence, name,
             at);
  }
  return false;
}

}  // namespace

bool rom_set_flash_params(uint32_t id, uint32_t total_size, uint32_t block_size, uint32_t sector_size,
                          uint32_t page_size, uint32_t status_mask) {
  log_line(LEVEL_DEBUG, "espcomm_set_flash_params: %x %x %x %x %x %x", id, total_size, block_size, sector_size,
           page_size, status_mask);
  return rom_send_request(
      rom_flash_params_request(id, total_size, block_size, sector_size, page_size, status_mask), 0);
}

bool rom_flash_begin(uint32_t size, uint32_t address) {
  uint32_t erase_size = 0;
  return flash_begin(size, address, erase_size);
}

namespace {

// FLASH_DOWNLOAD_BEGIN, with the erase size asked of the ROM.
bool flash_begin(uint32_t size, uint32_t address, uint32_t& erase_size) {
  log_line(LEVEL_DEBUG, "size: %06x address: %06x", size, address);
  const uint64_t end = static_cast<uint64_t>(size) + address;
  if (end > FLASH_LIMIT) {
    log_line(LEVEL_WARNING, "Invalid size/address, too large: %x %x", size, address);
    return false;
  }
  // Beyond 4 MiB the ROM must be told of a larger chip first.
  const uint32_t chip_size = end > 0x800000 ? 0x1000000 : (end > 0x400000 ? 0x800000 : 0);
  if (chip_size != 0) {
    log_line(LEVEL_INFO, "Assuming flash chip size=%dMB", static_cast<int>(chip_size >> 20));
    if (!rom_set_flash_params(0, chip_size, 0x10000, 0x4000, 0x100, 0xFFFF)) {
      log_line(LEVEL_WARNING, "espcomm_send_command(SET_FLASH_PARAMS) failed");
      return false;
    }
  }
  erase_size = erase_size_for(size, address);
  warn_extra_erase(size, address, erase_size);
  const rom_request begin = rom_flash_begin_request(erase_size, (size + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE, address);
  // The answer comes after the erase: 7 ms per KiB, with room to spare.
  uint32_t timeout_ms = 7 * (erase_size / 1024) + 5000;
  if (timeout_ms < 15000) timeout_ms = 15000;
  // A chip reset while its whole flash still erases answers the SYNC at once, and its erase
  // waits for the flash.
  timeout_ms += rom_chip_erase_left_ms();
  return rom_send_request(begin, timeout_ms);
}

}  // namespace

bool rom_write(const uint8_t* data, uint32_t size, const char* name) {
  log_line(LEVEL_DEBUG, "espcomm_upload_mem");
  const uint32_t address = rom_flash_address();
  log_print(LEVEL_ALWAYS, "Uploading %i bytes from %s to flash at 0x%08X\n", static_cast<int>(size), name, address);
  log_line(LEVEL_DEBUG, "erasing flash");
  if (!rom_flash_begin(size, address)) {
    log_line(LEVEL_WARNING, "espcomm_send_command(FLASH_DOWNLOAD_BEGIN) failed");
    explain_refused_begin(address);
    rom_close();
    return false;
  }
  log_line(LEVEL_DEBUG, "writing flash");
  const data_transfer_scope transfer;
  // A dot per block.
  progress_dots dots{(size + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE, 0};
  static_assert(FLASH_BLOCK_SIZE == 1024);
  uint32_t sequence = 0;
  for (uint32_t remaining = size; remaining != 0;) {
    const uint32_t count = remaining < FLASH_BLOCK_SIZE ? remaining : FLASH_BLOCK_SIZE;
    if (!rom_send_request(rom_flash_data_request(data, count, sequence), 0)) {
      return abandon_upload(name, sequence, address);
    }
    ++sequence;
    data += count;
    remaining -= count;
    dots.advance(size - remaining, size);
  }
  dots.finish();
  state.uploaded = true;
  return true;
}

bool rom_erase_region(uint32_t size) {
  log_line(LEVEL_DEBUG, "setting erase size to 0x%08X", size);
  const uint32_t address = rom_flash_address();
  log_print(LEVEL_ALWAYS, "Erasing 0x%X bytes starting at 0x%08X\n", size, address);
  log_line(LEVEL_DEBUG, "erasing flash");
  uint32_t erase_size = 0;
  if (flash_begin(size, address, erase_size)) {
    // The ROM answers an erase that runs past the end of its flash as one that did not: what it
    // erased is known only as far as the flash reaches.
    if (erase_size != 0) {
      log_print(LEVEL_NORMAL,
                "Erased 0x%08X-0x%08X as far as the flash reaches: the ROM does not report an erase past its end "
                "(-cs knows the chip's size)\n",
                address / SECTOR_SIZE * SECTOR_SIZE, static_cast<uint32_t>(rom_erased_end(address, erase_size) - 1));
    }
    return true;
  }
  log_line(LEVEL_WARNING, "espcomm_send_command(FLASH_DOWNLOAD_BEGIN) failed");
  explain_refused_begin(address);
  rom_close();
  return false;
}

void rom_start_app(bool reboot) {
  rom_open();
  log_line(LEVEL_INFO, reboot ? "starting app with reboot" : "starting app without reboot");
  // The ROM ignores the checksum field of this request; it carries the previous request's.
  rom_send_request(rom_flash_finish_request(reboot ? 0 : 1, rom_checksum_field()), 0);
  state.uploaded = false;
  rom_close();
}

bool rom_flash_written() { return state.uploaded; }

namespace {

// The ROM's connection is the synchronised line itself.
bool open_connection() {
  if (rom_open()) return true;
  log_line(LEVEL_ERROR, "espcomm_open failed");
  return false;
}

// -ci: the words read through the ROM, then printed.
bool chip_info() { return chip_info_read() && chip_info_print(); }


// A run that wrote starts the application at its end, without a reboot.
void end_run() {
  if (rom_flash_written()) rom_start_app(false);
}

}  // namespace

// The ROM has no read-back: -cg and -cv go through the flasher.
const protocol_ops ROM_PROTOCOL = {
    .name = "ROM",
    .open = open_connection,
    .write = rom_write,
    .write_failed = "espcomm_upload_mem failed",
    .erase_region = rom_erase_region,
    .erase_chip = rom_erase_chip,
    .chip_info = chip_info,
    .read_to_file = nullptr,
    .verify = nullptr,
    .reads_through = &FLASHER_PROTOCOL,
    .reset = rom_reset,
    .end_run = end_run,
};

void rom_flash_reset_state() { state = flash_state{}; }
