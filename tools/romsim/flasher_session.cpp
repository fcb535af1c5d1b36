#include "flasher_session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash.h"
#include "flashemu.h"
#include "flasher/image/flasher_image.h"
#include "ram.h"
#include "request_log.h"

namespace romsim {
namespace {

constexpr uint8_t DAMAGE_MASK = 0x01;  // the bit a damaged byte has flipped
constexpr uint64_t RATE_TOLERANCE = 50;  // rates within 1/50 (2 %) of each other work

struct session_state {
  flasher_session_config config;
  bool active = false;
  std::string flash_path;  // the file the emulator works on
  bool temporary = false;  // flash_path is a copy of the simulator's memory, removed at the end
  uint64_t from_host = 0;  // bytes of this session, for the damage options
  uint64_t to_host = 0;
  bool mismatch_logged = false;
  uint32_t chip_rate = 0;           // the UART's rate as last seen
  uint32_t previous_chip_rate = 0;  // its rate before the latest change, until the host follows
};

session_state state;

// Bytes that cross while the two ends run at different rates are lost. A UART samples each bit
// in its middle, so rates a few per cent apart still work: the chip's rate is a whole divider of
// its clock (52 MHz / 451 is 115299 bit/s for 115200).
bool near(uint32_t a, uint32_t b) {
  const uint64_t difference = a > b ? a - b : b - a;
  return difference * RATE_TOLERANCE <= a;
}

// The chip's UART rate now, noting the rate before the latest change.
uint32_t chip_rate() {
  const uint32_t rate = flashemu_rate();
  if (rate != state.chip_rate) {
    state.previous_chip_rate = state.chip_rate;
    state.chip_rate = rate;
  }
  return rate;
}

bool rates_match(uint32_t host_rate, bool from_chip) {
  const uint32_t rate = chip_rate();
  if (near(host_rate, rate)) {
    state.mismatch_logged = false;
    state.previous_chip_rate = 0;  // the host has followed the change
    return true;
  }
  // The bridge hands over the flasher's bytes once they have crossed the line, so the last bytes
  // before a rate change (the answer to FLASHER_SET_BAUD) come out after the UART moved on; they
  // left at the earlier rate.
  if (from_chip && state.previous_chip_rate != 0 && near(host_rate, state.previous_chip_rate)) return true;
  if (!state.mismatch_logged) {
    request_log_event("rate_mismatch", {field("host", host_rate), field("chip", rate)});
    state.mismatch_logged = true;
  }
  return false;
}

void damage(uint8_t* bytes, size_t count, uint64_t& counter, int64_t which, const char* direction) {
  for (size_t i = 0; i < count; ++i) {
    ++counter;
    if (which > 0 && counter == static_cast<uint64_t>(which)) {
      bytes[i] = static_cast<uint8_t>(bytes[i] ^ DAMAGE_MASK);
      request_log_event("line_damage", {field_text("direction", direction), field("byte", counter)});
    }
  }
}

}  // namespace

bool holds_flasher_image(uint32_t entry) {
  if (entry != flasher_image_entry) return false;
  for (size_t i = 0; i < flasher_image_segment_count; ++i) {
    if (!ram_holds(flasher_image_segment_address[i], flasher_image_segment_bytes[i],
                   flasher_image_segment_size[i])) {
      return false;
    }
  }
  return true;
}

void flasher_session_init(const flasher_session_config& config) {
  state = session_state{};
  state.config = config;
}

std::string flasher_session_emulator() {
  return state.config.emulator != nullptr ? std::string(state.config.emulator) : flashemu_default_emulator();
}

bool flasher_session_emulator_present() { return flashemu_available(flasher_session_emulator()) != 0; }

bool flasher_session_start(uint32_t entry, uint32_t rate, const flashemu_segment* segments, size_t count) {
  if (state.active) return false;
  const bool ours = holds_flasher_image(entry);
  state.from_host = 0;
  state.to_host = 0;
  state.mismatch_logged = false;
  state.chip_rate = 0;
  state.previous_chip_rate = 0;
  if (flash_file_path() != nullptr) {
    state.flash_path = flash_file_path();
    state.temporary = false;
  } else {
    char path[] = "/tmp/quarvel-romsim-flash.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      fprintf(stderr, "quarvel-romsim: cannot make a flash file for the flasher\n");
      return false;
    }
    close(fd);
    state.flash_path = path;
    state.temporary = true;
    if (!flash_save_copy(path)) {
      unlink(path);
      return false;
    }
  }

