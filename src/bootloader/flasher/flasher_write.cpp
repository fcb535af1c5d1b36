// A write through the flasher (-cf with -cs). First the flasher hashes the region sector by
// sector and only the sectors whose MD5 differs from the file's are written (-cw writes them
// all): in the daily loop of building and flashing most sectors already hold their bytes. A
// region whose first sector reads erased, where the file's does not, is taken for erased flash
// (a new chip, or one after -ce) and written whole without that comparison, which would read
// the whole region before the first packet. Each run of changed sectors is compressed here (raw
// deflate), cut into packets that fill a slot, and each packet carries the number of bytes that
// inflating everything up to its end gives. WRITE_BEGIN opens the run, the packets follow with
// at most `slots` unanswered while the flasher erases each sector or block just ahead of its
// data and reads back what it has programmed, and WRITE_END waits for the last program and
// read, checks that the stream ended at the run's size and answers the MD5 of the run as read
// back from the flash, which must equal the file's.
// What the flash holds at the end decides success:
// - nothing written: the comparison's digest of every sector is the file's;
// - the whole region written as one run: its read-back digest, and the first sector hashed once
//   more at the end (a flash smaller than its ID says wraps the later addresses onto it);
// - other runs: their read-back digests, and the MD5 of the whole region read at the end.
// Any failure ends the command with the command, the address and what the flasher answered.
#include <cstring>

#include "bootloader/erase_notes.h"
#include "bootloader/flasher/flasher_exchange.h"
#include "bootloader/flasher/flasher_ops.h"
#include "bootloader/flasher/flasher_pack.h"
#include "bootloader/flasher/flasher_timing.h"
#include "bootloader/module_state.h"
#include "bootloader/progress.h"
#include "bootloader/rom/exchange.h"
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

// Sectors hashed in one FLASHER_HASH: as many as one answer holds.
constexpr uint32_t HASH_SECTORS = FLASHER_HASH_PIECES_MAX;

struct flasher_write_state {
  bool written = false;       // a write through the flasher succeeded in this run
  bool every_sector = false;  // -cw: write every sector, also those that already hold their bytes
};

flasher_write_state state;


// The data packets with at most `window` unanswered. Each answer must name the packet it is for.
// The dots of one write over all its runs: done counts the region's bytes of the runs before
// this one, total those of all of them; the 0xFF bytes before the file's address (skip, when the
// first sector is written) are no file data and get no dots.
struct write_progress {
  progress_dots dots;
  uint32_t done = 0;
  uint32_t total = 0;
  uint32_t skip = 0;

  void advance(uint32_t end) { dots.advance(end > skip ? end - skip : 0, total - skip); }
};

bool send_packets(const packed_file& packed, uint32_t address, uint32_t size, uint32_t window,
                  write_progress& progress) {
  byte_buffer payload = buffer_allocate(uint64_t{DATA_PACKET_WORDS} + packed.chunk);
  if (!payload) {
    log_line(LEVEL_ERROR, "flasher: no memory for %u bytes", static_cast<unsigned>(DATA_PACKET_WORDS + packed.chunk));
    return false;
  }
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
    const uint64_t limit = FLASHER_ANSWER_BASE_MS + flasher_line_time_ms(ahead) +
                           flasher_data_limit_ms(address, size, before, packed.end(answered));
    if (!flasher_await(FLASHER_WRITE_DATA, at, flasher_clamp_ms(limit), a)) {
      // The flasher still works through the packets that were on their way (refusing them or
      // not): everything up to the answer of an announce sent behind them is dropped, so that a
      // fresh start of the write begins on a quiet line, with no late answer taken for its own.
      if (flasher_line_failure()) {
        flasher_settle(flasher_line_time_ms(ahead) + flasher_data_limit_ms(address, size, before, packed.end(sent - 1)));
        serialport_discard_input();
      }
      return false;
    }
    if (a.response.value != answered) {
      flasher_fail("flasher: FLASHER_WRITE_DATA at 0x%08X: the answer is for packet %u, not %u", at,
               static_cast<unsigned>(a.response.value), static_cast<unsigned>(answered));
      return false;
    }
    progress.advance(progress.done + packed.end(answered));
    ++answered;
  }
  return true;
}

