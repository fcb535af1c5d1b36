// The flasher's requests and answers. Every answer is awaited under a deadline for the whole
// frame; an answer that began but never ended, one whose CRC-32 or length is wrong, and one whose
// direction byte changed on the line are told apart from a refusal, so that the write and the
// read can begin again after what the line spoiled and give up on what the chip refused.
#include "bootloader/flasher/flasher_exchange.h"

#include <cstdarg>
#include <cstdio>

#include "bootloader/flasher/flasher_messages.h"
#include "bootloader/flasher/flasher_timing.h"
#include "bootloader/module_state.h"
#include "common/le_bytes.h"
#include "flasher/protocol.h"
#include "log/log.h"
#include "serial/serialport.h"

namespace {

constexpr uint32_t ANNOUNCE_DATA_SIZE = 12;  // version, slots, slot size
constexpr uint32_t MAX_SLOTS = 64;
constexpr uint32_t MIN_SLOT_SIZE = 256;
static_assert(FLASHER_MAX_SLOT_SIZE == FLASHER_HEADER_SIZE + 0xFFFF);

struct flasher_exchange_state {
  uint32_t slots = 0;
  uint32_t slot_size = 0;
  uint32_t line_rate = 0;
  flasher_failure last_failure = flasher_failure::none;
  uint8_t last_error = FLASHER_ERROR_NONE;  // of a refusal
  bool deferred = false;                     // failures kept for the caller, not reported
  char failure_text[512] = {};               // the last failure's message
};

flasher_exchange_state state;

}  // namespace

void flasher_fail(const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::vsnprintf(state.failure_text, sizeof state.failure_text, format, values);
  va_end(values);
  log_line(state.deferred ? LEVEL_DEBUG : LEVEL_ERROR, "%s", state.failure_text);
}

namespace {

// Failures kept for the attempt's caller while it lives, so that no early return leaves them kept.
class deferral {
 public:
  deferral() {
    state.deferred = true;
    state.failure_text[0] = '\0';
  }
  ~deferral() { state.deferred = false; }
  deferral(const deferral&) = delete;
  deferral& operator=(const deferral&) = delete;
};

// The kept message at level; nothing when the attempt failed without one (its own error line
// said why).
void show_failure(log_level level) {
  if (state.failure_text[0] != '\0') log_line(level, "%s", state.failure_text);
}

}  // namespace

bool flasher_retry_loop(uint32_t attempts, const char* again, bool (*call)(void*, uint32_t), void* attempt,
                        bool (*recover)()) {
  for (uint32_t n = 1;; ++n) {
    bool done = false;
    {
      const deferral kept;
      done = call(attempt, n);
    }
    if (done) return true;
    if (n >= attempts || !flasher_line_failure() || (recover && !recover())) {
      show_failure(LEVEL_ERROR);
      return false;
    }
    show_failure(LEVEL_WARNING);
    log_line(LEVEL_WARNING, "%s (attempt %u of %u)", again, static_cast<unsigned>(n + 1), static_cast<unsigned>(attempts));
  }
}

bool flasher_read_announce(const flasher_response& r, flasher_announce& a) {
  if (r.value != FLASHER_MAGIC || r.data_size != ANNOUNCE_DATA_SIZE) return false;
  a.version = get_u32le(r.data);
  a.slots = get_u32le(r.data + 4);
  a.slot_size = get_u32le(r.data + 8);
  return true;
}

bool flasher_take_announce(const flasher_response& r) {
  flasher_announce a;
  if (!flasher_read_announce(r, a)) {
    flasher_fail("flasher: the announce is not the flasher's (value 0x%08X, %u bytes of data)", r.value,
             static_cast<unsigned>(r.data_size));
    return false;
  }
  if (a.version != FLASHER_PROTOCOL_VERSION) {
    flasher_fail("flasher: protocol version %u announced, this quarvel speaks version %u",
             static_cast<unsigned>(a.version), FLASHER_PROTOCOL_VERSION);
    return false;
  }
  if (a.slots == 0 || a.slots > MAX_SLOTS || a.slot_size < MIN_SLOT_SIZE || a.slot_size > FLASHER_MAX_SLOT_SIZE) {
    flasher_fail("flasher: announced %u slots of %u bytes, outside what this quarvel accepts",
             static_cast<unsigned>(a.slots), static_cast<unsigned>(a.slot_size));
    return false;
  }
  state.slots = a.slots;
  state.slot_size = a.slot_size;
  log_line(LEVEL_DEBUG, "flasher: version %u, %u slots of %u bytes", static_cast<unsigned>(a.version),
           static_cast<unsigned>(a.slots), static_cast<unsigned>(a.slot_size));
  return true;
}

bool flasher_line_failure() {
  if (state.last_failure == flasher_failure::damaged) return true;
  if (state.last_failure != flasher_failure::refused) return false;
  switch (state.last_error) {
    case FLASHER_ERROR_CHECKSUM:
    case FLASHER_ERROR_LENGTH:
    case FLASHER_ERROR_FRAME:
    case FLASHER_ERROR_OVERRUN:
    case FLASHER_ERROR_SEQUENCE:
    case FLASHER_ERROR_NOT_BEGUN:
      return true;
    default:
      return false;
  }
}

void flasher_set_failure(flasher_failure failure) { state.last_failure = failure; }

flasher_failure flasher_last_failure() { return state.last_failure; }

