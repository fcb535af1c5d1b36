// -cs and the commands that go through the flasher: loading it, the rate switch, compressed
// writes checked by digest, exact erases, the chip erase and the restart.
//
// Loading: each segment of the image goes into RAM through RAM_DOWNLOAD_BEGIN and _DATA, then
// RAM_DOWNLOAD_FINISH jumps to the entry. That request is not awaited as an exchange: the next
// frame on the line is the flasher's announce (a ROM that answers before it jumps sends its
// answer first, which is skipped). The announce gives the number of receive slots and their
// size, which bound every later request and the window of requests in flight.
//
// A write (-cf): the file is compressed here (raw deflate), cut into packets that fill a slot,
// and each packet carries the number of bytes that inflating everything up to its end gives
// (found by inflating here, packet by packet, as the flasher will). WRITE_BEGIN erases the
// sectors the file touches, the packets follow with at most `slots` unanswered, WRITE_END checks
// that the stream ended at the file's size, and the flasher's MD5 of the region read back from
// the flash must equal the file's. Any failure ends the command with the command, the address and
// what the flasher answered; the application is then not started.
//
// Time limits follow the work the chip does, never the bytes on the line alone: an erase gets
// what the flash chip's datasheet allows at most per sector and per block, a data packet what
// programming its inflated bytes takes at most, plus the line time of the requests ahead of it.
#include "bootloader/flasher.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bootloader/chip_info.h"
#include "bootloader/espcomm.h"
#include "bootloader/exchange.h"
#include "bootloader/flasher_program.h"
#include "bootloader/flasher_link.h"
#include "bootloader/link.h"
#include "bootloader/module_state.h"
#include "bootloader/ram_download.h"
#include "common/buffer.h"
#include "common/bytes.h"
#include "common/md5.h"
#include "common/numbers.h"
#include "flasher/protocol.h"
#include "log/log.h"
#include "serial/serialport.h"

