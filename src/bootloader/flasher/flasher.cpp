// The flasher's table of operations: its open loads the flasher on the ROM's connection, each
// command goes through the running flasher, and on failure the connection is closed, so that
// the next command starts afresh.
#include "bootloader/flasher/flasher.h"

#include <cstdio>

#include "bootloader/erase_notes.h"
#include "bootloader/family/family.h"
#include "bootloader/flasher/flasher_exchange.h"
#include "bootloader/flasher/flasher_ops.h"
#include "bootloader/flasher/flasher_timing.h"
#include "bootloader/module_state.h"
#include "bootloader/protocol_ops.h"
#include "bootloader/rom/chip_info.h"
#include "bootloader/rom/rom.h"
#include "flasher/protocol.h"
#include "log/log.h"

namespace {

bool close_after_failure() {
  flasher_stopped();
  rom_close();
  return false;
}

// The flasher runs on the ROM's synchronised connection: loaded into an ESP8266 once, while the
// ROM still answers (its words for -ci are read then and kept), and on every later command only
// moved to the rate -cs asked for last.
bool open_connection() {
  if (!rom_open()) {
    log_line(LEVEL_ERROR, "espcomm_open failed");
    return false;
  }
  if (flasher_running()) return flasher_switch_rate(flasher_wanted_rate());
  // A chip of the ESP32 family needs no RAM program: the session hands the run to its ROM's
  // table, which moves the rate itself.
  if (family_connected()) return true;
  if (!chip_info_read()) {
    log_line(LEVEL_ERROR, "flasher: the chip's words could not be read: the flasher is not loaded");
    return close_after_failure();
  }
  // The flasher's own message says what failed; the connection itself was open.
  if (!chip_info_is_esp8266() || !flasher_start(rom_baudrate(), flasher_wanted_rate())) return close_after_failure();
  return true;
}

bool write(const uint8_t* data, uint32_t size, const char* name) {
  if (flasher_write(data, size, name, rom_flash_address())) return true;
  return close_after_failure();
}

// The summary after an erase: what was erased, really (whole sectors), how long it took, and how
// many of its sectors were already blank.
void erased_summary(uint32_t address, uint32_t size, uint64_t took_ms, uint32_t blank) {
  const uint32_t first = address / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  const uint64_t end = (uint64_t{address} + size + FLASHER_SECTOR_SIZE - 1) / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  char took[96];
  flasher_describe_time(took, sizeof took, took_ms, 0);
  const uint32_t sectors = static_cast<uint32_t>((end - first) / FLASHER_SECTOR_SIZE);
  log_print(LEVEL_NORMAL, "Erased 0x%08X-0x%08X %s, %u of %u %s already blank\n", first,
            static_cast<uint32_t>(end - 1), took, static_cast<unsigned>(blank), static_cast<unsigned>(sectors),
            sectors == 1 ? "sector" : "sectors");
}

bool erase_region(uint32_t size) {
  const uint32_t address = rom_flash_address();
  if (!flasher_inside_chip("the erase", address, size)) return false;
  log_print(LEVEL_ALWAYS, "Erasing 0x%X bytes starting at 0x%08X\n", size, address);
  if (size == 0) return true;
  warn_erased_before(address);
  std::fflush(stdout);
  uint64_t took_ms = 0;
  uint32_t blank = 0;
  if (!flasher_erase_sectors(address, size, &took_ms, &blank)) return close_after_failure();
  erased_summary(address, size, took_ms, blank);
  return true;
}

bool erase_chip() {
  const uint32_t flash_size = flasher_flash_size();
  if (flash_size == 0) {
    log_line(LEVEL_ERROR, "flasher: the flash chip's ID 0x%06X gives no size between 64 KiB and 16 MiB; not erasing",
             flasher_jedec_id());
    return false;
  }
  log_print(LEVEL_ALWAYS, "Erasing the whole flash, %u KiB\n", static_cast<unsigned>(flash_size / 1024));
  std::fflush(stdout);
  uint64_t took_ms = 0;
  uint32_t blank = 0;
  if (!flasher_erase_sectors(0, flash_size, &took_ms, &blank)) return close_after_failure();
  erased_summary(0, flash_size, took_ms, blank);
  return true;
}

// -ci: the ROM's words, read when the flasher was loaded, and the flash chip's ID.
bool chip_info() {
  if (!chip_info_print()) return false;
  flasher_print_flash_id();
  return true;
}

bool read_to_file(uint32_t size, output_file& out) {
  const uint32_t address = rom_flash_address();
  if (!flasher_inside_chip("the read", address, size)) return false;
  if (flasher_read_into_file(address, size, out)) return true;
  return close_after_failure();
}

bool verify(const uint8_t* data, uint32_t size, const char* name) {
  const uint32_t address = rom_flash_address();
  if (!flasher_inside_chip("the verify", address, size)) return false;
  log_print(LEVEL_ALWAYS, "Verifying %u bytes of %s against flash at 0x%08X\n", static_cast<unsigned>(size), name,
            address);
  if (size == 0 || flasher_verify_region(address, data, size, name)) {
    log_print(LEVEL_NORMAL, "The flash at 0x%08X holds %s, verified\n", address, name);
    return true;
  }
  return false;
}

// The flasher leaves through the ROM's boot path, which starts the application; only its answer
// says it got the request.
bool start_app() {
  flasher_answer a;
  const bool running = flasher_running();
  const bool answered = running && flasher_exchange(FLASHER_REBOOT, nullptr, 0, 0, 0, a);
  if (answered) {
    log_line(LEVEL_INFO, "flasher: the application starts");
  } else if (running) {
    log_line(LEVEL_WARNING, "flasher: FLASHER_REBOOT was not answered: the application may not have started");
  }
  flasher_clear_written();
  close_after_failure();
  return answered;
}

bool reset() {
  if (flasher_running()) start_app();
  return rom_reset();
}

// A flasher that never came up leaves the chip to the ROM, which ends the run as it would have.
// A running one starts the application when this run wrote, through the ROM or through it.
void end_run() {
  if (!flasher_running()) {
    ROM_PROTOCOL.end_run();
  } else if (flasher_write_done() || rom_flash_written()) {
    start_app();
  } else {
    // Nothing was written: the chip stays as it is, and the user learns how to leave it.
    log_print(LEVEL_NORMAL,
              "The chip was left running the flasher at %u bit/s; reset it (-cr with the board's -cd, or its "
              "reset button) to start the application\n",
              static_cast<unsigned>(flasher_current_rate()));
  }
}

}  // namespace

const protocol_ops FLASHER_PROTOCOL = {
    .name = "flasher",
    .open = open_connection,
    .write = write,
    .write_failed = nullptr,
    .erase_region = erase_region,
    .erase_chip = erase_chip,
    .chip_info = chip_info,
    .read_to_file = read_to_file,
    .verify = verify,
    .reads_through = nullptr,
    .reset = reset,
    .end_run = end_run,
};
