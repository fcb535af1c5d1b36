// Writing, erasing and checking flash through an ESP32-family ROM loader, and FAMILY_PROTOCOL.
//
// Before the first command that uses the flash, SPI_ATTACH (the default pins) and SPI_SET_PARAMS.
// The ROM cannot read the flash chip's ID, so its size is not known here: the size given is
// 16 MiB, every address the ROM's commands reach, and a write past the end of a smaller chip is
// not refused (as on the ESP8266's ROM path).
//
// -cf: the file compressed in zlib's format, FLASH_DEFL_BEGIN with the size rounded up to a
// sector (the ROM erases the sectors then, before it answers), the blocks, each inflated into the
// flash as it comes, then SPI_FLASH_MD5 of the region, which must equal the file's MD5. A block
// refused or unanswered begins the write again, three attempts in all. -cz is a FLASH_BEGIN with
// no blocks, -ce one over the 16 MiB, -cv an SPI_FLASH_MD5. -cg cannot be done: no ROM command
// of these chips that reads flash is known here, and quarvel's flasher runs on the ESP8266 only.
//
// Time limits: 3 s for any answer, and for the work on the chip the vendor's own defaults, which
// are generous for the largest flash: 30 s per MiB erased, 40 s per MiB inflated and programmed,
// 8 s per MiB hashed; each also covers the line time at the rate in use.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bootloader/erase_notes.h"
#include "bootloader/family/family.h"
#include "bootloader/family/family_chip.h"
#include "bootloader/file_contents.h"
#include "bootloader/flasher/flasher.h"
#include "bootloader/flasher/flasher_pack.h"
#include "bootloader/flasher/flasher_timing.h"
#include "bootloader/module_state.h"
#include "bootloader/progress.h"
#include "bootloader/protocol_ops.h"
#include "bootloader/rom/rom.h"
#include "common/md5_digest.h"
#include "log/log.h"
#include "serial/board.h"
#include "serial/serialport.h"
#include "serial/slip_port.h"