namespace {

constexpr uint32_t ANNOUNCE_LIMIT_MS = 3000;  // from the jump to the announce
constexpr uint32_t ANSWER_BASE_MS = 3000;     // every answer, on top of the work it waits for
constexpr uint32_t RATE_CONFIRM_ATTEMPTS = 3;
constexpr uint32_t RATE_CONFIRM_MS = 1000;
constexpr uint32_t ANNOUNCE_DATA_SIZE = 12;  // version, slots, slot size
constexpr uint32_t MAX_SLOTS = 64;
constexpr uint32_t MIN_SLOT_SIZE = 256;
constexpr uint32_t MAX_SLOT_SIZE = FLASHER_HEADER_SIZE + 0xFFFF;
constexpr uint32_t DATA_PACKET_WORDS = 8;  // sequence, end
constexpr uint32_t PROGRESS_LINE_DOTS = 80;
// Worst cases of the flash chips on these modules (datasheet maxima): the limits must hold for a
// slow chip, and only a chip that does not answer at all runs into them.
constexpr uint32_t SECTOR_ERASE_MAX_MS = 400;
constexpr uint32_t BLOCK_ERASE_MAX_MS = 2000;
constexpr uint32_t PAGE_PROGRAM_MAX_MS = 4;
constexpr uint32_t INFLATE_BYTES_PER_MS = 10000;  // far below the chip's speed
constexpr uint32_t READ_BYTES_PER_MS = 100;       // reading and hashing for MD5, far below too
constexpr uint32_t SCRATCH_SIZE = 65536;
// A write that the line spoils (a byte lost or changed: the flasher refuses the packet) is begun
// again, this often at most; a flash that does not hold what was written is never retried.
constexpr uint32_t WRITE_ATTEMPTS = 3;

// Why the last awaited answer was not a good one.
enum class failure { none, timeout, damaged, wrong_answer, refused };

struct flasher_state {
  bool requested = false;  // -cs given
  uint32_t rate = 0;       // its value; 0 keeps the rate
  bool running = false;    // the flasher has announced itself on the open connection
  uint32_t slots = 0;
  uint32_t slot_size = 0;
  uint32_t line_rate = 0;  // the rate of the line now
  bool written = false;    // a write through the flasher succeeded in this run
  failure last_failure = failure::none;
  uint8_t last_error = FLASHER_ERROR_NONE;  // of a refusal
  uint32_t jedec_id = 0;    // the flash chip's, read when the flasher starts
  uint32_t flash_size = 0;  // from it; 0 when it gives no size
};

flasher_state state;

const char* command_name(uint8_t command) {
  switch (command) {
    case FLASHER_ANNOUNCE:
      return "FLASHER_ANNOUNCE";
    case FLASHER_SET_BAUD:
      return "FLASHER_SET_BAUD";
    case FLASHER_ERASE:
      return "FLASHER_ERASE";
    case FLASHER_WRITE_BEGIN:
      return "FLASHER_WRITE_BEGIN";
    case FLASHER_WRITE_DATA:
      return "FLASHER_WRITE_DATA";
    case FLASHER_WRITE_END:
      return "FLASHER_WRITE_END";
    case FLASHER_MD5:
      return "FLASHER_MD5";
    case FLASHER_READ:
      return "FLASHER_READ";
    case FLASHER_READ_DONE:
      return "FLASHER_READ_DONE";
    case FLASHER_FLASH_ID:
      return "FLASHER_FLASH_ID";
    case FLASHER_REBOOT:
      return "FLASHER_REBOOT";
    default:
      return "an unknown command";
  }
}

const char* error_text(uint8_t error) {
  switch (error) {
    case FLASHER_ERROR_NONE:
      return "no error given";
    case FLASHER_ERROR_CHECKSUM:
      return "the request's CRC-32 does not match its payload";
    case FLASHER_ERROR_LENGTH:
      return "the payload length is wrong for the command";
    case FLASHER_ERROR_COMMAND:
      return "unknown command";
    case FLASHER_ERROR_SEQUENCE:
      return "a data packet out of order";
    case FLASHER_ERROR_INFLATE:
      return "the compressed data is malformed";
    case FLASHER_ERROR_SIZE:
      return "the inflated bytes disagree with the size";
    case FLASHER_ERROR_ERASE:
      return "the flash erase failed";
    case FLASHER_ERROR_PROGRAM:
      return "programming the flash failed";
    case FLASHER_ERROR_READ:
      return "reading the flash failed";
    case FLASHER_ERROR_ALIGNMENT:
      return "an address or size not on a sector, or past 16 MiB";
    case FLASHER_ERROR_OVERRUN:
      return "the chip's UART lost received bytes";
    case FLASHER_ERROR_NOT_BEGUN:
      return "no write begun (an earlier packet failed)";
    case FLASHER_ERROR_FRAME:
      return "a damaged frame";
    case FLASHER_ERROR_RATE:
      return "the chip's UART cannot run at that rate";
    case FLASHER_ERROR_SELF_TEST:
      return "the flasher's check of its own inflater, CRC-32 and MD5 failed on this chip";
    default:
      return "an error code this quarvel does not know";
  }
}

uint32_t clamp_ms(uint64_t ms) { return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(ms); }

// How long count bytes take on the line at its current rate, 10 bits a byte, rounded up.
uint64_t line_ms(uint64_t count) {
  const uint64_t rate = state.line_rate == 0 ? 115200 : state.line_rate;
  return (count * 10 * 1000 + rate - 1) / rate;
}

// The most an erase of [address, address + size) takes, planned as the flasher plans it: whole
// aligned 64 KiB blocks at once, the other sectors one by one.
uint64_t erase_limit_ms(uint32_t address, uint32_t size) {
  uint64_t ms = 0;
  uint64_t at = address;
  const uint64_t end = uint64_t{address} + size;
  while (at < end) {
    if (at % FLASHER_BLOCK_SIZE == 0 && end - at >= FLASHER_BLOCK_SIZE) {
      ms += BLOCK_ERASE_MAX_MS;
      at += FLASHER_BLOCK_SIZE;
    } else {
      ms += SECTOR_ERASE_MAX_MS;
      at += FLASHER_SECTOR_SIZE;
    }
  }
  return ms;
}

uint64_t program_limit_ms(uint64_t bytes) {
  return (bytes + FLASHER_PAGE_SIZE - 1) / FLASHER_PAGE_SIZE * PAGE_PROGRAM_MAX_MS + bytes / INFLATE_BYTES_PER_MS;
}

// The response to a request that the caller awaits: its frame and the parsed fields.
struct answer {
  flasher_frame frame;
  flasher_response response;
};


// Failures that the line causes (a byte lost or changed on the way, in either direction): the
// flasher is fine and a fresh start of the write can succeed.
bool line_failure() {
  if (state.last_failure == failure::damaged) return true;
  if (state.last_failure != failure::refused) return false;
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

// Reads frames until the answer to command arrives: frames that are not flasher responses
// (text, bytes sent at another rate) are skipped; a damaged response, an answer to another
// command, a refusal or the time running out fail with a message that names the command, the
// address it was about and what came back.
bool await_answer(uint8_t command, uint32_t address, uint32_t timeout_ms, answer& a) {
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
      log_line(LEVEL_ERROR, "flasher: the answer to %s at 0x%08X arrived damaged (no end of frame)",
               command_name(command), address);
      state.last_failure = failure::damaged;
      return false;
    }
    if (got == flasher_frame_result::timeout) {
      log_line(LEVEL_ERROR, "flasher: no answer to %s at 0x%08X within %.1f s", command_name(command), address,
               timeout_ms / 1000.0);
      state.last_failure = failure::timeout;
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
      log_line(LEVEL_ERROR, "flasher: the answer to %s at 0x%08X arrived damaged (%s)", command_name(command),
               address,
               check == flasher_response_check::bad_crc ? "CRC-32 wrong"
               : check == flasher_response_check::bad_length ? "length wrong"
                                                              : "direction wrong");
      state.last_failure = failure::damaged;
      return false;
    }
    if (a.response.command != command) {
      log_line(LEVEL_ERROR, "flasher: %s at 0x%08X was answered by %s (0x%02X)", command_name(command), address,
               command_name(a.response.command), a.response.command);
      state.last_failure = failure::wrong_answer;
      return false;
    }
    if (a.response.status != FLASHER_STATUS_OK) {
      log_line(LEVEL_ERROR, "flasher: %s at 0x%08X failed: status %u, error 0x%02X: %s", command_name(command),
               address, a.response.status, a.response.error, error_text(a.response.error));
      state.last_failure = failure::refused;
      state.last_error = a.response.error;
      return false;
    }
    state.last_failure = failure::none;
    return true;
  }
}

