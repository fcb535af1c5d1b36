/*
 * Decodes one request frame, runs it against the flash, RAM and register models, and returns a
 * chip_action that tells the caller what to send and how long the chip is busy. chip_handle_frame
 * first settles the cases that get no answer, then fills in a default answer and calls handle,
 * which checks the payload size and picks the handler. A handler returns a verdict, and a nonzero
 * reason turns the answer into a refusal. The shared state keeps the flash and the RAM download
 * apart, each going from begin through data blocks in sequence to finish.
 */
#include "chip.h"

#include <cstring>

#include "little_endian.h"
#include "flash.h"
#include "pacing.h"
#include "protocol.h"
#include "ram.h"
#include "registers.h"
#include "request_log.h"

namespace romsim {
namespace {

// Progress of one download. The address and block_size given at the begin place each later block,
// and next_sequence moves on only when a block is accepted, so a refused block can be sent again
// under the same number.
struct download {
  bool active = false;
  uint32_t size = 0;  // erase size (flash) or total size (RAM)
  uint32_t blocks = 0;
  uint32_t block_size = 0;
  uint32_t address = 0;
  uint32_t next_sequence = 0;
};

struct chip_state {
  chip_config config;
  bool in_bootloader = true;
  download flash;
  download ram;
};

chip_state state;

struct request {
  uint8_t command;
  uint16_t length;
  uint32_t checksum;
  const uint8_t* payload;
  size_t payload_size;