namespace {

constexpr uint32_t FLASH_REACH = 16 * 1024 * 1024;
constexpr uint32_t GENERAL_LIMIT_MS = 3000;
constexpr uint32_t ERASE_MS_PER_MIB = 30000;
constexpr uint32_t WRITE_MS_PER_MIB = 40000;
constexpr uint32_t MD5_MS_PER_MIB = 8000;
constexpr int WRITE_ATTEMPTS = 3;
constexpr uint32_t RTC_WDT_KEY = 0x50D83AA1;
constexpr uint32_t SWD_KEY = 0x8F1D312A;
constexpr uint32_t SWD_AUTO_FEED = 1u << 31;

struct family_rom_state {
  bool attached = false;
  bool watchdogs_done = false;
  bool written = false;
};

family_rom_state state;

uint32_t work_ms(uint64_t bytes, uint32_t ms_per_mib) {
  return GENERAL_LIMIT_MS + static_cast<uint32_t>((bytes * ms_per_mib + (1u << 20) - 1) >> 20);
}

const family_chip_facts& chip() { return *family_chip_find(family_connected_chip()); }

bool fifth_word() { return chip().begin_fifth_word; }

bool exchange_or_error(const rom_request& request, uint32_t limit_ms, const char* what) {
  family_answer answer;
  if (family_exchange(request, limit_ms, what, answer)) return true;
  log_line(LEVEL_ERROR, "%s", family_last_failure());
  return false;
}

bool on_usb_serial_jtag() { return std::strcmp(board_name(rom_board()), "usbjtag") == 0; }

// Through the USB-Serial/JTAG port the reset is a core reset, which leaves an RTC watchdog that
// the application enabled running: it is disabled (and the super watchdog set to feed itself on
// the chips that have one) before the flash is touched. Each register is unlocked with its key
// and locked again.
bool disable_watchdogs() {
  if (state.watchdogs_done || !on_usb_serial_jtag()) return true;
  state.watchdogs_done = true;
  const family_chip_facts& c = chip();
  if (c.rtc_wdt_config0 == 0) {
    log_line(LEVEL_WARNING,
             "the %s's watchdog registers are not known here: an RTC watchdog that the application enabled may reset "
             "the chip during a long operation",
             chip_describe(c.kind).label);
    return true;
  }
  log_line(LEVEL_INFO, "disabling the RTC watchdog%s", c.swd_config != 0 ? " and the super watchdog" : "");
  if (!exchange_or_error(family_write_reg_request(c.rtc_wdt_protect, RTC_WDT_KEY), GENERAL_LIMIT_MS, "WRITE_REG") ||
      !exchange_or_error(family_write_reg_request(c.rtc_wdt_config0, 0), GENERAL_LIMIT_MS, "WRITE_REG") ||
      !exchange_or_error(family_write_reg_request(c.rtc_wdt_protect, 0), GENERAL_LIMIT_MS, "WRITE_REG")) {
    return false;
  }
  if (c.swd_config == 0) return true;
  uint32_t conf = 0;
  return exchange_or_error(family_write_reg_request(c.swd_protect, SWD_KEY), GENERAL_LIMIT_MS, "WRITE_REG") &&
         family_read_reg(c.swd_config, conf) &&
         exchange_or_error(family_write_reg_request(c.swd_config, conf | SWD_AUTO_FEED), GENERAL_LIMIT_MS,
                           "WRITE_REG") &&
         exchange_or_error(family_write_reg_request(c.swd_protect, 0), GENERAL_LIMIT_MS, "WRITE_REG");
}

// On the open connection: the watchdogs seen to and the flash attached, once a connection.
bool flash_ready() {
  if (!rom_open()) {
    log_line(LEVEL_ERROR, "rom_open failed");
    return false;
  }
  if (!disable_watchdogs()) return false;
  if (state.attached) return true;
  if (!exchange_or_error(family_attach_request(), GENERAL_LIMIT_MS, "SPI_ATTACH") ||
      !exchange_or_error(family_flash_params_request(FLASH_REACH), GENERAL_LIMIT_MS, "SPI_SET_PARAMS")) {
    return false;
  }
  state.attached = true;
  return true;
}

// A new connection attaches the flash and sees to the watchdogs again.
void close_connection() {
  rom_close();
  family_connection_closed();
  state.attached = false;
  state.watchdogs_done = false;
}

// The region must lie in the 16 MiB the ROM's commands reach.
bool in_reach(uint32_t address, uint64_t size, const char* what) {
  if (uint64_t{address} + size <= FLASH_REACH) return true;
  log_line(LEVEL_ERROR, "%s of 0x%" PRIX64 " bytes at 0x%08X ends past 16 MiB, the ROM's reach", what, size, address);
  return false;
}

bool region_md5(uint32_t address, uint32_t size, uint8_t digest[MD5_DIGEST_SIZE], const char* what) {
  family_answer answer;
  if (!family_exchange(family_md5_request(address, size), work_ms(size, MD5_MS_PER_MIB), what, answer)) {
    log_line(LEVEL_ERROR, "%s", family_last_failure());
    return false;
  }
  if (family_parse_md5(answer, digest)) return true;
  log_line(LEVEL_ERROR, "%s: the ROM's answer is not 32 hex digits (%u bytes)", what,
           static_cast<unsigned>(answer.data_size));
  return false;
}

enum class attempt_result { done, retry, failed };

// One attempt at the compressed write: FLASH_DEFL_BEGIN and every block.
attempt_result send_compressed(const packed_file& packed, uint32_t size, uint32_t address, const char* name) {
  const uint32_t erase_size = (size + FAMILY_SECTOR_SIZE - 1) / FAMILY_SECTOR_SIZE * FAMILY_SECTOR_SIZE;
  const rom_request begin = family_begin_request(FAMILY_FLASH_DEFL_BEGIN, erase_size, packed.packets,
                                                 FAMILY_DEFL_BLOCK_SIZE, address, fifth_word());
  family_answer answer;
  if (!family_exchange(begin, work_ms(erase_size, ERASE_MS_PER_MIB), "FLASH_DEFL_BEGIN", answer)) {
    return family_port_failed() ? attempt_result::failed : attempt_result::retry;
  }
  const data_transfer_scope transfer;
  // A dot per KiB of the file that the blocks so far inflate to, as on the other paths.
  progress_dots progress;
  progress.total_dots = (size + 1023) / 1024;
  for (uint32_t i = 0; i < packed.packets; ++i) {
    const uint32_t start = i == 0 ? 0 : packed.end(i - 1);
    const rom_request block =
        family_defl_data_request(packed.bytes.get() + uint64_t{packed.chunk} * i, packed.packet_size(i), i);
    char what[96];
    std::snprintf(what, sizeof what, "block #%u of %s (flash at 0x%08X)", static_cast<unsigned>(i), name,
                  static_cast<unsigned>(address + start));
    if (!family_exchange(block, work_ms(packed.end(i) - start, WRITE_MS_PER_MIB), what, answer)) {
      if (progress.dots % progress_dots::LINE_DOTS != 0) log_print(LEVEL_ALWAYS, "\n");
      return family_port_failed() ? attempt_result::failed : attempt_result::retry;
    }
    progress.advance(packed.end(i), size);
  }
  progress.finish();
  return attempt_result::done;
}

bool family_write(const uint8_t* data, uint32_t size, const char* name) {
  const uint32_t address = rom_flash_address();
  if (!in_reach(address, size, "-cf")) return false;
  if (!flash_ready()) return false;
  log_print(LEVEL_ALWAYS, "Uploading %i bytes from %s to flash at 0x%08X\n", static_cast<int>(size), name, address);
  packed_file packed;
  packed.zlib_format = true;
  packed.chunk = FAMILY_DEFL_BLOCK_SIZE;
  if (!pack_deflate(data, size, packed) || !pack_find_ends(packed, size)) {
    log_line(LEVEL_ERROR, "compressing %u bytes for 0x%08X failed", static_cast<unsigned>(size), address);
    return false;
  }
  log_line(LEVEL_INFO, "compressed %u bytes at 0x%08X to %u, %u blocks", static_cast<unsigned>(size), address,
           static_cast<unsigned>(packed.size), static_cast<unsigned>(packed.packets));
  warn_erased_before(address);
  const uint64_t started = slip_now_ms();
  for (int attempt = 1;; ++attempt) {
    const attempt_result r = send_compressed(packed, size, address, name);
    if (r == attempt_result::done) break;
    if (r == attempt_result::failed || attempt == WRITE_ATTEMPTS) {
      log_line(LEVEL_ERROR, "%s", family_last_failure());
      close_connection();
      return false;
    }
    log_line(LEVEL_WARNING, "%s", family_last_failure());
    log_line(LEVEL_WARNING, "the write begins again from the start (attempt %d of %d)", attempt + 1, WRITE_ATTEMPTS);
    serialport_discard_input();
  }
  uint8_t expected[MD5_DIGEST_SIZE];
  uint8_t actual[MD5_DIGEST_SIZE];
  md5_digest(data, size, expected);
  if (!region_md5(address, size, actual, "SPI_FLASH_MD5 after the write")) return false;
  if (std::memcmp(expected, actual, MD5_DIGEST_SIZE) != 0) {
    char want[2 * MD5_DIGEST_SIZE + 1];
    char got[2 * MD5_DIGEST_SIZE + 1];
    md5_hex(expected, want);
    md5_hex(actual, got);
    log_line(LEVEL_ERROR, "%s at 0x%08X: the flash's MD5 %s differs from the file's %s: the write failed", name,
             address, got, want);
    return false;
  }
  state.written = true;
  char took[96];
  flasher_describe_time(took, sizeof took, slip_now_ms() - started, size);
  log_print(LEVEL_NORMAL, "Wrote %u bytes at 0x%08X: %u bytes sent, %s, verified\n", static_cast<unsigned>(size),
            address, static_cast<unsigned>(packed.size), took);
  return true;
}

bool erase(uint32_t address, uint32_t size, const char* what) {
  const uint64_t started = slip_now_ms();
  const rom_request begin = family_begin_request(FAMILY_FLASH_BEGIN, size, 0, FAMILY_DEFL_BLOCK_SIZE, address,
                                                 fifth_word());
  if (!exchange_or_error(begin, work_ms(size, ERASE_MS_PER_MIB), what)) {
    close_connection();
    return false;
  }
  const uint32_t first = address / FAMILY_SECTOR_SIZE * FAMILY_SECTOR_SIZE;
  const uint64_t end = (uint64_t{address} + size + FAMILY_SECTOR_SIZE - 1) / FAMILY_SECTOR_SIZE * FAMILY_SECTOR_SIZE;
  char took[96];
  flasher_describe_time(took, sizeof took, slip_now_ms() - started, 0);
  log_print(LEVEL_NORMAL, "Erased 0x%08X-0x%08X %s\n", first, static_cast<unsigned>(end - 1), took);
  return true;
}

bool family_erase_region(uint32_t size) {
  const uint32_t address = rom_flash_address();
  if (!in_reach(address, size, "-cz")) return false;
  if (!flash_ready()) return false;
  log_print(LEVEL_ALWAYS, "Erasing 0x%X bytes starting at 0x%08X\n", size, address);
  if (size == 0) return true;
  warn_erased_before(address);
  return erase(address, size, "FLASH_BEGIN (erase)");
}

bool family_erase_chip() {
  if (!flash_ready()) return false;
  log_print(LEVEL_ALWAYS,
            "Erasing the whole flash: the ROM cannot read the flash's size, so the 16 MiB its commands reach are "
            "erased from 0 (a smaller flash chip takes the addresses past its end from its start); the chip answers "
            "within %u s\n",
            static_cast<unsigned>(work_ms(FLASH_REACH, ERASE_MS_PER_MIB) / 1000));
  return erase(0, FLASH_REACH, "FLASH_BEGIN (whole flash)");
}

bool family_read_to_file(uint32_t, output_file&) {
  log_line(LEVEL_ERROR,
           "-cg: the %s's ROM loader has no command known here that reads flash, and quarvel's flasher runs only on "
           "the ESP8266: nothing was read",
           chip_describe(family_connected_chip()).label);
  return false;
}

bool family_verify(const uint8_t* data, uint32_t size, const char* name) {
  const uint32_t address = rom_flash_address();
  if (!in_reach(address, size, "-cv")) return false;
  if (!flash_ready()) return false;
  uint8_t expected[MD5_DIGEST_SIZE];
  uint8_t actual[MD5_DIGEST_SIZE];
  md5_digest(data, size, expected);
  if (!region_md5(address, size, actual, "SPI_FLASH_MD5")) return false;
  char got[2 * MD5_DIGEST_SIZE + 1];
  md5_hex(actual, got);
  if (std::memcmp(expected, actual, MD5_DIGEST_SIZE) != 0) {
    char want[2 * MD5_DIGEST_SIZE + 1];
    md5_hex(expected, want);
    log_line(LEVEL_ERROR, "%s differs from the flash at 0x%08X (MD5 %s, the flash's %s): write it again", name,
             address, want, got);
    return false;
  }
  log_print(LEVEL_NORMAL, "Verified %u bytes at 0x%08X against %s: MD5 %s\n", static_cast<unsigned>(size), address,
            name, got);
  return true;
}

bool family_reset() {
  const bool reset = rom_reset() != 0;
  close_connection();
  return reset;
}

// With a reset method the board's own reset starts the application (the boot pins are sampled
// again); without one FLASH_DEFL_END asks the ROM to run it.
void family_end_run() {
  if (!state.written) return;
  state.written = false;
  const board_entry* board = rom_board();
  if (board != nullptr && std::strcmp(board_name(board), "none") != 0) {
    log_line(LEVEL_INFO, "starting app with a reset through -cd %s", board_name(board));
    rom_reset();
  } else {
    log_line(LEVEL_INFO, "starting app without reboot");
    family_answer answer;
    if (!family_exchange(family_defl_end_request(1), GENERAL_LIMIT_MS, "FLASH_DEFL_END", answer)) {
      log_line(LEVEL_WARNING, "%s: the application may not have started", family_last_failure());
    }
  }
  close_connection();
}

// The connection open on a chip of the family, at the rate -cs asked for.
bool family_open() {
  if (!rom_open()) {
    log_line(LEVEL_ERROR, "espcomm_open failed");
    return false;
  }
  if (!family_change_rate(flasher_wanted_rate())) {
    close_connection();
    return false;
  }
  return true;
}

}  // namespace

const protocol_ops FAMILY_PROTOCOL = {
    .name = "ESP32 family's ROM",
    .open = family_open,
    .write = family_write,
    .write_failed = nullptr,
    .erase_region = family_erase_region,
    .erase_chip = family_erase_chip,
    .chip_info = family_print_chip_info,
    .read_to_file = family_read_to_file,
    .verify = family_verify,
    .reads_through = nullptr,
    .reset = family_reset,
    .end_run = family_end_run,
};

void family_rom_reset_state() { state = family_rom_state{}; }
