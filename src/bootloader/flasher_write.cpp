// A write through the flasher (-cf with -cs): the file is compressed here (raw deflate), cut
// into packets that fill a slot, and each packet carries the number of bytes that inflating
// everything up to its end gives. WRITE_BEGIN erases the sectors the file touches, the packets
// follow with at most `slots` unanswered, WRITE_END checks that the stream ended at the file's
// size, and the flasher's MD5 of the region read back from the flash must equal the file's. Any
// failure ends the command with the command, the address and what the flasher answered.
#include <cstring>

#include "bootloader/erase_notes.h"
#include "bootloader/exchange.h"
#include "bootloader/flasher_exchange.h"
#include "bootloader/flasher_ops.h"
#include "bootloader/flasher_pack.h"
#include "bootloader/flasher_progress.h"
#include "bootloader/flasher_timing.h"
#include "bootloader/module_state.h"
#include "common/buffer.h"
#include "common/le_bytes.h"
#include "common/md5_digest.h"
#include "flasher/protocol.h"
#include "log/log.h"
#include "serial/serialport.h"

namespace {

constexpr uint32_t DATA_PACKET_WORDS = 8;  // sequence, end
// A write that the line spoils (a byte lost or changed: the flasher refuses the packet) is begun
// again, this often at most; a flash that does not hold what was written is never retried.
constexpr uint32_t WRITE_ATTEMPTS = 3;

struct flasher_write_state {
  bool written = false;  // a write through the flasher succeeded in this run
};

flasher_write_state state;

// After a failed packet the flasher still answers each packet that was on its way (refusing
// them): those answers are read and dropped, so that a fresh start of the write begins on a
// quiet line.
void await_outstanding(uint32_t count) {
  flasher_frame frame;
  const uint32_t slot_size = flasher_slot_size();
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t limit = FLASHER_ANSWER_BASE_MS + flasher_line_time_ms(uint64_t{2} * slot_size);
    if (flasher_link_receive_frame(frame, slot_size + 64, flasher_clamp_ms(limit)) == flasher_frame_result::timeout) {
      break;
    }
  }
  // Packets that the line merged or cut are answered fewer times, or later: whatever still comes
  // is dropped once the line is quiet.
  serialport_discard_input();
}

// The data packets with at most `window` unanswered. Each answer must name the packet it is for.
bool send_packets(const packed_file& packed, uint32_t address, uint32_t size, uint32_t lead, uint32_t window) {
  byte_buffer payload = buffer_allocate(uint64_t{DATA_PACKET_WORDS} + packed.chunk);
  if (!payload) return false;
  flasher_progress dots{(size - lead + 1023) / 1024, 0};
  const data_transfer_scope transfer;
  uint32_t sent = 0;
  uint32_t answered = 0;
  flasher_answer a;
  while (answered < packed.packets) {
    while (sent < packed.packets && sent - answered < window) {
      const uint32_t length = packed.packet_size(sent);
      put_u32le(payload.get(), sent);
      put_u32le(payload.get() + 4, packed.end(sent));
      std::memcpy(payload.get() + DATA_PACKET_WORDS, packed.bytes.get() + uint64_t{packed.chunk} * sent, length);
      log_line(LEVEL_TRACE, "flasher: packet %u, %u bytes, end %u", static_cast<unsigned>(sent),
               static_cast<unsigned>(length), static_cast<unsigned>(packed.end(sent)));
      if (!flasher_request(FLASHER_WRITE_DATA, payload.get(), static_cast<uint16_t>(DATA_PACKET_WORDS + length))) {
        return false;
      }
      ++sent;
    }
    const uint32_t before = answered == 0 ? 0 : packed.end(answered - 1);
    const uint32_t at = address + before;
    const uint64_t ahead = uint64_t{sent - answered} * 2 * flasher_slot_size();  // escapes at most double
    const uint64_t limit =
        FLASHER_ANSWER_BASE_MS + flasher_line_time_ms(ahead) + flasher_program_limit_ms(packed.end(answered) - before);
    if (!flasher_await(FLASHER_WRITE_DATA, at, flasher_clamp_ms(limit), a)) {
      if (flasher_line_failure()) await_outstanding(sent - answered - 1);
      return false;
    }
    if (a.response.value != answered) {
      flasher_fail("flasher: FLASHER_WRITE_DATA at 0x%08X: the answer is for packet %u, not %u", at,
               static_cast<unsigned>(a.response.value), static_cast<unsigned>(answered));
      return false;
    }
    const uint32_t end = packed.end(answered);
    dots.advance(end > lead ? end - lead : 0, size - lead);
    ++answered;
  }
  dots.finish();
  return true;
}

// One attempt at the write: begin (which erases), the packets, the end, the digest.
bool write_once(const packed_file& packed, const uint8_t* data, uint32_t size, uint32_t address, uint32_t lead,
                uint32_t window) {
  uint8_t begin[12];
  put_u32le(begin, address);
  put_u32le(begin + 4, size);
  put_u32le(begin + 8, packed.size);
  const uint32_t first = address / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  const uint32_t erased = (address + size + FLASHER_SECTOR_SIZE - 1) / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE - first;
  flasher_answer a;
  flasher_set_failure(flasher_failure::none);
  if (!flasher_exchange(FLASHER_WRITE_BEGIN, begin, sizeof begin, address, flasher_erase_limit_ms(first, erased), a)) {
    return false;
  }
  if (!send_packets(packed, address, size, lead, window)) return false;
  if (!flasher_exchange(FLASHER_WRITE_END, nullptr, 0, address, 0, a)) return false;
  if (a.response.value != size) {
    flasher_fail("flasher: FLASHER_WRITE_END at 0x%08X: %u bytes written, not %u", address,
             static_cast<unsigned>(a.response.value), static_cast<unsigned>(size));
    return false;
  }
  return flasher_verify_region(address, data, size, nullptr);
}

}  // namespace