bool request(uint8_t command, const uint8_t* payload, uint16_t length) {
  if (flasher_link_send(command, payload, length)) return true;
  log_line(LEVEL_ERROR, "flasher: %s could not be sent", command_name(command));
  return false;
}

// A request and its answer, one at a time.
bool exchange(uint8_t command, const uint8_t* payload, uint16_t length, uint32_t address, uint64_t work_ms,
              answer& a) {
  if (!request(command, payload, length)) return false;
  return await_answer(command, address, clamp_ms(ANSWER_BASE_MS + line_ms(length + 16u) + work_ms), a);
}

// The announce's fields, checked; false with a message when it is not one this quarvel speaks.
bool take_announce(const flasher_response& r) {
  if (r.value != FLASHER_MAGIC || r.data_size != ANNOUNCE_DATA_SIZE) {
    log_line(LEVEL_ERROR, "flasher: the announce is not the flasher's (value 0x%08X, %u bytes of data)", r.value,
             static_cast<unsigned>(r.data_size));
    return false;
  }
  const uint32_t version = get_u32le(r.data);
  const uint32_t slots = get_u32le(r.data + 4);
  const uint32_t slot_size = get_u32le(r.data + 8);
  if (version != FLASHER_PROTOCOL_VERSION) {
    log_line(LEVEL_ERROR, "flasher: protocol version %u announced, this quarvel speaks version %u",
             static_cast<unsigned>(version), FLASHER_PROTOCOL_VERSION);
    return false;
  }
  if (slots == 0 || slots > MAX_SLOTS || slot_size < MIN_SLOT_SIZE || slot_size > MAX_SLOT_SIZE) {
    log_line(LEVEL_ERROR, "flasher: announced %u slots of %u bytes, outside what this quarvel accepts",
             static_cast<unsigned>(slots), static_cast<unsigned>(slot_size));
    return false;
  }
  state.slots = slots;
  state.slot_size = slot_size;
  log_line(LEVEL_DEBUG, "flasher: version %u, %u slots of %u bytes", static_cast<unsigned>(version),
           static_cast<unsigned>(slots), static_cast<unsigned>(slot_size));
  return true;
}

// Waits for the announce after the jump; a ROM answer to RAM_DOWNLOAD_FINISH and anything that
// is not a flasher response are skipped.
bool await_announce(uint32_t entry) {
  const uint64_t deadline = flasher_link_now_ms() + ANNOUNCE_LIMIT_MS;
  answer a;
  for (;;) {
    const uint64_t now = flasher_link_now_ms();
    const flasher_frame_result got =
        now >= deadline ? flasher_frame_result::timeout
                        : flasher_link_receive_frame(a.frame, MAX_SLOT_SIZE, static_cast<uint32_t>(deadline - now));
    if (got == flasher_frame_result::timeout) {
      log_line(LEVEL_ERROR,
               "flasher: no announce within %u s of the jump to 0x%08X; the chip is not in its bootloader now, "
               "reset it",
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
               a.response.error, error_text(a.response.error));
      return false;
    }
    return take_announce(a.response);
  }
}

bool load_and_start() {
  const size_t count = flasher_segment_count();
  const uint32_t entry = flasher_entry_address();
  log_line(LEVEL_INFO, "loading the flasher (%u segments, entry 0x%08X)", static_cast<unsigned>(count), entry);
  for (size_t i = 0; i < count; ++i) {
    const flasher_image_segment segment = flasher_segment_at(i);
    log_line(LEVEL_DEBUG, "flasher: segment of %u bytes at 0x%08X", static_cast<unsigned>(segment.size),
             segment.address);
    if (!espcomm_ram_begin(segment.size, segment.address) ||
        !espcomm_ram_blocks(segment.bytes, segment.size, false)) {
      log_line(LEVEL_ERROR, "flasher: the RAM download of %u bytes at 0x%08X failed",
               static_cast<unsigned>(segment.size), segment.address);
      return false;
    }
  }
  uint8_t finish[8];
  put_u32le(finish, 0);  // do not stay in the bootloader: jump
  put_u32le(finish + 4, entry);
  if (!flasher_link_send_frame(RAM_DOWNLOAD_FINISH, 0, finish, sizeof finish)) return false;
  state.slot_size = MAX_SLOT_SIZE;
  return await_announce(entry);
}

