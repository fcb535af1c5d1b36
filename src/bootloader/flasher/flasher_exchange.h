// Requests to the running flasher and the answers it gives, over flasher_link.h's frames: the
// window the announce gives (slots and their size), the rate of the line, and why the last
// awaited answer was not a good one. Only the flasher's files of this module include it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "bootloader/flasher/flasher_link.h"

// The response to a request that the caller awaits: its frame and the parsed fields.
struct flasher_answer {
  flasher_frame frame;
  flasher_response response;
};

// Why the last awaited answer was not a good one.
enum class flasher_failure { none, timeout, damaged, wrong_answer, refused };

// The announce's fields.
struct flasher_announce {
  uint32_t version = 0;
  uint32_t slots = 0;
  uint32_t slot_size = 0;
};

// The fields of an announce; false when the response is not the flasher's announce (another
// value, another length of data).
bool flasher_read_announce(const flasher_response& r, flasher_announce& a);
// Takes a checked announce's window; false with a message when it is not one this quarvel
// speaks.
bool flasher_take_announce(const flasher_response& r);

// Sends a request; false with a message when the port refused it.
bool flasher_request(uint8_t command, const uint8_t* payload, uint16_t length);
// Reads frames until the answer to command arrives: frames that are not flasher responses
// (text, bytes sent at another rate) are skipped; a damaged response, an answer to another
// command, a refusal or the time running out fail with a message that names the command, the
// address it was about and what came back.
bool flasher_await(uint8_t command, uint32_t address, uint32_t timeout_ms, flasher_answer& a);
// Brings the line to a known point after a failure: an ANNOUNCE goes behind whatever the flasher
// still works through, and every frame before its answer is dropped. work_ms is what that work
// may take. False when no answer came.
bool flasher_settle(uint64_t work_ms);
// A request and its answer, one at a time; work_ms is what the chip's work for it may take.
bool flasher_exchange(uint8_t command, const uint8_t* payload, uint16_t length, uint32_t address, uint64_t work_ms,
                      flasher_answer& a);

// Whether the last failure is one that the line causes (a byte lost or changed on the way, in
// either direction): the flasher is fine and a fresh start can succeed.
bool flasher_line_failure();
void flasher_set_failure(flasher_failure failure);
flasher_failure flasher_last_failure();

// A failure's message: an error line, or, during an attempt that flasher_retry makes, kept for
// it and shown at debug level only, so that an error line always means the run failed.
void flasher_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An operation that the line may spoil, made up to `attempts` times: attempt(n) for n = 1, 2, ...
// until one returns true. During each attempt failures are kept (flasher_fail). After a failed
// attempt that the line caused (flasher_line_failure) with attempts left and, when recover is
// given, the line brought back by it, the kept message is shown as a warning, then
// "<again> (attempt <n + 1> of <attempts>)"; otherwise the kept message is the error, and false
// is returned.
template <typename Attempt>
bool flasher_retry(uint32_t attempts, const char* again, Attempt&& attempt, bool (*recover)() = nullptr);

// flasher_retry's loop, the attempt passed through a plain function.
bool flasher_retry_loop(uint32_t attempts, const char* again, bool (*call)(void*, uint32_t), void* attempt,
                        bool (*recover)());

template <typename Attempt>
bool flasher_retry(uint32_t attempts, const char* again, Attempt&& attempt, bool (*recover)()) {
  using attempt_type = std::remove_reference_t<Attempt>;
  return flasher_retry_loop(
      attempts, again, [](void* a, uint32_t n) { return static_cast<bool>((*static_cast<attempt_type*>(a))(n)); },
      const_cast<void*>(static_cast<const void*>(&attempt)), recover);
}

// The window: slots receive buffers of slot_size bytes (header included).
uint32_t flasher_slots();
uint32_t flasher_slot_size();
void flasher_set_slot_size(uint32_t slot_size);
// The rate of the line now, for the line time in every limit.
uint32_t flasher_line_rate();
void flasher_set_line_rate(uint32_t rate);
// How long count bytes take on the line now.
uint64_t flasher_line_time_ms(uint64_t count);

// The largest slot an announce may give, the size of frames read before one arrived.
constexpr uint32_t FLASHER_MAX_SLOT_SIZE = 8 + 0xFFFF;
