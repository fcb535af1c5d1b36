// The flasher's table of operations: each command through the running flasher (the session has
// started it), and on failure the connection closed, so that the next command starts afresh.
#include "bootloader/flasher.h"

#include <cstdio>

#include "bootloader/erase_notes.h"
#include "bootloader/espcomm.h"
#include "bootloader/flasher_exchange.h"
#include "bootloader/flasher_ops.h"
#include "bootloader/flasher_timing.h"
#include "bootloader/link.h"
#include "bootloader/module_state.h"
#include "bootloader/protocol_ops.h"
#include "common/numbers.h"
#include "flasher/protocol.h"
#include "log/log.h"

namespace {

// Returns 0 in every case, so a failing command can return the call itself. espcomm_close also
// clears the connected and port-open flags, so the next espcomm_open opens the port and
// synchronises again.
int close_after_failure() {
  flasher_stopped();
  espcomm_close();
  return 0;
}

int write(const uint8_t* data, uint32_t size, const char* name) {
  if (flasher_write(data, size, name, espcomm_flash_address())) return 1;
  return close_after_failure();
}

// The summary after an erase: what was erased, really (whole sectors), and how long it took.
void erased_summary(uint32_t address, uint32_t size, uint64_t took_ms) {
  const uint32_t first = address / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  // The sum is 64-bit so that it cannot wrap near the top of the address range. With 4 KiB
  // sectors, address 0x1234 and size 0x1000 give first 0x1000 and end 0x3000, printed as
  // 0x00001000-0x00002FFF. Size must not be 0; both callers rule that out.
  const uint64_t end = (uint64_t{address} + size + FLASHER_SECTOR_SIZE - 1) / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  char took[96];
  flasher_describe_time(took, sizeof took, took_ms, 0);
  log_print(LEVEL_WARNING, "Erased 0x%08X-0x%08X %s\n", first, static_cast<uint32_t>(end - 1), took);
}

int erase_region(const char* size_hex) {
  const uint32_t size = parse_hex32(size_hex);
  const uint32_t address = espcomm_flash_address();
  // A refused range returns 0 but keeps the connection, unlike an erase that fails.
  if (!flasher_inside_chip("the erase", address, size)) return 0;
  log_print(LEVEL_ERROR, "Erasing 0x%X bytes starting at 0x%08X\n", size, address);
  // Nothing to erase counts as success, and leaving here skips the warning about bytes before the
  // address.
  if (size == 0) return 1;
  warn_erased_before(address);
  std::fflush(stdout);
  uint64_t took_ms = 0;
  if (!flasher_erase_sectors(address, size, &took_ms)) return close_after_failure();
  erased_summary(address, size, took_ms);
  return 1;
}

int erase_chip() {
  const uint32_t flash_size = flasher_flash_size();
  // The erase below covers 0 to flash_size, so without a size there is no range to give it. A size
  // of 0x400000 is logged as 4096 KiB.
  if (flash_size == 0) {
    log_line(LEVEL_ERROR, "flasher: the flash chip's ID 0x%06X gives no size between 64 KiB and 16 MiB; not erasing",
             flasher_jedec_id());
    return 0;
  }
  log_print(LEVEL_ERROR, "Erasing the whole flash, %u KiB\n", static_cast<unsigned>(flash_size / 1024));
  std::fflush(stdout);
  uint64_t took_ms = 0;
  if (!flasher_erase_sectors(0, flash_size, &took_ms)) return close_after_failure();
  erased_summary(0, flash_size, took_ms);
  return 1;
}

int read_to_file(uint32_t size, output_file& out) {
  const uint32_t address = espcomm_flash_address();
  if (!flasher_inside_chip("the read", address, size)) return 0;
  if (flasher_read_into_file(address, size, out)) return 1;
  return close_after_failure();
}

int verify(const uint8_t* data, uint32_t size, const char* name) {
  const uint32_t address = espcomm_flash_address();
  if (!flasher_inside_chip("the verify", address, size)) return 0;
  log_print(LEVEL_ERROR, "Verifying %u bytes of %s against flash at 0x%08X\n", static_cast<unsigned>(size), name,
            address);
  // Size 0 passes without reading the flash.
  if (size == 0 || flasher_verify_region(address, data, size, name)) {
    log_print(LEVEL_WARNING, "The flash at 0x%08X holds %s, verified\n", address, name);
    return 1;
  }
  return 0;
}

// The flasher leaves through the ROM's boot path, which starts the application; only its answer
// says it got the request.
int start_app() {
  flasher_answer a;
  const bool running = flasher_running();
  // When the flasher is not running, nothing is sent or logged here and the result is 0.
  const bool answered = running && flasher_exchange(FLASHER_REBOOT, nullptr, 0, 0, 0, a);
  if (answered) {
    log_line(LEVEL_INFO, "flasher: the application starts");
  } else if (running) {
    log_line(LEVEL_WARNING, "flasher: FLASHER_REBOOT was not answered: the application may not have started");
  }
  flasher_clear_written();
  // Closes after success too, since the flasher has left; the 0 this returns is dropped.
  close_after_failure();
  return answered ? 1 : 0;
}

int reset() {
  // start_app closes the port, so espcomm_reset opens it again; only the result of espcomm_reset
  // is returned.
  if (flasher_running()) start_app();
  return espcomm_reset();
}

bool written() { return flasher_write_done(); }

}  // namespace

// Filled by position: erase_chip, reset and start_app share one signature, so swapping them would
// still compile.
const protocol_ops FLASHER_PROTOCOL = {write, erase_region, erase_chip, read_to_file, verify, reset, start_app, written};