  // Reads the i-th little-endian word without a bounds check: the payload must hold at least 4 * i
  // + 4 bytes. The size checks in handle and check_data_block come first for this reason.
  uint32_t word(size_t i) const { return load_le32(payload + 4 * i); }
};

// The verdict of a handler: a reason code of 0 is success.
struct verdict {
  // The text goes into the request log as it stands; the handlers pass string literals, which
  // outlive the log call.
  const char* outcome;
  uint8_t reason;
};

constexpr verdict ok() { return {"ok", 0}; }
constexpr verdict refuse(const char* outcome, uint8_t reason) { return {outcome, reason}; }

bool is_data_command(uint8_t command) { return command == FLASH_DATA || command == RAM_DATA; }

// The payload size each command must have; 0 for the data commands, whose size is checked
// against their data length word.
size_t expected_payload(uint8_t command) {
  // An unknown command also gets 0, so it passes the fixed-size check in handle and is refused
  // there as unknown_command.
  switch (command) {
    case FLASH_BEGIN:
    case RAM_BEGIN:
      return 16;
    case FLASH_FINISH:
      return 4;
    case RAM_FINISH:
      return 8;
    case SYNC:
      return SYNC_PAYLOAD_SIZE;
    case SET_FLASH_PARAMS:
      return 24;
    case READ_REG:
      return 4;
    case WRITE_REG:
      return 16;
    default:
      return 0;
  }
}

// The ROM erases from sector first = offset / 4096, and asked for e sectors it erases
// e + min(e, 16 - first % 16): the sectors up to the end of the first 64 KiB block are counted
// twice. The host's sector rule asks for fewer to make up for it.
uint32_t erased_sectors(uint32_t first, uint32_t asked) {
  // With 16 sectors to a block, first 14 and asked 10 give a head of 2 and 12 sectors erased;
  // first 5 and asked 4 give a head of 11, so all 4 count twice and 8 are erased.
  const uint32_t head = SECTORS_PER_BLOCK - first % SECTORS_PER_BLOCK;
  return asked + (asked < head ? asked : head);
}

// The checksum field of the commands other than the two data commands is not checked: the ROM
// ignores it there, and clients send 0.
verdict handle_sync(const request& r, chip_action& action) {
  static constexpr uint8_t SYNC_START[4] = {0x07, 0x07, 0x12, 0x20};
  // The payload is the four start bytes followed by 0x55 up to its end; handle has already checked
  // its size.
  bool pattern = memcmp(r.payload, SYNC_START, sizeof SYNC_START) == 0;
  for (size_t i = sizeof SYNC_START; i < r.payload_size; ++i)
    pattern = pattern && r.payload[i] == 0x55;
  if (!pattern) return refuse("bad_sync_payload", REASON_INVALID);
  registers_autobaud(pacing_terminal_rate());
  action.answer.value = SYNC_VALUE;
  // Asked for only once the pattern has passed, so a malformed SYNC does not use up the single
  // answer of the sync_once fault.
  action.responses = faults_sync_responses(SYNC_RESPONSES);
  return ok();
}

verdict begin_download(const request& r, download& d) {
  // Cleared before the checks, so a refused begin also ends the download that was under way, and
  // later data blocks get not_begun.
  d.active = false;
  d.size = r.word(0);
  d.blocks = r.word(1);
  d.block_size = r.word(2);
  d.address = r.word(3);
  if (d.block_size == 0) return refuse("bad_block_size", REASON_INVALID);
  d.active = true;
  d.next_sequence = 0;
  return ok();
}

verdict handle_flash_begin(const request& r, chip_action& action) {
  const uint32_t offset = r.word(3);
  const uint32_t erase_size = r.word(0);
  const uint32_t first = offset / SECTOR_SIZE;
  // Rounds up to whole sectors without adding to erase_size first, which could wrap near the top
  // of 32 bits: 4097 bytes give 1 + 1 = 2 sectors.
  const uint32_t asked = erase_size / SECTOR_SIZE + (erase_size % SECTOR_SIZE != 0 ? 1 : 0);
  const uint32_t sectors_in_chip = flash_size() / SECTOR_SIZE;
  verdict v = begin_download(r, state.flash);
  if (v.reason != 0) return v;
  // Comparing first with the chip's sector count beforehand keeps the subtraction from wrapping
  // below zero. With nothing to erase, an offset equal to the flash size is still accepted.
  const bool outside = offset > flash_size() ||
                       (asked > 0 && (first >= sectors_in_chip || asked > sectors_in_chip - first));
  if (outside) {
    // begin_download has already marked the download active, so this must be undone or data blocks
    // would be taken for a refused begin.
    state.flash.active = false;
    return refuse("out_of_range", REASON_RANGE);
  }

  uint32_t sectors = asked > 0 ? erased_sectors(first, asked) : 0;
  // The range check covers what was asked, but the doubled count can run past the end. In a chip
  // of 256 sectors, first 250 and asked 4 become 8, cut here to 6; flash_erase relies on its
  // caller for this limit.
  if (sectors > sectors_in_chip - first) sectors = sectors_in_chip - first;
  if (sectors > 0) flash_erase(first * SECTOR_SIZE, sectors * SECTOR_SIZE);
  request_log_event(
      "erase", {field("offset", first * SECTOR_SIZE),
                field("size", sectors * uint64_t{SECTOR_SIZE}), field("requested", erase_size)});
  action.work_seconds = pacing_erase_seconds(first, sectors);
  return ok();
}

// The checks both data commands share: header, length, a download begun, order, checksum.
verdict check_data_block(const request& r, const download& d, bool exact_block) {
  // Must come before any r.word call: the data commands have no fixed size in handle, so the
  // payload may be empty here.
  if (r.payload_size < DATA_HEADER_SIZE) return refuse("bad_length", REASON_INVALID);
  const uint32_t data_length = r.word(0);
  if (data_length != r.payload_size - DATA_HEADER_SIZE) {
    return refuse("bad_data_length", REASON_INVALID);
  }
  if (!d.active) return refuse("not_begun", REASON_SEQUENCE);
  // A flash block must fill block_size exactly; a RAM block may be shorter, but must be a multiple
  // of 4 bytes.
  if (exact_block ? data_length != d.block_size
                  : (data_length % 4 != 0 || data_length > d.block_size)) {
    return refuse("bad_data_length", REASON_INVALID);
  }
  if (r.word(1) != d.next_sequence) return refuse("bad_sequence", REASON_SEQUENCE);
  if (r.checksum != checksum(r.payload + DATA_HEADER_SIZE, data_length)) {
    return refuse("bad_checksum", REASON_CHECKSUM);
  }
  // The injected refusal comes last, so it hits blocks that would otherwise be accepted, and
  // before the caller writes anything.
  if (faults_refuse_block(r.word(1))) return refuse("refused", REASON_INJECTED);
  return ok();
}

verdict handle_flash_data(const request& r, chip_action& action) {
  verdict v = check_data_block(r, state.flash, true);
  if (v.reason != 0) return v;
  // Computed in 64 bits so that a large address or sequence cannot wrap back into the chip.
  // Address 0x10000, sequence 3 and block size 0x400 give 0x10C00.
  const uint64_t at = uint64_t{state.flash.address} + uint64_t{r.word(1)} * state.flash.block_size;
  const uint32_t data_length = r.word(0);
  if (at + data_length > flash_size()) return refuse("out_of_range", REASON_RANGE);
  flash_program(static_cast<uint32_t>(at), r.payload + DATA_HEADER_SIZE, data_length);
  ++state.flash.next_sequence;
  action.work_seconds = pacing_program_seconds(data_length);
  return ok();
}

verdict handle_flash_finish(const request& r, chip_action& action) {
  // The host does not set this request's checksum field, so the ROM cannot check it.
  const uint32_t word = r.word(0);
  request_log_event("finish", {field("word", word), field_bool("reboot", word == 0)});
  state.flash.active = false;
  // The chip leaves the bootloader whatever the word holds; the word only shows in the log. From
  // here on, requests other than SYNC are ignored.
  state.in_bootloader = false;
  action.left_bootloader = true;
  return ok();
}

verdict handle_ram_begin(const request& r, chip_action&) {
  const verdict v = begin_download(r, state.ram);
  // The segment is opened only for an accepted begin, so a refused one leaves the RAM model alone.
  if (v.reason == 0) ram_begin_segment(state.ram.address);
  return v;
}

verdict handle_ram_data(const request& r, chip_action&) {
  verdict v = check_data_block(r, state.ram, false);
  if (v.reason != 0) return v;
  const uint32_t address = state.ram.address + r.word(1) * state.ram.block_size;
  const uint32_t data_length = r.word(0);
  // A block that the RAM model does not store is still answered with ok; the log's stored field is
  // where the difference shows.
  const bool kept = ram_write(address, r.payload + DATA_HEADER_SIZE, data_length);
  request_log_event("ram_write", {field("address", address), field("size", data_length),
                                  field_bool("stored", kept)});
  ++state.ram.next_sequence;
  return ok();
}

verdict handle_ram_finish(const request& r, chip_action& action) {
  const uint32_t stay = r.word(0);
  const uint32_t entry = r.word(1);
  state.ram.active = false;
  // A nonzero first word ends the download but keeps the chip in its bootloader, with no jump.
  if (stay != 0) return ok();
  // The ROM answers, then jumps to the entry address.
  request_log_event("jump", {field("entry", entry)});
  state.in_bootloader = false;
  action.jumped = true;
  action.entry = entry;
  if (entry == CHIP_ERASE_ENTRY) {
    flash_erase(0, flash_size());
    request_log_event("chip_erase", {field("size", flash_size())});
    // The memory is erased at once, while the time it takes goes into busy_after rather than
    // work_seconds, because the answer leaves before the jump.
    action.busy_after = pacing_erase_seconds(0, flash_size() / SECTOR_SIZE);
  }
  return ok();
}

verdict handle_set_flash_params(const request& r, chip_action&) {
  request_log_event("flash_params",
                    {field("id", r.word(0)), field("total_size", r.word(1)),
                     field("block_size", r.word(2)), field("sector_size", r.word(3)),
                     field("page_size", r.word(4)), field("status_mask", r.word(5))});
  return ok();
}

verdict handle_read_reg(const request& r, chip_action& action) {
  action.answer.value = registers_read(r.word(0));
  return ok();
}

// Address, value, mask and a delay in microseconds that the ROM waits before it answers.
verdict handle_write_reg(const request& r, chip_action& action) {
  registers_write(r.word(0), r.word(1), r.word(2));
  // Microseconds to seconds: a delay of 250000 gives 0.25 s.
  action.work_seconds = r.word(3) / 1e6;
  return ok();
}

verdict handle(const request& r, chip_action& action) {
  // This check lets the fixed-size handlers read their words unchecked: 16 bytes, for example,
  // cover words 0 to 3. The length field must agree with the bytes that really arrived as well.
  const size_t expected = expected_payload(r.command);
  if (r.payload_size != r.length || (expected != 0 && r.payload_size != expected)) {
    return refuse("bad_length", REASON_INVALID);
  }
  switch (r.command) {
    case SYNC:
      return handle_sync(r, action);
    case FLASH_BEGIN:
      return handle_flash_begin(r, action);
    case FLASH_DATA:
      return handle_flash_data(r, action);
    case FLASH_FINISH:
      return handle_flash_finish(r, action);
    case RAM_BEGIN:
      return handle_ram_begin(r, action);
    case RAM_DATA:
      return handle_ram_data(r, action);
    case RAM_FINISH:
      return handle_ram_finish(r, action);
    case SET_FLASH_PARAMS:
      return handle_set_flash_params(r, action);
    case READ_REG:
      return handle_read_reg(r, action);
    case WRITE_REG:
      return handle_write_reg(r, action);
    default:
      return refuse("unknown_command", REASON_INVALID);
  }
}

const char* fault_name(const chip_action& action) {
  // With nothing to send, no response fault can show. Otherwise the first match names the fault,
  // so a response both dropped and preceded by text is logged as dropped.
  if (action.responses == 0) return nullptr;
  if (action.faults.drop) return "dropped";
  if (action.faults.bad_escape) return "bad_escape";
  if (action.faults.wrong_command) return "wrong_command";
  if (action.faults.text_before) return "text_before";
  return nullptr;
}

}  // namespace

void chip_init(const chip_config& config) {
  state = chip_state{};
  state.config = config;
  registers_config registers;
  registers.chip_word = config.chip_word;
  for (int i = 0; i < 4; ++i) registers.efuse[i] = config.efuse[i];
  registers.jedec_id = registers_jedec_id(flash_size());
  registers_init(registers);
}

// Unlike the SYNC path in chip_handle_frame, this leaves the RAM segments and the registers as
// they are.
void chip_reenter_bootloader() {
  state.in_bootloader = true;
  state.flash = download{};
  state.ram = download{};
}

chip_action chip_handle_frame(const uint8_t* frame, size_t length, double arrival) {
  chip_action action;
  // The length is tested first, so an empty frame is never read.
  if (length < HEADER_SIZE || frame[0] != DIRECTION_REQUEST) {
    request_log_event("frame_ignored",
                      {field("size", length),
                       field_text("reason", length < HEADER_SIZE ? "short" : "direction")});
    return action;
  }
  // The payload points into the caller's frame, so the request and its log entry are valid only
  // during this call.
  const request r{frame[1], load_le16(frame + 2), load_le32(frame + 4), frame + HEADER_SIZE,
                  length - HEADER_SIZE};
  request_log_hold();
  logged_request entry{arrival,   r.command,      r.length, r.checksum,
                       r.payload, r.payload_size, "ok",     nullptr};

  // The returns from here to the handling leave responses at 0, so nothing is sent. Each still
  // logs the request.
  if (faults_chip_silent()) {
    entry.outcome = "ignored";
    entry.fault = "silent";
    request_log_request(entry);
    return action;
  }
  // Tested before the block is handled, so the block that triggers the pull never reaches flash or
  // RAM.
  if (is_data_command(r.command) && faults_pull_cable_before_block()) {
    entry.outcome = "no_answer";
    entry.fault = "cable_pulled";
    request_log_request(entry);
    action.pull_cable = true;
    return action;
  }
  if (!state.in_bootloader) {
    if (r.command != SYNC) {
      entry.outcome = "ignored";
      request_log_request(entry);
      return action;
    }
    // The host has reset the chip into its bootloader: nothing of the earlier session is left.
    state.in_bootloader = true;
    state.flash = download{};
    state.ram = download{};
    ram_forget_segments();
    registers_reset();
  }

  // Defaults for a successful answer, set before the handler runs because SYNC and READ_REG
  // replace the value and SYNC the number of responses.
  action.answer.command = r.command;
  action.answer.value = state.config.ok_value;
  action.responses = 1;
  const verdict v = handle(r, action);
  // A refusal is a single immediate answer, whatever the handler had put into the action.
  if (v.reason != 0) {
    action.answer.value = state.config.refusal_value;
    action.answer.status = 1;
    action.answer.reason = v.reason;
    action.responses = 1;
    action.work_seconds = 0;
    action.busy_after = 0;
  }
  // Called once for each handled request, refused ones included, because the call itself advances
  // the occurrence count that the fault rules compare with.
  action.faults = faults_for_response(r.command);
  if (is_data_command(r.command)) faults_block_done();

  entry.outcome = v.outcome;
  entry.fault = fault_name(action);
  request_log_request(entry);
  return action;
}

}  // namespace romsim