bool flasher_await(uint8_t command, uint32_t address, uint32_t timeout_ms, flasher_answer& a) {
  const char* name = flasher_command_name(command);
  const uint64_t deadline = flasher_link_now_ms() + timeout_ms;
  for (;;) {
    const uint64_t now = flasher_link_now_ms();
    const uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    if (left == 0) a.frame.size = 0;
    const flasher_frame_result got = left == 0 ? flasher_frame_result::timeout
                                               : flasher_link_receive_frame(a.frame, state.slot_size + 64, left);
    if (got == flasher_frame_result::timeout && a.frame.size >= 2 && a.frame.bytes[0] == 0x01 &&
        a.frame.bytes[1] == command) {
      // The answer began but its closing marker never came: changed on the line.
      flasher_fail("flasher: the answer to %s at 0x%08X arrived damaged (no end of frame)", name, address);
      state.last_failure = flasher_failure::damaged;
      return false;
    }
    if (got == flasher_frame_result::timeout && serialport_closed()) {
      flasher_fail("flasher: the port closed while awaiting the answer to %s at 0x%08X", name, address);
      state.last_failure = flasher_failure::timeout;
      return false;
    }
    if (got == flasher_frame_result::timeout) {
      // The limit counts the line time at this rate: naming it tells a slow line from a dead one.
      flasher_fail("flasher: no answer to %s at 0x%08X within %.1f s at %u bit/s", name, address, timeout_ms / 1000.0,
                   static_cast<unsigned>(state.line_rate != 0 ? state.line_rate : 115200));
      state.last_failure = flasher_failure::timeout;
      return false;
    }
    if (got != flasher_frame_result::ok) continue;
    const flasher_response_check check = flasher_link_parse(a.frame, a.response);
    // Frames that are no response are skipped, unless one names the command awaited: that is
    // the answer with its direction byte changed on the line.
    const bool names_command = a.frame.size >= FLASHER_HEADER_SIZE && a.frame.bytes[1] == command;
    if (check == flasher_response_check::not_response && !names_command) continue;
    if (check != flasher_response_check::ok) {
      // A response, as its first byte says, that did not arrive intact: whatever it said is lost.
      flasher_fail("flasher: the answer to %s at 0x%08X arrived damaged (%s)", name, address,
               check == flasher_response_check::bad_crc      ? "CRC-32 wrong"
               : check == flasher_response_check::bad_length ? "length wrong"
                                                              : "direction wrong");
      state.last_failure = flasher_failure::damaged;
      return false;
    }
    if (a.response.command == FLASHER_ANNOUNCE && command != FLASHER_ANNOUNCE) {
      // A late answer to an announce sent again (the confirmation of a new rate): it answers
      // nothing else.
      log_line(LEVEL_DEBUG, "flasher: a late announce passed over while awaiting %s", name);
      continue;
    }
    if (a.response.command != command) {
      flasher_fail("flasher: %s at 0x%08X was answered by %s (0x%02X)", name, address,
               flasher_command_name(a.response.command), a.response.command);
      state.last_failure = flasher_failure::wrong_answer;
      return false;
    }
    if (a.response.status != FLASHER_STATUS_OK) {
      flasher_fail("flasher: %s at 0x%08X failed: status %u, error 0x%02X: %s", name, address,
               a.response.status, a.response.error, flasher_error_text(a.response.error));
      state.last_failure = flasher_failure::refused;
      state.last_error = a.response.error;
      return false;
    }
    state.last_failure = flasher_failure::none;
    return true;
  }
}

bool flasher_request(uint8_t command, const uint8_t* payload, uint16_t length) {
  if (flasher_link_send(command, payload, length)) return true;
  flasher_fail("flasher: %s could not be sent", flasher_command_name(command));
  return false;
}

bool flasher_settle(uint64_t work_ms) {
  if (!flasher_request(FLASHER_ANNOUNCE, nullptr, 0)) return false;
  const uint64_t deadline = flasher_link_now_ms() + FLASHER_ANSWER_BASE_MS + work_ms;
  flasher_frame frame;
  flasher_response r;
  for (;;) {
    const uint64_t now = flasher_link_now_ms();
    if (now >= deadline) return false;
    if (flasher_link_receive_frame(frame, state.slot_size + 64, static_cast<uint32_t>(deadline - now)) ==
        flasher_frame_result::timeout) {
      return false;
    }
    if (flasher_link_parse(frame, r) == flasher_response_check::ok && r.command == FLASHER_ANNOUNCE) return true;
  }
}

bool flasher_exchange(uint8_t command, const uint8_t* payload, uint16_t length, uint32_t address, uint64_t work_ms,
                      flasher_answer& a) {
  if (!flasher_request(command, payload, length)) return false;
  return flasher_await(command, address,
                       flasher_clamp_ms(FLASHER_ANSWER_BASE_MS + flasher_line_time_ms(length + 16u) + work_ms), a);
}

uint32_t flasher_slots() { return state.slots; }
uint32_t flasher_slot_size() { return state.slot_size; }
void flasher_set_slot_size(uint32_t slot_size) { state.slot_size = slot_size; }
uint32_t flasher_line_rate() { return state.line_rate; }
void flasher_set_line_rate(uint32_t rate) { state.line_rate = rate; }
uint64_t flasher_line_time_ms(uint64_t count) { return flasher_line_ms(count, state.line_rate); }

void flasher_exchange_reset_state() { state = flasher_exchange_state{}; }
