#include "chip.h"

#include <cstring>

#include "common/bytes.h"
#include "flash.h"
#include "pacing.h"
#include "protocol.h"
#include "ram.h"
#include "request_log.h"

namespace romsim {
namespace {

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

  uint32_t word(size_t i) const { return get_u32le(payload + 4 * i); }
};

// The verdict of a handler: a reason code of 0 is success.
struct verdict {
  const char* outcome;
  uint8_t reason;
  bool answered;
};

constexpr verdict ok() { return {"ok", 0, true}; }
constexpr verdict refuse(const char* outcome, uint8_t reason) { return {outcome, reason, true}; }
constexpr verdict no_answer() { return {"no_answer", 0, false}; }

bool is_data_command(uint8_t command) { return command == kFlashData || command == kRamData; }

// The payload size each command must have; 0 for the data commands, whose size is checked
// against their data length word.
size_t expected_payload(uint8_t command) {
  switch (command) {
    case kFlashBegin:
    case kRamBegin:
      return 16;
    case kFlashFinish:
      return 4;
    case kRamFinish:
      return 8;
    case kSync:
      return kSyncPayloadSize;
    case kSetFlashParams:
      return 24;
    case kReadReg:
      return 4;
    default:
      return 0;
  }
}

// The ROM erases from sector first = offset / 4096, and asked for e sectors it erases
// e + min(e, 16 - first % 16): the sectors up to the end of the first 64 KiB block are counted
// twice. The host's sector rule asks for fewer to make up for it.
uint32_t erased_sectors(uint32_t first, uint32_t asked) {
  const uint32_t head = kSectorsPerBlock - first % kSectorsPerBlock;
  return asked + (asked < head ? asked : head);
}

verdict handle_sync(const request& r, chip_action& action) {
  static const uint8_t kPattern[4] = {0x07, 0x07, 0x12, 0x20};
  if (r.checksum != checksum(r.payload, r.payload_size)) {
    return refuse("bad_checksum", kReasonChecksum);
  }
  bool pattern = memcmp(r.payload, kPattern, sizeof kPattern) == 0;
  for (size_t i = sizeof kPattern; i < r.payload_size; ++i)
    pattern = pattern && r.payload[i] == 0x55;
  if (!pattern) return refuse("bad_sync_payload", kReasonInvalid);
  action.answer.value = kSyncValue;
  action.responses = faults_sync_responses(kSyncResponses);
  return ok();
}

verdict begin_download(const request& r, download& d) {
  d.active = false;
  if (r.checksum != checksum(r.payload, r.payload_size)) {
    return refuse("bad_checksum", kReasonChecksum);
  }
  d.size = r.word(0);
  d.blocks = r.word(1);
  d.block_size = r.word(2);
  d.address = r.word(3);
  if (d.block_size == 0) return refuse("bad_block_size", kReasonInvalid);
  d.active = true;
  d.next_sequence = 0;
  return ok();
}

verdict handle_flash_begin(const request& r, chip_action& action) {
  const uint32_t offset = r.word(3);
  const uint32_t erase_size = r.word(0);
  const uint32_t first = offset / kSectorSize;
  const uint32_t asked = erase_size / kSectorSize + (erase_size % kSectorSize != 0 ? 1 : 0);
  const uint32_t sectors_in_chip = flash_size() / kSectorSize;
  verdict v = begin_download(r, state.flash);
  if (v.reason != 0) return v;
  const bool outside = offset > flash_size() ||
                       (asked > 0 && (first >= sectors_in_chip || asked > sectors_in_chip - first));
  if (outside) {
    state.flash.active = false;
    return refuse("out_of_range", kReasonRange);
  }

  uint32_t sectors = asked > 0 ? erased_sectors(first, asked) : 0;
  if (sectors > sectors_in_chip - first) sectors = sectors_in_chip - first;
  if (sectors > 0) flash_erase(first * kSectorSize, sectors * kSectorSize);
  request_log_event(
      "erase", {field("offset", first * kSectorSize),
                field("size", sectors * uint64_t{kSectorSize}), field("requested", erase_size)});
  action.work_seconds = pacing_erase_seconds(first, sectors);
  return ok();
}

// The checks both data commands share: header, length, a download begun, order, checksum.
verdict check_data_block(const request& r, const download& d, bool exact_block) {
  if (r.payload_size < kDataHeaderSize) return refuse("bad_length", kReasonInvalid);
  const uint32_t data_length = r.word(0);
  if (data_length != r.payload_size - kDataHeaderSize) {
    return refuse("bad_data_length", kReasonInvalid);
  }
  if (!d.active) return refuse("not_begun", kReasonSequence);
  if (exact_block ? data_length != d.block_size
                  : (data_length % 4 != 0 || data_length > d.block_size)) {
    return refuse("bad_data_length", kReasonInvalid);
  }
  if (r.word(1) != d.next_sequence) return refuse("bad_sequence", kReasonSequence);
  if (r.checksum != checksum(r.payload + kDataHeaderSize, data_length)) {
    return refuse("bad_checksum", kReasonChecksum);
  }
  if (faults_refuse_block(r.word(1))) return refuse("refused", kReasonInjected);
  return ok();
}

verdict handle_flash_data(const request& r, chip_action& action) {
  verdict v = check_data_block(r, state.flash, true);
  if (v.reason != 0) return v;
  const uint64_t at = uint64_t{state.flash.address} + uint64_t{r.word(1)} * state.flash.block_size;
  const uint32_t data_length = r.word(0);
  if (at + data_length > flash_size()) return refuse("out_of_range", kReasonRange);
  flash_program(static_cast<uint32_t>(at), r.payload + kDataHeaderSize, data_length);
  ++state.flash.next_sequence;
  action.work_seconds = pacing_program_seconds(data_length);
  return ok();
}

verdict handle_flash_finish(const request& r, chip_action& action) {
  // The host does not set this request's checksum field, so the ROM cannot check it.
  const uint32_t word = r.word(0);
  request_log_event("finish", {field("word", word), field_bool("reboot", word == 0)});
  state.flash.active = false;
  state.in_bootloader = false;
  action.left_bootloader = true;
  return ok();
}

verdict handle_ram_begin(const request& r, chip_action&) { return begin_download(r, state.ram); }

verdict handle_ram_data(const request& r, chip_action&) {
  verdict v = check_data_block(r, state.ram, false);
  if (v.reason != 0) return v;
  const uint32_t address = state.ram.address + r.word(1) * state.ram.block_size;
  const uint32_t data_length = r.word(0);
  const bool kept = ram_write(address, r.payload + kDataHeaderSize, data_length);
  request_log_event("ram_write", {field("address", address), field("size", data_length),
                                  field_bool("stored", kept)});
  ++state.ram.next_sequence;
  return ok();
}

verdict handle_ram_finish(const request& r, chip_action& action) {
  const uint32_t stay = r.word(0);
  const uint32_t entry = r.word(1);
  state.ram.active = false;
  if (stay != 0) return ok();
  // The chip jumps to the entry address at once and answers nothing.
  request_log_event("jump", {field("entry", entry)});
  state.in_bootloader = false;
  action.jumped = true;
  action.entry = entry;
  if (entry == kChipEraseEntry) {
    flash_erase(0, flash_size());
    request_log_event("chip_erase", {field("size", flash_size())});
    action.work_seconds = pacing_erase_seconds(0, flash_size() / kSectorSize);
  }
  return no_answer();
}

verdict handle_set_flash_params(const request& r, chip_action&) {
  if (r.checksum != checksum(r.payload, r.payload_size)) {
    return refuse("bad_checksum", kReasonChecksum);
  }
  request_log_event("flash_params",
                    {field("id", r.word(0)), field("total_size", r.word(1)),
                     field("block_size", r.word(2)), field("sector_size", r.word(3)),
                     field("page_size", r.word(4)), field("status_mask", r.word(5))});
  return ok();
}

verdict handle_read_reg(const request& r, chip_action& action) {
  const uint32_t address = r.word(0);
  uint32_t value = 0;
  if (address == 0x40001000) value = state.config.chip_word;
  if (address >= 0x3FF00050 && address <= 0x3FF0005C && address % 4 == 0) {
    value = state.config.efuse[(address - 0x3FF00050) / 4];
  }
  action.answer.value = value;
  return ok();
}

verdict handle(const request& r, chip_action& action) {
  const size_t expected = expected_payload(r.command);
  if (r.payload_size != r.length || (expected != 0 && r.payload_size != expected)) {
    return refuse("bad_length", kReasonInvalid);
  }
  switch (r.command) {
    case kSync:
      return handle_sync(r, action);
    case kFlashBegin:
      return handle_flash_begin(r, action);
    case kFlashData:
      return handle_flash_data(r, action);
    case kFlashFinish:
      return handle_flash_finish(r, action);
    case kRamBegin:
      return handle_ram_begin(r, action);
    case kRamData:
      return handle_ram_data(r, action);
    case kRamFinish:
      return handle_ram_finish(r, action);
    case kSetFlashParams:
      return handle_set_flash_params(r, action);
    case kReadReg:
      return handle_read_reg(r, action);
    default:
      return refuse("unknown_command", kReasonInvalid);
  }
}

const char* fault_name(const chip_action& action) {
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
}

chip_action chip_handle_frame(const uint8_t* frame, size_t length, double arrival) {
  chip_action action;
  if (length < kHeaderSize || frame[0] != kDirectionRequest) {
    request_log_event("frame_ignored",
                      {field("size", length),
                       field_text("reason", length < kHeaderSize ? "short" : "direction")});
    return action;
  }
  const request r{frame[1], get_u16le(frame + 2), get_u32le(frame + 4), frame + kHeaderSize,
                  length - kHeaderSize};
  request_log_hold();
  logged_request entry{arrival,   r.command,      r.length, r.checksum,
                       r.payload, r.payload_size, "ok",     nullptr};

  if (faults_chip_silent()) {
    entry.outcome = "ignored";
    entry.fault = "silent";
    request_log_request(entry);
    return action;
  }
  if (is_data_command(r.command) && faults_pull_cable_before_block()) {
    entry.outcome = "no_answer";
    entry.fault = "cable_pulled";
    request_log_request(entry);
    action.pull_cable = true;
    return action;
  }
  if (!state.in_bootloader) {
    if (r.command != kSync) {
      entry.outcome = "ignored";
      request_log_request(entry);
      return action;
    }
    // The host has reset the chip into its bootloader: nothing of the earlier session is left.
    state.in_bootloader = true;
    state.flash = download{};
    state.ram = download{};
  }

  action.answer.command = r.command;
  action.answer.value = state.config.ok_value;
  action.responses = 1;
  const verdict v = handle(r, action);
  if (!v.answered) action.responses = 0;
  if (v.reason != 0) {
    action.answer.value = state.config.refusal_value;
    action.answer.status = 1;
    action.answer.reason = v.reason;
    action.responses = 1;
    action.work_seconds = 0;
  }
  action.faults = faults_for_response(r.command);
  if (is_data_command(r.command)) faults_block_done();

  entry.outcome = v.outcome;
  entry.fault = fault_name(action);
  request_log_request(entry);
  return action;
}

}  // namespace romsim