// SET_BAUD at the current rate, then the port, then an ANNOUNCE at the new rate.
bool switch_rate(uint32_t rate) {
  if (rate == 0 || rate == state.line_rate) return true;
  log_line(LEVEL_INFO, "flasher: moving the line from %u to %u bit/s", static_cast<unsigned>(state.line_rate),
           static_cast<unsigned>(rate));
  uint8_t payload[8];
  put_u32le(payload, rate);
  put_u32le(payload + 4, state.line_rate);
  answer a;
  if (!exchange(FLASHER_SET_BAUD, payload, sizeof payload, 0, 0, a)) return false;
  if (!serialport_change_baudrate(rate)) {
    log_line(LEVEL_ERROR, "flasher: the port cannot be set to %u bit/s; the chip now expects that rate, reset it",
             static_cast<unsigned>(rate));
    return false;
  }
  state.line_rate = rate;
  // Whatever crossed while the two ends were at different rates is noise.
  serialport_discard_input();
  for (uint32_t attempt = 0; attempt < RATE_CONFIRM_ATTEMPTS; ++attempt) {
    if (!request(FLASHER_ANNOUNCE, nullptr, 0)) return false;
    if (await_answer(FLASHER_ANNOUNCE, 0, RATE_CONFIRM_MS, a) && take_announce(a.response)) return true;
  }
  log_line(LEVEL_ERROR, "flasher: no answer at %u bit/s after the rate switch; the port or the chip may not run at "
                        "that rate, reset the chip",
           static_cast<unsigned>(rate));
  return false;
}

// The flash chip's JEDEC ID and, from its capacity byte, its size (0 when the capacity is not
// one of 64 KiB to 16 MiB).
bool read_flash_id() {
  answer a;
  if (!exchange(FLASHER_FLASH_ID, nullptr, 0, 0, 0, a)) return false;
  state.jedec_id = a.response.value & 0xFFFFFF;
  const uint32_t capacity = state.jedec_id >> 16;
  state.flash_size = capacity >= 16 && capacity <= 24 ? 1u << capacity : 0;
  log_line(LEVEL_DEBUG, "flasher: flash ID 0x%06X, %u bytes", state.jedec_id, static_cast<unsigned>(state.flash_size));
  return true;
}

int start_flasher() {
  state.line_rate = espcomm_baudrate();
  // The ROM's words for -ci, while the ROM still answers.
  if (!chip_info_read()) log_line(LEVEL_DEBUG, "flasher: the chip's words could not be read");
  if (!load_and_start() || !switch_rate(state.rate) || !read_flash_id()) return 0;
  state.running = true;
  log_line(LEVEL_INFO, "flasher running at %u bit/s", static_cast<unsigned>(state.line_rate));
  return 1;
}

// Opens the connection (which starts the flasher) unless the flasher runs already.
bool ensure_running() {
  if (!espcomm_open()) {
    log_line(LEVEL_ERROR, "espcomm_open failed");
    return false;
  }
  if (state.running) return true;
  // The connection was open before -cs: start it now.
  if (start_flasher()) return true;
  espcomm_close();
  return false;
}

// A region that must lie inside the flash chip: refused, before anything is done, when it runs
// past the chip's end (what was about to happen is named by what).
bool inside_chip(const char* what, uint32_t address, uint64_t size) {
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

// The file's bytes in a buffer of its size.
bool read_file(const char* path, byte_buffer& contents, uint32_t& size) {
  struct stat info;
  if (stat(path, &info) != 0) {
    log_line(LEVEL_ERROR, "stat %s failed: %s", path, std::strerror(errno));
    return false;
  }
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > FLASHER_FLASH_LIMIT) {
    log_line(LEVEL_ERROR, "%s is larger than the 16 MiB the chip addresses", path);
    return false;
  }
  size = static_cast<uint32_t>(info.st_size);
  contents = buffer_allocate(size);
  FILE* file = std::fopen(path, "rb");
  if (!contents || !file) {
    log_line(LEVEL_ERROR, "failed to open %s for reading", path);
    if (file) std::fclose(file);
    return false;
  }
  const size_t got = std::fread(contents.get(), 1, size, file);
  std::fclose(file);
  if (got != size) {
    log_line(LEVEL_ERROR, "failed to read file contents");
    return false;
  }
  return true;
}

// The file compressed as raw deflate, cut into packets of at most chunk bytes, with the inflated
// length at the end of each packet as the flasher's streaming inflater will reach it: zlib's
// inflate fed the same pieces gives exactly that.
struct packed_file {
  byte_buffer bytes;
  uint32_t size = 0;
  uint32_t chunk = 0;
  uint32_t packets = 0;
  byte_buffer ends;  // packets little-endian words

  uint32_t packet_size(uint32_t i) const { return i + 1 < packets ? chunk : size - chunk * i; }
  uint32_t end(uint32_t i) const { return get_u32le(ends.get() + 4 * i); }
};