  flashemu_config config;
  config.flash_path = state.flash_path;
  config.flash_size = flash_size();
  config.rate = rate == 0 ? 115200 : rate;
  config.flash_timings = state.config.flash_timings;
  config.corrupt_page = state.config.corrupt_page;
  config.spoil_read = state.config.spoil_read;
  config.never_start = state.config.never_start;
  config.flash_timings_max = state.config.flash_timings_max;
  config.short_erase = state.config.short_erase;
  config.jedec_id = state.config.flash_id;
  if (state.config.emulator != nullptr) config.emulator = state.config.emulator;
  std::string error;
  if (!flashemu_start(config, segments, count, entry, error)) {
    fprintf(stderr, "quarvel-romsim: the emulated flasher did not start: %s\n", error.c_str());
    request_log_event("flasher_failed", {field_text("reason", error.c_str())});
    if (state.temporary) unlink(state.flash_path.c_str());
    return false;
  }
  state.active = true;
  uint64_t size = 0;
  for (size_t i = 0; i < count; ++i) size += segments[i].size;
  request_log_event(ours ? "flasher_start" : "program_start",
                    {field("entry", entry), field("rate", config.rate), field("segments", count), field("size", size),
                     field("emulator_pid", static_cast<uint64_t>(flashemu_pid()))});
  return true;
}

bool flasher_session_active() { return state.active; }

void flasher_session_from_host(const uint8_t* bytes, size_t count, uint32_t host_rate) {
  if (!state.active || !rates_match(host_rate, false)) return;
  uint8_t copy[4096];
  while (count > 0) {
    const size_t n = count < sizeof copy ? count : sizeof copy;
    memcpy(copy, bytes, n);
    damage(copy, n, state.from_host, state.config.damage_to_chip, "to_chip");
    flashemu_send(copy, n);
    bytes += n;
    count -= n;
  }
}

size_t flasher_session_to_host(uint8_t* buffer, size_t room, uint32_t host_rate) {
  if (!state.active) return 0;
  const size_t n = flashemu_receive(buffer, room);
  if (n == 0 || !rates_match(host_rate, true)) return 0;
  damage(buffer, n, state.to_host, state.config.damage_to_host, "to_host");
  return n;
}

int flasher_session_fd() { return state.active ? flashemu_event_fd() : -1; }

bool flasher_session_ended() {
  int code = 0;
  return state.active && flashemu_exited(code) != 0;
}

flasher_exit flasher_session_stop(const char* reason) {
  if (!state.active) return flasher_exit::none;
  int code = 0;
  const bool exited = flashemu_exited(code) != 0;
  const uint64_t lost = flashemu_lost();
  flashemu_stop();
  const flashemu_erases erases = flashemu_erase_counts();
  state.active = false;
  const bool loaded = flash_load_copy(state.flash_path.c_str());
  if (state.temporary) unlink(state.flash_path.c_str());
  // Exit codes of the test ROM (flashemu.h): 0 back in the loader, 1 no flash file, 2 a crash,
  // 3 the application started; a negative code (killed, or not run) is logged as 255.
  const uint64_t logged_code = !exited ? 0 : (code < 0 ? 255 : static_cast<uint64_t>(code));
  request_log_event("flasher_stop", {field_text("reason", reason), field_bool("exited", exited),
                                     field("exit_code", logged_code), field("lost", lost),
                                     field("sector_erases", erases.sectors), field("block_erases", erases.blocks),
                                     field("chip_erases", erases.chips),
                                     field_bool("flash_loaded", loaded)});
  if (!exited) return flasher_exit::none;
  if (code == FLASHEMU_EXIT_RESET) return flasher_exit::loader;
  if (code == FLASHEMU_EXIT_BOOT) return flasher_exit::application;
  return flasher_exit::crashed;
}

}  // namespace romsim