// Compresses a run and cuts it into packets that fill a slot.
bool pack_run(const uint8_t* data, uint32_t size, uint32_t address, packed_file& packed) {
  packed.chunk = flasher_slot_size() - FLASHER_HEADER_SIZE - DATA_PACKET_WORDS;
  if (!pack_deflate(data, size, packed) || !pack_find_ends(packed, size)) {
    log_line(LEVEL_ERROR, "flasher: compressing %u bytes for 0x%08X failed", static_cast<unsigned>(size), address);
    return false;
  }
  return true;
}

// A digest of the flash against the MD5 of the file's bytes: both in hexadecimal when they differ.
struct digest_check {
  char got[2 * MD5_DIGEST_SIZE + 1] = {};
  char want[2 * MD5_DIGEST_SIZE + 1] = {};

  bool differs(const uint8_t* digest, const uint8_t* data, uint32_t size) {
    uint8_t expected[MD5_DIGEST_SIZE];
    md5_digest(data, size, expected);
    if (std::memcmp(expected, digest, MD5_DIGEST_SIZE) == 0) return false;
    md5_hex(digest, got);
    md5_hex(expected, want);
    return true;
  }
};

// Whether digest, the flash's MD5 of [address, address + size), is that of data; when not, the
// failure says so (and is never retried: the flash does not hold what was written).
bool digest_matches(const uint8_t* digest, const uint8_t* data, uint32_t size, uint32_t address) {
  digest_check check;
  if (!check.differs(digest, data, size)) return true;
  flasher_fail("flasher: the flash at 0x%08X does not hold what was written: MD5 %s, the file's is %s", address,
               check.got, check.want);
  return false;
}

// One run of changed sectors: begin, the packets (the flasher erases as they come), the end.
// whole: the region compressed beforehand, for the run that is the whole region, or null.
bool write_run(const uint8_t* data, uint32_t size, uint32_t address, uint32_t window, write_progress& progress,
               packed_file* whole) {
  packed_file own;
  packed_file& packed = whole ? *whole : own;
  if (!whole && !pack_run(data, size, address, packed)) return false;
  log_line(LEVEL_INFO, "compressed %u bytes at 0x%08X to %u, %u packets", static_cast<unsigned>(size), address,
           static_cast<unsigned>(packed.size), static_cast<unsigned>(packed.packets));
  uint8_t begin[12];
  put_u32le(begin, address);
  put_u32le(begin + 4, size);
  put_u32le(begin + 8, packed.size);
  flasher_answer a;
  if (!flasher_exchange(FLASHER_WRITE_BEGIN, begin, sizeof begin, address, 0, a)) return false;
  if (!send_packets(packed, address, size, window, progress)) return false;
  // The end waits for the programs and erases still queued behind the last answer, and for the
  // read-back of what the flash was too busy to read back while the data came.
  const uint32_t last = packed.packets < 2 ? 0 : packed.end(packed.packets - 2);
  const uint64_t end_limit = flasher_data_limit_ms(address, size, last, size) + size / FLASHER_READ_BYTES_PER_MS;
  if (!flasher_exchange(FLASHER_WRITE_END, nullptr, 0, address, flasher_clamp_ms(end_limit), a)) return false;
  if (a.response.value != size) {
    flasher_fail("flasher: FLASHER_WRITE_END at 0x%08X: %u bytes written, not %u", address,
                 static_cast<unsigned>(a.response.value), static_cast<unsigned>(size));
    return false;
  }
  if (a.response.data_size != MD5_DIGEST_SIZE) {
    flasher_fail("flasher: FLASHER_WRITE_END at 0x%08X answered %u bytes instead of a digest", address,
                 static_cast<unsigned>(a.response.data_size));
    return false;
  }
  if (!digest_matches(a.response.data, data, size, address)) return false;
  progress.done += size;
  return true;
}

