// Loading the flasher and the line under it: the RAM download of its image, the announce, the
// rate switch and the flash chip's ID.
//
// Loading: each segment of the image goes into RAM through RAM_DOWNLOAD_BEGIN and _DATA, then
// RAM_DOWNLOAD_FINISH jumps to the entry. That request is not awaited as an exchange: the next
// frame on the line is the flasher's announce (a ROM that answers before it jumps sends its
// answer first, which is skipped). The announce gives the number of receive slots and their
// size, which bound every later request and the window of requests in flight.
//
// The rate switch: SET_BAUD is answered at the old rate, then the port moves, then an announce
// at the new rate confirms that both ends hear each other.
#include "bootloader/flasher/flasher.h"
#include "bootloader/flasher/flasher_exchange.h"
#include "bootloader/flasher/flasher_messages.h"
#include "bootloader/flasher/flasher_program.h"
#include "bootloader/module_state.h"
#include "bootloader/rom/exchange.h"
#include "bootloader/rom/ram_download.h"
#include "common/le_bytes.h"
#include "flasher/protocol.h"
#include "log/log.h"
#include "serial/serialport.h"

namespace {

constexpr uint32_t ANNOUNCE_LIMIT_MS = 3000;  // from the jump to the announce
constexpr uint32_t RATE_ATTEMPTS = 3;
constexpr uint32_t RATE_CONFIRM_ATTEMPTS = 3;
constexpr uint32_t RATE_CONFIRM_MS = 1000;

struct flasher_start_state {
  bool running = false;     // the flasher has announced itself on the open connection
  uint32_t jedec_id = 0;    // the flash chip's, read when the flasher starts
  uint32_t flash_size = 0;  // from it; 0 when it gives no size
  uint32_t wanted_rate = 0; // -cs's; 0 keeps the line's
};

flasher_start_state state;

// Waits for the announce after the jump; a ROM answer to RAM_DOWNLOAD_FINISH and anything that
// is not a flasher response are skipped.
bool await_announce(uint32_t entry) {
  const uint64_t deadline = flasher_link_now_ms() + ANNOUNCE_LIMIT_MS;
  flasher_answer a;
  for (;;) {
    const uint64_t now = flasher_link_now_ms();
    const flasher_frame_result got =
        now >= deadline ? flasher_frame_result::timeout
                        : flasher_link_receive_frame(a.frame, FLASHER_MAX_SLOT_SIZE, static_cast<uint32_t>(deadline - now));
    if (got == flasher_frame_result::timeout) {
      log_line(LEVEL_ERROR,
               "flasher: no announce within %u s of the jump to 0x%08X (likely causes: no flash answering, so "
               "the ROM's wait for it never ends: no flash chip, wrong flash pins, no power on the flash; or the "
               "flasher did not start); the chip is not in its bootloader now, reset it",
               ANNOUNCE_LIMIT_MS / 1000, entry);
      return false;
    }
    if (got != flasher_frame_result::ok) continue;
    if (flasher_link_parse(a.frame, a.response) != flasher_response_check::ok ||
        a.response.command != FLASHER_ANNOUNCE) {
      log_line(LEVEL_DEBUG, "flasher: skipping a frame of %u bytes before the announce",
               static_cast<unsigned>(a.frame.size));
      continue;
    }
    if (a.response.status != FLASHER_STATUS_OK) {
      log_line(LEVEL_ERROR, "flasher: the announce reports status %u, error 0x%02X: %s", a.response.status,
               a.response.error, flasher_error_text(a.response.error));
      return false;
    }
    return flasher_take_announce(a.response);
  }
}

constexpr uint32_t LOADER_BUFFER_START = 0x3FFFA000;
constexpr uint32_t LOADER_BUFFER_END = 0x3FFFC000;

bool load_and_start() {
  const size_t count = flasher_segment_count();
  const uint32_t entry = flasher_entry_address();
  log_line(LEVEL_INFO, "loading the flasher (%u segments, entry 0x%08X)", static_cast<unsigned>(count), entry);
  // The ROM loader receives each block into 0x3FFFA000-0x3FFFBFFF before it copies it: a segment
  // there would be overwritten by the next block.
  for (size_t i = 0; i < count; ++i) {
    const flasher_image_segment segment = flasher_segment_at(i);
    if (segment.size != 0 && segment.address < LOADER_BUFFER_END &&
        uint64_t{segment.address} + segment.size > LOADER_BUFFER_START) {
      log_line(LEVEL_ERROR,
               "flasher: the segment of %u bytes at 0x%08X lies in the ROM loader's download buffer "
               "(0x3FFFA000-0x3FFFBFFF), which the next block overwrites",
               static_cast<unsigned>(segment.size), segment.address);
      return false;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const flasher_image_segment segment = flasher_segment_at(i);
    log_line(LEVEL_DEBUG, "flasher: segment of %u bytes at 0x%08X", static_cast<unsigned>(segment.size),
             segment.address);
    if (!rom_ram_begin(segment.size, segment.address) ||
        !rom_ram_blocks(segment.bytes, segment.size)) {
      log_line(LEVEL_ERROR, "flasher: the RAM download of %u bytes at 0x%08X failed",
               static_cast<unsigned>(segment.size), segment.address);
      return false;
    }
  }
  uint8_t finish[8];
  put_u32le(finish, 0);  // do not stay in the bootloader: jump
  put_u32le(finish + 4, entry);
  if (!flasher_link_send_frame(RAM_DOWNLOAD_FINISH, 0, finish, sizeof finish)) return false;
  flasher_set_slot_size(FLASHER_MAX_SLOT_SIZE);
  return await_announce(entry);
}

// The flash chip's JEDEC ID and, from its capacity byte, its size (0 when the capacity is not
// one of 64 KiB to 16 MiB).
bool read_flash_id() {
  flasher_answer a;
  if (!flasher_exchange(FLASHER_FLASH_ID, nullptr, 0, 0, 0, a)) return false;
  state.jedec_id = a.response.value & 0xFFFFFF;
  const uint32_t capacity = state.jedec_id >> 16;
  state.flash_size = capacity >= 16 && capacity <= 24 ? 1u << capacity : 0;
  log_line(LEVEL_DEBUG, "flasher: flash ID 0x%06X, %u bytes", state.jedec_id, static_cast<unsigned>(state.flash_size));
  return true;
}

}  // namespace

bool flasher_switch_rate(uint32_t rate) {
  const uint32_t line_rate = flasher_line_rate();
  if (rate == 0 || rate == line_rate) return true;
  log_line(LEVEL_INFO, "flasher: moving the line from %u to %u bit/s", static_cast<unsigned>(line_rate),
           static_cast<unsigned>(rate));
  // Refused before the chip is told: once it has switched, only a reset brings it back.
  if (!serialport_try_baudrate(rate)) {
    log_line(LEVEL_ERROR, "the port cannot be set to %u bit/s; the line stays at %u bit/s", static_cast<unsigned>(rate),
             static_cast<unsigned>(line_rate));
    return false;
  }
  if (rate > FLASHER_RATE_MAX) {
    log_line(LEVEL_ERROR,
             "flasher: %u bit/s is faster than the flasher reads its line (at most %u bit/s); the line stays at %u "
             "bit/s",
             static_cast<unsigned>(rate), FLASHER_RATE_MAX, static_cast<unsigned>(line_rate));
    return false;
  }
  uint8_t payload[8];
  put_u32le(payload, rate);
  put_u32le(payload + 4, line_rate);
  flasher_answer a;
  // An answer that arrived damaged was sent by a flasher that then moved to the new rate: the
  // announce at that rate below tells whether it did.
  const bool asked = flasher_retry(RATE_ATTEMPTS, "flasher: sending FLASHER_SET_BAUD again", [&](uint32_t) {
    return flasher_exchange(FLASHER_SET_BAUD, payload, sizeof payload, 0, 0, a) ||
           flasher_last_failure() == flasher_failure::damaged;
  });
  if (!asked) return false;
  if (!serialport_change_baudrate(rate)) {
    log_line(LEVEL_ERROR, "flasher: the port cannot be set to %u bit/s; the chip now expects that rate, reset it",
             static_cast<unsigned>(rate));
    return false;
  }
  flasher_set_line_rate(rate);
  // Whatever crossed while the two ends were at different rates is noise.
  serialport_discard_input();
  for (uint32_t attempt = 0; attempt < RATE_CONFIRM_ATTEMPTS; ++attempt) {
    if (!flasher_request(FLASHER_ANNOUNCE, nullptr, 0)) return false;
    if (flasher_await(FLASHER_ANNOUNCE, 0, RATE_CONFIRM_MS, a) && flasher_take_announce(a.response)) return true;
  }
  log_line(LEVEL_ERROR, "flasher: no answer at %u bit/s after the rate switch; the port or the chip may not run at "
                        "that rate, reset the chip",
           static_cast<unsigned>(rate));
  return false;
}

bool flasher_start(uint32_t line_rate, uint32_t rate) {
  flasher_set_line_rate(line_rate);
  if (rate == 0 && line_rate > FLASHER_RATE_MAX) {
    log_line(LEVEL_WARNING,
             "flasher: the line runs at %u bit/s, faster than the flasher reads it (at most %u bit/s): the chip may "
             "lose bytes; give -cs a rate",
             static_cast<unsigned>(line_rate), FLASHER_RATE_MAX);
  }
  if (!load_and_start() || !flasher_switch_rate(rate) || !read_flash_id()) return false;
  state.running = true;
  log_line(LEVEL_INFO, "flasher running at %u bit/s", static_cast<unsigned>(flasher_line_rate()));
  return true;
}

void flasher_set_wanted_rate(uint32_t rate) { state.wanted_rate = rate; }

uint32_t flasher_wanted_rate() { return state.wanted_rate; }

uint32_t flasher_rate_limit() { return FLASHER_RATE_MAX; }

bool flasher_running() { return state.running; }

uint32_t flasher_current_rate() { return flasher_line_rate(); }

void flasher_stopped() { state.running = false; }

uint32_t flasher_flash_size() { return state.flash_size; }

uint32_t flasher_jedec_id() { return state.jedec_id; }

void flasher_print_flash_id() {
  log_print(LEVEL_ALWAYS, "Flash: manufacturer 0x%02X, device 0x%04X", state.jedec_id & 0xFF,
            (state.jedec_id >> 8) & 0xFFFF);
  if (state.flash_size != 0) {
    log_print(LEVEL_ALWAYS, ", %u %s\n", static_cast<unsigned>(state.flash_size >= (1u << 20) ? state.flash_size >> 20
                                                                                               : state.flash_size >> 10),
              state.flash_size >= (1u << 20) ? "MiB" : "KiB");
  } else {
    log_print(LEVEL_ALWAYS, ", size unknown\n");
  }
}

bool flasher_inside_chip(const char* what, uint32_t address, uint64_t size) {
  const uint64_t end = address + size;
  if (end > FLASHER_FLASH_LIMIT) {
    log_line(LEVEL_ERROR, "flasher: %s of 0x%llX bytes at 0x%08X ends past the 16 MiB the chip addresses", what,
             static_cast<unsigned long long>(size), address);
    return false;
  }
  if (state.flash_size != 0 && end > state.flash_size) {
    log_line(LEVEL_ERROR, "flasher: %s of 0x%llX bytes at 0x%08X ends at 0x%08llX, past the end of the %u KiB flash chip",
             what, static_cast<unsigned long long>(size), address, static_cast<unsigned long long>(end),
             static_cast<unsigned>(state.flash_size / 1024));
    return false;
  }
  return true;
}

void flasher_start_reset_state() { state = flasher_start_state{}; }
