// -cg: FLASHER_READ streams the region in data responses, at most READ_WINDOW unacknowledged;
// each is acknowledged as it arrives, in order. FLASHER_READ_DONE brings the flasher's MD5 of
// what it read, compared with the MD5 of what arrived. A read spoiled by the line is stopped (any
// other request ends it on the flasher) and begun again, at most READ_ATTEMPTS times.
#include <cstring>

#include "bootloader/file_contents.h"
#include "bootloader/flasher/flasher_exchange.h"
#include "bootloader/flasher/flasher_ops.h"
#include "bootloader/flasher/flasher_timing.h"
#include "bootloader/progress.h"
#include "bootloader/rom/exchange.h"
#include "common/buffer.h"
#include "common/le_bytes.h"
#include "common/md5_digest.h"
#include "flasher/protocol.h"
#include "log/log.h"

namespace {

constexpr uint32_t READ_PACKET = 4096;
constexpr uint32_t READ_WINDOW = 4;
constexpr uint32_t READ_ATTEMPTS = 3;

// Ends a read that went wrong: an ANNOUNCE stops the flasher's read, and everything up to its
// answer is dropped.
bool stop_read() { return flasher_settle(flasher_line_time_ms(uint64_t{READ_WINDOW} * 2 * READ_PACKET)); }

// One attempt. An output written in place gets each packet as it arrives checked; an attempt
// after a failed one passes over what it already has, after checking that the flash gave the
// same bytes again. An output that cannot take the bytes fails the read, not only the attempt.
bool read_once(uint32_t address, uint32_t size, uint8_t* out, output_file& file) {
  uint8_t payload[16];
  put_payload_words(payload, address, size, READ_PACKET, READ_WINDOW);
  if (!flasher_request(FLASHER_READ, payload, sizeof payload)) return false;
  md5_context md5;
  md5_init(md5);
  progress_dots dots{(size + 1023) / 1024, 0};
  const data_transfer_scope transfer;
  flasher_answer a;
  uint32_t sequence = 0;
  for (uint32_t offset = 0; offset < size; ++sequence) {
    const uint32_t at = address + offset;
    const uint64_t limit = FLASHER_ANSWER_BASE_MS + flasher_line_time_ms(uint64_t{READ_WINDOW} * 2 * (READ_PACKET + 16)) +
                           READ_PACKET / FLASHER_READ_BYTES_PER_MS;
    if (!flasher_await(FLASHER_READ, at, flasher_clamp_ms(limit), a)) return false;
    const uint32_t expected = size - offset < READ_PACKET ? size - offset : READ_PACKET;
    if (a.response.value != sequence || a.response.data_size != expected) {
      flasher_fail("flasher: FLASHER_READ at 0x%08X: packet %u of %u bytes, expected packet %u of %u",
               at, static_cast<unsigned>(a.response.value), static_cast<unsigned>(a.response.data_size),
               static_cast<unsigned>(sequence), static_cast<unsigned>(expected));
      flasher_set_failure(flasher_failure::damaged);
      return false;
    }
    if (offset < file.written) {
      const uint64_t kept = file.written - offset < expected ? file.written - offset : expected;
      if (std::memcmp(out + offset, a.response.data, static_cast<size_t>(kept)) != 0) {
        log_line(LEVEL_ERROR,
                 "flasher: the flash at 0x%08X read differently than before; what was written to %s cannot be taken "
                 "back",
                 at, file.path);
        flasher_set_failure(flasher_failure::none);
        return false;
      }
    }
    std::memcpy(out + offset, a.response.data, expected);
    if (!output_file_stream(file, a.response.data, offset, expected)) {
      flasher_set_failure(flasher_failure::none);
      return false;
    }
    md5_update(md5, a.response.data, expected);
    offset += expected;
    uint8_t ack[4];
    put_u32le(ack, sequence);
    if (!flasher_request(FLASHER_READ_ACK, ack, sizeof ack)) return false;
    dots.advance(offset, size);
  }
  dots.finish();
  if (!flasher_await(FLASHER_READ_DONE, address, flasher_clamp_ms(FLASHER_ANSWER_BASE_MS + flasher_line_time_ms(64)),
                     a)) {
    return false;
  }
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_final(md5, digest);
  if (a.response.data_size != MD5_DIGEST_SIZE || std::memcmp(digest, a.response.data, MD5_DIGEST_SIZE) != 0) {
    flasher_fail("flasher: the %u bytes read at 0x%08X do not match the flasher's digest of them%s%s%s",
                 static_cast<unsigned>(size), address, file.direct ? "; what was written to " : "",
                 file.direct ? file.path : "", file.direct ? " cannot be taken back" : "");
    flasher_set_failure(flasher_failure::damaged);
    return false;
  }
  return true;
}

}  // namespace

bool flasher_read_into_file(uint32_t address, uint32_t size, output_file& out) {
  byte_buffer data = buffer_allocate(size);
  if (!data) {
    log_line(LEVEL_ERROR, "flasher: no memory for %u bytes", static_cast<unsigned>(size));
    return false;
  }
  log_print(LEVEL_ALWAYS, "Reading 0x%X bytes of flash at 0x%08X into %s\n", size, address, out.path);
  const uint64_t started = flasher_link_now_ms();
  if (size != 0 && !flasher_retry(READ_ATTEMPTS, "flasher: the line damaged a packet; reading again from the start",
                                  [&](uint32_t) { return read_once(address, size, data.get(), out); }, stop_read)) {
    return false;
  }
  if (!output_file_commit(out, data.get(), size)) return false;
  char took[96];
  flasher_describe_time(took, sizeof took, flasher_link_now_ms() - started, size);
  log_print(LEVEL_NORMAL, "Read %u %s at 0x%08X %s, verified\n", static_cast<unsigned>(size),
            size == 1 ? "byte" : "bytes", address, took);
  return true;
}