// A sector to write (a byte of changed): one that holds data, or one that reads all 0xFF, which
// the flasher writes without erasing it.
constexpr uint8_t CHANGED = 1;
constexpr uint8_t CHANGED_BLANK = 2;

// Whether digest is that of n bytes of 0xFF, as an erased sector reads.
bool is_blank(const uint8_t* digest, uint32_t n) {
  uint8_t erased[256];
  std::memset(erased, 0xFF, sizeof erased);
  md5_context md5;
  md5_init(md5);
  for (uint32_t left = n; left != 0;) {
    const uint32_t piece = left < sizeof erased ? left : static_cast<uint32_t>(sizeof erased);
    md5_update(md5, erased, piece);
    left -= piece;
  }
  uint8_t blank[MD5_DIGEST_SIZE];
  md5_final(md5, blank);
  return std::memcmp(blank, digest, MD5_DIGEST_SIZE) == 0;
}

// Sends a FLASHER_HASH of [at, at + length) in sectors (at most HASH_SECTORS of them).
bool send_hash(uint32_t at, uint32_t length) {
  uint8_t request[12];
  put_u32le(request, at);
  put_u32le(request + 4, length);
  put_u32le(request + 8, FLASHER_SECTOR_SIZE);
  return flasher_request(FLASHER_HASH, request, sizeof request);
}

// Awaits the answer to send_hash(at, length): one digest for each of its count sectors. extra_ms:
// what the host did meanwhile, on top of the flasher's time.
bool await_hash(uint32_t at, uint32_t length, uint32_t count, uint64_t extra_ms, flasher_answer& a) {
  const uint64_t limit = FLASHER_ANSWER_BASE_MS + flasher_line_time_ms(12u + 16u) + length / FLASHER_READ_BYTES_PER_MS +
                         extra_ms;
  if (!flasher_await(FLASHER_HASH, at, flasher_clamp_ms(limit), a)) return false;
  if (a.response.value != count || a.response.data_size != count * MD5_DIGEST_SIZE) {
    flasher_fail("flasher: FLASHER_HASH at 0x%08X answered %u digests in %u bytes instead of %u", at,
                 static_cast<unsigned>(a.response.value), static_cast<unsigned>(a.response.data_size),
                 static_cast<unsigned>(count));
    return false;
  }
  return true;
}

// The flash's MD5 of the region's first sector (or of the whole region when shorter) into
// digest; n gets its length.
bool hash_first_sector(uint32_t address, uint32_t size, uint8_t* digest, uint32_t& n) {
  n = size < FLASHER_SECTOR_SIZE ? size : FLASHER_SECTOR_SIZE;
  flasher_answer a;
  if (!send_hash(address, n) || !await_hash(address, n, 1, 0, a)) return false;
  std::memcpy(digest, a.response.data, MD5_DIGEST_SIZE);
  return true;
}

// Marks in changed (a byte for each sector of [address, address + size), address on a sector)
// the sectors whose MD5 on the flash differs from data's; the last sector's digest covers only
// the bytes inside the region. While the flasher hashes the first sectors, the whole region is
// compressed into whole (a first write writes every sector); whole.size stays 0 when that
// failed, and the run is compressed again when it is written.
bool find_changed(const uint8_t* data, uint32_t size, uint32_t address, uint8_t* changed, packed_file& whole) {
  const uint32_t sectors = (size + FLASHER_SECTOR_SIZE - 1) / FLASHER_SECTOR_SIZE;
  for (uint32_t first = 0; first < sectors; first += HASH_SECTORS) {
    const uint32_t count = sectors - first < HASH_SECTORS ? sectors - first : HASH_SECTORS;
    const uint32_t from = first * FLASHER_SECTOR_SIZE;
    const uint32_t length = size - from < count * FLASHER_SECTOR_SIZE ? size - from : count * FLASHER_SECTOR_SIZE;
    flasher_answer a;
    if (!send_hash(address + from, length)) return false;
    const uint64_t started = flasher_link_now_ms();
    if (first == 0 && !pack_run(data, size, address, whole)) whole.size = 0;
    if (!await_hash(address + from, length, count, flasher_link_now_ms() - started, a)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t at = from + i * FLASHER_SECTOR_SIZE;
      const uint32_t n = size - at < FLASHER_SECTOR_SIZE ? size - at : FLASHER_SECTOR_SIZE;
      const uint8_t* digest = a.response.data + i * MD5_DIGEST_SIZE;
      uint8_t expected[MD5_DIGEST_SIZE];
      md5_digest(data + at, n, expected);
      changed[first + i] = std::memcmp(expected, digest, MD5_DIGEST_SIZE) == 0 ? 0 : CHANGED;
      if (changed[first + i] && is_blank(digest, n)) changed[first + i] = CHANGED_BLANK;
    }
  }
  return true;
}