bool flasher_verify_region(uint32_t address, const uint8_t* data, uint32_t size, const char* file) {
  uint8_t payload[8];
  put_u32le(payload, address);
  put_u32le(payload + 4, size);
  flasher_answer a;
  if (!flasher_exchange(FLASHER_MD5, payload, sizeof payload, address, size / FLASHER_READ_BYTES_PER_MS, a)) {
    return false;
  }
  if (a.response.data_size != MD5_DIGEST_SIZE) {
    flasher_fail("flasher: FLASHER_MD5 at 0x%08X answered %u bytes instead of a digest", address,
             static_cast<unsigned>(a.response.data_size));
    return false;
  }
  uint8_t expected[MD5_DIGEST_SIZE];
  md5_digest(data, size, expected);
  if (std::memcmp(expected, a.response.data, MD5_DIGEST_SIZE) == 0) return true;
  char want[2 * MD5_DIGEST_SIZE + 1];
  char got[2 * MD5_DIGEST_SIZE + 1];
  md5_hex(expected, want);
  md5_hex(a.response.data, got);
  if (file) {
    flasher_fail("the flash at 0x%08X differs from %s (MD5 %s, the file's %s): write the file again (-cf)", address,
                 file, got, want);
  } else {
    flasher_fail("flasher: the flash at 0x%08X does not hold what was written: MD5 %s, the file's is %s", address,
                 got, want);
  }
  return false;
}

// The write itself starts on the sector boundary at or below the address: that sector is erased
// anyway, so the bytes before the address are written as 0xFF, which leaves them erased.
int flasher_write(const uint8_t* file, uint32_t file_size, const char* name, uint32_t file_address) {
  if (!flasher_inside_chip("the write", file_address, file_size)) return 0;
  log_print(LEVEL_ERROR, "Uploading %i bytes from %s to flash at 0x%08X\n", static_cast<int>(file_size), name,
            file_address);
  if (file_size == 0) return 1;
  warn_erased_before(file_address);
  const uint64_t started = flasher_link_now_ms();
  const uint64_t sent_before = flasher_link_bytes_sent();
  const uint32_t lead = file_address % FLASHER_SECTOR_SIZE;
  const uint32_t address = file_address - lead;
  const uint32_t size = lead + file_size;
  byte_buffer padded;
  const uint8_t* data = file;
  if (lead != 0) {
    padded = buffer_allocate(size);
    if (!padded) {
      log_line(LEVEL_ERROR, "flasher: no memory for %u bytes", static_cast<unsigned>(size));
      return 0;
    }
    std::memset(padded.get(), 0xFF, lead);
    std::memcpy(padded.get() + lead, file, file_size);
    data = padded.get();
  }
  packed_file packed;
  packed.chunk = flasher_slot_size() - FLASHER_HEADER_SIZE - DATA_PACKET_WORDS;
  if (!pack_deflate(data, size, packed) || !pack_find_ends(packed, size)) {
    log_line(LEVEL_ERROR, "flasher: compressing %s failed", name);
    return 0;
  }
  log_line(LEVEL_INFO, "compressed %u bytes to %u, %u packets", static_cast<unsigned>(size),
           static_cast<unsigned>(packed.size), static_cast<unsigned>(packed.packets));
  // A write begun again has one packet in flight at a time: then nothing arrives while the
  // flasher programs, and a chip whose UART lost bytes under the full window gets none to lose.
  for (uint32_t attempt = 1;; ++attempt) {
    flasher_defer_failures(attempt < WRITE_ATTEMPTS);
    const bool done = write_once(packed, data, size, address, lead, attempt == 1 ? flasher_slots() : 1);
    flasher_defer_failures(false);
    if (done) break;
    if (attempt == WRITE_ATTEMPTS) return 0;  // reported as it happened
    if (!flasher_line_failure()) {
      log_line(LEVEL_ERROR, "%s", flasher_last_failure_text());
      return 0;
    }
    log_line(LEVEL_WARNING, "%s", flasher_last_failure_text());
    log_line(LEVEL_WARNING, "flasher: the line lost or damaged a packet; writing again from the start (attempt %u of %u)",
             static_cast<unsigned>(attempt + 1), WRITE_ATTEMPTS);
  }
  char took[96];
  flasher_describe_time(took, sizeof took, flasher_link_now_ms() - started, file_size);
  const uint64_t sent = flasher_link_bytes_sent() - sent_before;
  log_print(LEVEL_WARNING, "Wrote %u bytes at 0x%08X, %llu bytes sent, %s, verified\n", static_cast<unsigned>(file_size),
            file_address, static_cast<unsigned long long>(sent), took);
  state.written = true;
  return 1;
}

bool flasher_write_done() { return state.written; }

void flasher_clear_written() { state.written = false; }

void espcomm_flasher_write_reset_state() { state = flasher_write_state{}; }