bool deflate_file(const uint8_t* data, uint32_t size, packed_file& packed) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  const uLong bound = deflateBound(&z, size);
  packed.bytes = buffer_allocate(bound);
  bool done = false;
  if (packed.bytes) {
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = size;
    z.next_out = packed.bytes.get();
    z.avail_out = static_cast<uInt>(bound);
    done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    packed.size = static_cast<uint32_t>(z.total_out);
  }
  deflateEnd(&z);
  return done;
}

bool find_packet_ends(packed_file& packed, uint32_t size) {
  packed.packets = (packed.size + packed.chunk - 1) / packed.chunk;
  packed.ends = buffer_allocate(uint64_t{packed.packets} * 4);
  byte_buffer scratch = buffer_allocate(SCRATCH_SIZE);
  z_stream z{};
  if (!packed.ends || !scratch || inflateInit2(&z, -15) != Z_OK) return false;
  bool good = true;
  int result = Z_OK;
  for (uint32_t i = 0; i < packed.packets && good; ++i) {
    z.next_in = packed.bytes.get() + uint64_t{packed.chunk} * i;
    z.avail_in = packed.packet_size(i);
    do {
      z.next_out = scratch.get();
      z.avail_out = SCRATCH_SIZE;
      result = inflate(&z, Z_NO_FLUSH);
    } while (result == Z_OK && (z.avail_in != 0 || z.avail_out == 0));
    good = result == Z_OK || result == Z_BUF_ERROR || (result == Z_STREAM_END && i + 1 == packed.packets);
    put_u32le(packed.ends.get() + 4 * i, static_cast<uint32_t>(z.total_out));
  }
  inflateEnd(&z);
  return good && result == Z_STREAM_END && z.total_out == size;
}

// A dot per KiB of file data the flasher has written, the percentage after every 80.
struct progress {
  uint32_t total_dots = 0;
  uint32_t dots = 0;

  void advance(uint32_t written, uint32_t size) {
    const uint32_t due = written == size ? total_dots : written / 1024;
    for (; dots < due; ++dots) {
      log_print(LEVEL_ERROR, ".");
      if ((dots + 1) % PROGRESS_LINE_DOTS == 0) {
        log_print(LEVEL_ERROR, " [ %2d%% ]\n", static_cast<int>(uint64_t{dots + 1} * 100 / total_dots));
      }
    }
    std::fflush(stdout);
  }
  void finish() const {
    if (dots % PROGRESS_LINE_DOTS == 0) return;
    for (uint32_t i = dots % PROGRESS_LINE_DOTS + 1; i < PROGRESS_LINE_DOTS; ++i) log_print(LEVEL_ERROR, " ");
    log_print(LEVEL_ERROR, "  [ 100%% ]\n");
  }
};

// After a failed packet the flasher still answers each packet that was on its way (refusing
// them): those answers are read and dropped, so that a fresh start of the write begins on a
// quiet line.
void await_outstanding(uint32_t count) {
  flasher_frame frame;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t limit = ANSWER_BASE_MS + line_ms(uint64_t{2} * state.slot_size);
    if (flasher_link_receive_frame(frame, state.slot_size + 64, clamp_ms(limit)) == flasher_frame_result::timeout) {
      break;
    }
  }
  // Packets that the line merged or cut are answered fewer times, or later: whatever still comes
  // is dropped once the line is quiet.
  serialport_discard_input();
}