// Whether the region looks erased: its first sector reads all 0xFF on the flash and holds
// data in the file. Then every sector is taken as changed and the region is compressed whole
// into whole (whole.size stays 0 when that failed: the run is compressed again when written).
// A guess: a sector further on that already held its bytes is written again, and nothing is
// lost but time.
bool looks_erased(const uint8_t* data, uint32_t size, uint32_t address, bool& erased, packed_file& whole) {
  uint8_t digest[MD5_DIGEST_SIZE];
  uint32_t n = 0;
  if (!hash_first_sector(address, size, digest, n)) return false;
  uint8_t file_digest[MD5_DIGEST_SIZE];
  md5_digest(data, n, file_digest);
  erased = is_blank(digest, n) && !is_blank(file_digest, n);
  if (erased && !pack_run(data, size, address, whole)) whole.size = 0;
  return true;
}

// The first sector of a region written whole, hashed again once the whole run is written and
// read back: a later address that the flash wrapped onto it shows here.
bool first_sector_kept(const uint8_t* data, uint32_t size, uint32_t address) {
  uint8_t digest[MD5_DIGEST_SIZE];
  uint32_t n = 0;
  if (!hash_first_sector(address, size, digest, n)) return false;
  digest_check check;
  if (!check.differs(digest, data, n)) return true;
  flasher_fail("flasher: the sector at 0x%08X changed after it was written and read back (MD5 %s, the file's %s): "
               "the flash may hold less than its ID says, so that later addresses wrap onto it",
               address, check.got, check.want);
  return false;
}

// How many sectors a write changed and how many of the file's bytes they hold (the bytes that
// went over the line, compressed), and whether the sector before the file's address was said to
// be erased.
struct write_outcome {
  uint32_t changed_sectors = 0;
  uint32_t file_bytes = 0;
  bool warned_head = false;
};

// One attempt at the write: the sectors compared, each run of changed ones written, the whole
// region's digest. lead is the number of 0xFF bytes before the file's address. The bytes of the
// first sector before that address are lost only when that sector is written and held data: the
// warning comes after the comparison, before the erase.
bool write_once(const uint8_t* data, uint32_t size, uint32_t address, uint32_t lead, uint32_t window,
                uint8_t* changed, write_outcome& outcome) {
  const uint32_t sectors = (size + FLASHER_SECTOR_SIZE - 1) / FLASHER_SECTOR_SIZE;
  flasher_set_failure(flasher_failure::none);
  packed_file whole;
  bool erased = false;
  if (!state.every_sector && !looks_erased(data, size, address, erased, whole)) return false;
  if (state.every_sector || erased) {
    std::memset(changed, CHANGED, sectors);
    if (erased) changed[0] = CHANGED_BLANK;
  } else if (!find_changed(data, size, address, changed, whole)) {
    return false;
  }
  if (lead != 0 && changed[0] == CHANGED && !outcome.warned_head) {
    warn_erased_before(address + lead);
    outcome.warned_head = true;
  }
  write_progress progress;
  outcome.changed_sectors = 0;
  for (uint32_t i = 0; i < sectors; ++i) {
    if (!changed[i]) continue;
    ++outcome.changed_sectors;
    const uint32_t at = i * FLASHER_SECTOR_SIZE;
    progress.total += size - at < FLASHER_SECTOR_SIZE ? size - at : FLASHER_SECTOR_SIZE;
  }
  progress.skip = changed[0] ? lead : 0;
  progress.dots.total_dots = (progress.total - progress.skip + 1023) / 1024;
  outcome.file_bytes = progress.total - progress.skip;
  bool whole_region = false;
  for (uint32_t i = 0; i < sectors;) {
    if (!changed[i]) {
      ++i;
      continue;
    }
    uint32_t end = i;
    while (end < sectors && changed[end]) ++end;
    const uint32_t at = i * FLASHER_SECTOR_SIZE;
    const uint32_t stop = end * FLASHER_SECTOR_SIZE < size ? end * FLASHER_SECTOR_SIZE : size;
    whole_region = at == 0 && stop == size;
    if (!write_run(data + at, stop - at, address + at, window, progress, whole_region && whole.size != 0 ? &whole : nullptr)) {
      return false;
    }
    i = end;
  }
  progress.dots.finish();
  if (outcome.changed_sectors == 0) return true;
  if (whole_region) return first_sector_kept(data, size, address);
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
  if (!file) return digest_matches(a.response.data, data, size, address);
  digest_check check;
  if (!check.differs(a.response.data, data, size)) return true;
  flasher_fail("the flash at 0x%08X differs from %s (MD5 %s, the file's %s): write the file again (-cf)", address, file,
               check.got, check.want);
  return false;
}

// The write itself starts on the sector boundary at or below the address: that sector is erased
// anyway, so the bytes before the address are written as 0xFF, which leaves them erased.
bool flasher_write(const uint8_t* file, uint32_t file_size, const char* name, uint32_t file_address) {
  if (!flasher_inside_chip("the write", file_address, file_size)) return false;
  log_print(LEVEL_ALWAYS, "Uploading %i bytes from %s to flash at 0x%08X\n", static_cast<int>(file_size), name,
            file_address);
  if (file_size == 0) return true;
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
      return false;
    }
    std::memset(padded.get(), 0xFF, lead);
    std::memcpy(padded.get() + lead, file, file_size);
    data = padded.get();
  }
  const uint32_t sectors = (size + FLASHER_SECTOR_SIZE - 1) / FLASHER_SECTOR_SIZE;
  byte_buffer changed = buffer_allocate(sectors);
  if (!changed) {
    log_line(LEVEL_ERROR, "flasher: no memory for %u bytes", static_cast<unsigned>(sectors));
    return false;
  }
  write_outcome outcome;
  // A write begun again has one packet in flight at a time: then nothing arrives while the
  // flasher programs, and a chip whose UART lost bytes under the full window gets none to lose.
  // It compares the sectors again, so what the cut-off attempt wrote whole is not written twice.
  const bool written = flasher_retry(
      WRITE_ATTEMPTS, "flasher: the line lost or damaged a packet; writing again from the start", [&](uint32_t attempt) {
        return write_once(data, size, address, lead, attempt == 1 ? flasher_slots() : 1, changed.get(), outcome);
      });
  if (!written) return false;
  // The rate is that of the file's bytes that went over the line; a rewrite that sent none has none.
  char took[96];
  flasher_describe_time(took, sizeof took, flasher_link_now_ms() - started, outcome.file_bytes);
  const uint64_t sent = flasher_link_bytes_sent() - sent_before;
  log_print(LEVEL_NORMAL, "Wrote %u %s at 0x%08X: %u of %u %s changed, %llu bytes sent, %s%s, verified\n",
            static_cast<unsigned>(file_size), file_size == 1 ? "byte" : "bytes", file_address,
            static_cast<unsigned>(outcome.changed_sectors), static_cast<unsigned>(sectors),
            sectors == 1 ? "sector" : "sectors", static_cast<unsigned long long>(sent), took,
            outcome.file_bytes == 0 ? " (no file data sent)" : "");
  state.written = true;
  return true;
}

bool flasher_write_done() { return state.written; }

void flasher_clear_written() { state.written = false; }

void flasher_write_every_sector(bool on) { state.every_sector = on; }

void flasher_write_reset_state() { state = flasher_write_state{}; }