// The data packets with at most `slots` unanswered. Each answer must name the packet it is for.
bool send_packets(const packed_file& packed, uint32_t address, uint32_t size, uint32_t lead, uint32_t window) {
  byte_buffer payload = buffer_allocate(uint64_t{DATA_PACKET_WORDS} + packed.chunk);
  if (!payload) return false;
  progress dots{(size - lead + 1023) / 1024, 0};
  const data_transfer_scope transfer;
  uint32_t sent = 0;
  uint32_t answered = 0;
  answer a;
  while (answered < packed.packets) {
    while (sent < packed.packets && sent - answered < window) {
      const uint32_t length = packed.packet_size(sent);
      put_u32le(payload.get(), sent);
      put_u32le(payload.get() + 4, packed.end(sent));
      std::memcpy(payload.get() + DATA_PACKET_WORDS, packed.bytes.get() + uint64_t{packed.chunk} * sent, length);
      log_line(LEVEL_TRACE, "flasher: packet %u, %u bytes, end %u", static_cast<unsigned>(sent),
               static_cast<unsigned>(length), static_cast<unsigned>(packed.end(sent)));
      if (!request(FLASHER_WRITE_DATA, payload.get(), static_cast<uint16_t>(DATA_PACKET_WORDS + length))) return false;
      ++sent;
    }
    const uint32_t before = answered == 0 ? 0 : packed.end(answered - 1);
    const uint32_t at = address + before;
    const uint64_t ahead = uint64_t{sent - answered} * 2 * state.slot_size;  // escapes at most double
    const uint64_t limit = ANSWER_BASE_MS + line_ms(ahead) + program_limit_ms(packed.end(answered) - before);
    if (!await_answer(FLASHER_WRITE_DATA, at, clamp_ms(limit), a)) {
      if (line_failure()) await_outstanding(sent - answered - 1);
      return false;
    }
    if (a.response.value != answered) {
      log_line(LEVEL_ERROR, "flasher: FLASHER_WRITE_DATA at 0x%08X: the answer is for packet %u, not %u", at,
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

bool verify_region(uint32_t address, const uint8_t* data, uint32_t size) {
  uint8_t payload[8];
  put_u32le(payload, address);
  put_u32le(payload + 4, size);
  answer a;
  if (!exchange(FLASHER_MD5, payload, sizeof payload, address, size / READ_BYTES_PER_MS, a)) return false;
  if (a.response.data_size != MD5_DIGEST_SIZE) {
    log_line(LEVEL_ERROR, "flasher: FLASHER_MD5 at 0x%08X answered %u bytes instead of a digest", address,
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
  log_line(LEVEL_ERROR, "flasher: the flash at 0x%08X does not hold what was written: MD5 %s, the file's is %s",
           address, got, want);
  return false;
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
  answer a;
  state.last_failure = failure::none;
  if (!exchange(FLASHER_WRITE_BEGIN, begin, sizeof begin, address, erase_limit_ms(first, erased), a)) return false;
  if (!send_packets(packed, address, size, lead, window)) return false;
  if (!exchange(FLASHER_WRITE_END, nullptr, 0, address, 0, a)) return false;
  if (a.response.value != size) {
    log_line(LEVEL_ERROR, "flasher: FLASHER_WRITE_END at 0x%08X: %u bytes written, not %u", address,
             static_cast<unsigned>(a.response.value), static_cast<unsigned>(size));
    return false;
  }
  return verify_region(address, data, size);
}

// The write itself starts on the sector boundary at or below the address: that sector is erased
// anyway, so the bytes before the address are written as 0xFF, which leaves them erased.
int write_through_flasher(const uint8_t* file, uint32_t file_size, const char* name) {
  const uint32_t file_address = espcomm_flash_address();
  if (!inside_chip("the write", file_address, file_size)) return 0;
  log_print(LEVEL_ERROR, "Uploading %i bytes from %s to flash at 0x%08X\n", static_cast<int>(file_size), name,
            file_address);
  if (file_size == 0) return 1;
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
  packed.chunk = state.slot_size - FLASHER_HEADER_SIZE - DATA_PACKET_WORDS;
  if (!deflate_file(data, size, packed) || !find_packet_ends(packed, size)) {
    log_line(LEVEL_ERROR, "flasher: compressing %s failed", name);
    return 0;
  }
  log_line(LEVEL_INFO, "compressed %u bytes to %u, %u packets", static_cast<unsigned>(size),
           static_cast<unsigned>(packed.size), static_cast<unsigned>(packed.packets));
  // A write begun again has one packet in flight at a time: then nothing arrives while the
  // flasher programs, and a chip whose UART lost bytes under the full window gets none to lose.
  for (uint32_t attempt = 1;; ++attempt) {
    if (write_once(packed, data, size, address, lead, attempt == 1 ? state.slots : 1)) break;
    if (attempt == WRITE_ATTEMPTS || !line_failure()) return 0;
    log_line(LEVEL_WARNING, "flasher: the line lost or damaged a packet; writing again from the start (attempt %u of %u)",
             static_cast<unsigned>(attempt + 1), WRITE_ATTEMPTS);
  }
  const double seconds = static_cast<double>(flasher_link_now_ms() - started) / 1000.0;
  const uint64_t sent = flasher_link_bytes_sent() - sent_before;
  log_print(LEVEL_WARNING, "Wrote %u bytes at 0x%08X, %llu bytes sent, in %.1f s (%.1f kbit/s effective), verified\n",
            static_cast<unsigned>(file_size), file_address, static_cast<unsigned long long>(sent), seconds,
            seconds > 0 ? file_size * 8.0 / seconds / 1000.0 : 0.0);
  state.written = true;
  return 1;
}

// FLASHER_ERASE of the sectors that [address, address + size) touches.
bool erase_sectors(uint32_t address, uint32_t size) {
  const uint32_t first = address / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  const uint64_t end = (uint64_t{address} + size + FLASHER_SECTOR_SIZE - 1) / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  uint8_t payload[8];
  put_u32le(payload, first);
  put_u32le(payload + 4, static_cast<uint32_t>(end - first));
  answer a;
  return exchange(FLASHER_ERASE, payload, sizeof payload, first,
                  erase_limit_ms(first, static_cast<uint32_t>(end - first)), a);
}

// -cg: FLASHER_READ streams the region in data responses, at most READ_WINDOW unacknowledged;
// each is acknowledged as it arrives, in order. FLASHER_READ_DONE brings the flasher's MD5 of
// what it read, compared with the MD5 of what arrived. A read spoiled by the line is stopped (any
// other request ends it on the flasher) and begun again, at most WRITE_ATTEMPTS times.
constexpr uint32_t READ_PACKET = 4096;
constexpr uint32_t READ_WINDOW = 4;

// Ends a read that went wrong: an ANNOUNCE stops the flasher's read, and everything up to its
// answer is dropped.
bool stop_read() {
  if (!request(FLASHER_ANNOUNCE, nullptr, 0)) return false;
  const uint64_t deadline = flasher_link_now_ms() + ANSWER_BASE_MS + line_ms(uint64_t{READ_WINDOW} * 2 * READ_PACKET);
  flasher_frame frame;
  flasher_response r;
  for (;;) {
    const uint64_t now = flasher_link_now_ms();
    if (now >= deadline) return false;
    if (flasher_link_receive_frame(frame, 2 * READ_PACKET, static_cast<uint32_t>(deadline - now)) ==
        flasher_frame_result::timeout) {
      return false;
    }
    if (flasher_link_parse(frame, r) == flasher_response_check::ok && r.command == FLASHER_ANNOUNCE) return true;
  }
}

bool read_once(uint32_t address, uint32_t size, uint8_t* out) {
  uint8_t payload[16];
  put_payload_words(payload, address, size, READ_PACKET, READ_WINDOW);
  if (!request(FLASHER_READ, payload, sizeof payload)) return false;
  md5_context md5;
  md5_init(md5);
  progress dots{(size + 1023) / 1024, 0};
  const data_transfer_scope transfer;
  answer a;
  uint32_t sequence = 0;
  for (uint32_t offset = 0; offset < size; ++sequence) {
    const uint32_t at = address + offset;
    const uint64_t limit = ANSWER_BASE_MS + line_ms(uint64_t{READ_WINDOW} * 2 * (READ_PACKET + 16)) +
                           READ_PACKET / READ_BYTES_PER_MS;
    if (!await_answer(FLASHER_READ, at, clamp_ms(limit), a)) return false;
    const uint32_t expected = size - offset < READ_PACKET ? size - offset : READ_PACKET;
    if (a.response.value != sequence || a.response.data_size != expected) {
      log_line(LEVEL_ERROR, "flasher: FLASHER_READ at 0x%08X: packet %u of %u bytes, expected packet %u of %u",
               at, static_cast<unsigned>(a.response.value), static_cast<unsigned>(a.response.data_size),
               static_cast<unsigned>(sequence), static_cast<unsigned>(expected));
      state.last_failure = failure::damaged;
      return false;
    }
    std::memcpy(out + offset, a.response.data, expected);
    md5_update(md5, a.response.data, expected);
    offset += expected;
    uint8_t ack[4];
    put_u32le(ack, sequence);
    if (!request(FLASHER_READ_ACK, ack, sizeof ack)) return false;
    dots.advance(offset, size);
  }
  dots.finish();
  if (!await_answer(FLASHER_READ_DONE, address, clamp_ms(ANSWER_BASE_MS + line_ms(64)), a)) return false;
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_final(md5, digest);
  if (a.response.data_size != MD5_DIGEST_SIZE || std::memcmp(digest, a.response.data, MD5_DIGEST_SIZE) != 0) {
    log_line(LEVEL_ERROR, "flasher: the %u bytes read at 0x%08X do not match the flasher's digest of them",
             static_cast<unsigned>(size), address);
    state.last_failure = failure::damaged;
    return false;
  }
  return true;
}

// The region into a file: written as path.part and renamed once its digest matched, so that a
// failed read leaves no file that looks complete.
bool read_into_file(uint32_t address, uint32_t size, const char* path) {
  byte_buffer data = buffer_allocate(size);
  if (!data) {
    log_line(LEVEL_ERROR, "flasher: no memory for %u bytes", static_cast<unsigned>(size));
    return false;
  }
  log_print(LEVEL_ERROR, "Reading 0x%X bytes of flash at 0x%08X into %s\n", size, address, path);
  const uint64_t started = flasher_link_now_ms();
  for (uint32_t attempt = 1; size != 0; ++attempt) {
    if (read_once(address, size, data.get())) break;
    if (attempt == WRITE_ATTEMPTS || !line_failure() || !stop_read()) return false;
    log_line(LEVEL_WARNING, "flasher: the line damaged a packet; reading again from the start (attempt %u of %u)",
             static_cast<unsigned>(attempt + 1), WRITE_ATTEMPTS);
  }
  char partial[4096];
  if (std::snprintf(partial, sizeof partial, "%s.part", path) >= static_cast<int>(sizeof partial)) {
    log_line(LEVEL_ERROR, "flasher: the file name %s is too long", path);
    return false;
  }
  FILE* file = std::fopen(partial, "wb");
  const bool written = file != nullptr && std::fwrite(data.get(), 1, size, file) == size;
  if (file == nullptr || std::fclose(file) != 0 || !written || std::rename(partial, path) != 0) {
    log_line(LEVEL_ERROR, "failed to write %s: %s", path, std::strerror(errno));
    std::remove(partial);
    return false;
  }
  const double seconds = static_cast<double>(flasher_link_now_ms() - started) / 1000.0;
  log_print(LEVEL_WARNING, "Read %u bytes at 0x%08X in %.1f s (%.1f kbit/s effective), verified\n",
            static_cast<unsigned>(size), address, seconds, seconds > 0 ? size * 8.0 / seconds / 1000.0 : 0.0);
  return true;
}

}  // namespace

int flasher_set_rate(const char* text) {
  const int64_t rate = parse_number(text, 10);
  if (rate < 0 || rate > 0x7FFFFFFF) {
    log_line(LEVEL_ERROR, "invalid flasher rate: %s", text);
    return 0;
  }
  log_line(LEVEL_DEBUG, "flasher wanted at %u bit/s", static_cast<unsigned>(rate));
  state.requested = true;
  state.rate = static_cast<uint32_t>(rate);
  if (!espcomm_connected() || state.running) return state.running ? (switch_rate(state.rate) ? 1 : 0) : 1;
  if (start_flasher()) return 1;
  espcomm_close();
  return 0;
}

bool flasher_requested() { return state.requested; }

bool flasher_running() { return state.running; }

int flasher_connected() { return state.requested ? start_flasher() : 1; }

void flasher_disconnected() { state.running = false; }

int flasher_upload_file(const char* path) {
  log_line(LEVEL_DEBUG, "flasher_upload_file");
  byte_buffer contents;
  uint32_t size = 0;
  if (!read_file(path, contents, size)) return 0;
  if (!ensure_running()) return 0;
  if (write_through_flasher(contents.get(), size, path)) return 1;
  espcomm_close();
  return 0;
}

int flasher_erase_region(const char* size_hex) {
  const uint32_t size = parse_hex32(size_hex);
  if (!ensure_running()) return 0;
  const uint32_t address = espcomm_flash_address();
  if (!inside_chip("the erase", address, size)) return 0;
  log_print(LEVEL_ERROR, "Erasing 0x%X bytes starting at 0x%08X\n", size, address);
  if (size == 0 || erase_sectors(address, size)) return 1;
  espcomm_close();
  return 0;
}

int flasher_erase_flash() {
  if (!ensure_running()) return 0;
  if (state.flash_size == 0) {
    log_line(LEVEL_ERROR, "flasher: the flash chip's ID 0x%06X gives no size between 64 KiB and 16 MiB; not erasing",
             state.jedec_id);
    return 0;
  }
  log_print(LEVEL_ERROR, "Erasing the whole flash, %u KiB\n", static_cast<unsigned>(state.flash_size / 1024));
  if (erase_sectors(0, state.flash_size)) return 1;
  espcomm_close();
  return 0;
}

void flasher_print_flash_id() {
  log_print(LEVEL_ERROR, "Flash: manufacturer 0x%02X, device 0x%04X", state.jedec_id & 0xFF,
            (state.jedec_id >> 8) & 0xFFFF);
  if (state.flash_size != 0) {
    log_print(LEVEL_ERROR, ", %u %s\n", static_cast<unsigned>(state.flash_size >= (1u << 20) ? state.flash_size >> 20
                                                                                               : state.flash_size >> 10),
              state.flash_size >= (1u << 20) ? "MiB" : "KiB");
  } else {
    log_print(LEVEL_ERROR, ", size unknown\n");
  }
}

int flasher_read_to_file(const char* size_hex, const char* path) {
  const uint32_t size = parse_hex32(size_hex);
  if (!state.requested) state.requested = true;  // loaded at the current rate
  if (!ensure_running()) return 0;
  const uint32_t address = espcomm_flash_address();
  if (!inside_chip("the read", address, size)) return 0;
  if (read_into_file(address, size, path)) return 1;
  espcomm_close();
  return 0;
}

int flasher_verify_file(const char* path) {
  byte_buffer contents;
  uint32_t size = 0;
  if (!read_file(path, contents, size)) return 0;
  if (!state.requested) state.requested = true;
  if (!ensure_running()) return 0;
  const uint32_t address = espcomm_flash_address();
  if (!inside_chip("the verify", address, size)) return 0;
  log_print(LEVEL_ERROR, "Verifying %u bytes of %s against flash at 0x%08X\n", static_cast<unsigned>(size), path,
            address);
  if (size == 0 || verify_region(address, contents.get(), size)) {
    log_print(LEVEL_WARNING, "The flash at 0x%08X holds %s, verified\n", address, path);
    return 1;
  }
  return 0;
}

int flasher_start_app() {
  answer a;
  const bool answered = state.running && exchange(FLASHER_REBOOT, nullptr, 0, 0, 0, a);
  log_line(LEVEL_INFO, "flasher: the chip restarts");
  state.written = false;
  espcomm_close();
  return answered ? 1 : 0;
}

int flasher_reset() {
  if (state.running) flasher_start_app();
  return espcomm_reset();
}

bool flasher_written() { return state.written; }

void espcomm_flasher_reset_state() { state = flasher_state{}; }
