#include "chip.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "little_endian.h"
#include "flash.h"
#include "md5.h"
#include "pacing.h"
#include "protocol.h"
#include "ram.h"
#include "registers.h"
#include "request_log.h"
#include "rom_variant.h"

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

// A compressed write of the ESP32 family (FLASH_DEFL_*): the blocks inflate, one after another,
// into the flash from the address of FLASH_DEFL_BEGIN on.
struct inflating {
  z_stream z{};
  bool open = false;
  uint32_t written = 0;  // bytes inflated into the flash so far
  bool ended = false;    // the stream's last block has come
};

// Registers the host wrote on an ESP32-family chip (its watchdogs), read back as written.
constexpr size_t MAX_WRITTEN_REGISTERS = 32;
struct written_register {
  uint32_t address;
  uint32_t value;
};

struct chip_state {
  chip_config config;
  const rom_variant* variant = nullptr;
  variant_registers registers;
  bool in_bootloader = true;
  download flash;
  download ram;
  // The ESP32 family: the flash is ready for commands once SPI_ATTACH and SPI_SET_PARAMS came.
  bool attached = false;
  bool params_set = false;
  uint32_t params_size = 0;  // the flash size SPI_SET_PARAMS gave
  uint32_t rate = 0;         // the line rate the chip listens at: its autobaud's, or CHANGE_BAUDRATE's
  inflating deflate;
  written_register written[MAX_WRITTEN_REGISTERS] = {};
  size_t written_count = 0;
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

bool is_data_command(uint8_t command) {
  return command == FLASH_DATA || command == RAM_DATA || command == FLASH_DEFL_DATA;
}

bool family() { return state.variant->family; }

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
  bool pattern = memcmp(r.payload, SYNC_START, sizeof SYNC_START) == 0;
  for (size_t i = sizeof SYNC_START; i < r.payload_size; ++i)
    pattern = pattern && r.payload[i] == 0x55;
  if (!pattern) return refuse("bad_sync_payload", REASON_INVALID);
  registers_autobaud(pacing_terminal_rate());
  state.rate = pacing_terminal_rate();
  action.answer.value = SYNC_VALUE;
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

// The ESP32 family's flash: SPI_ATTACH and SPI_SET_PARAMS before any command that uses it, and
// every address inside the size SPI_SET_PARAMS gave. A flash chip smaller than that ignores the
// address bits above its size, as NOR flash does, so an address past its end reaches its start.
verdict family_flash_ready() {
  if (!state.attached || !state.params_set) return refuse("flash_not_attached", REASON_SEQUENCE);
  return ok();
}

bool family_in_range(uint64_t offset, uint64_t size) { return offset + size <= state.params_size; }

void family_erase(uint32_t offset, uint32_t size) {
  const uint32_t chip = flash_size();
  if (size >= chip) {
    flash_erase(0, chip);
    return;
  }
  const uint32_t at = offset % chip;
  const uint32_t first = size < chip - at ? size : chip - at;
  flash_erase(at, first);
  if (first < size) flash_erase(0, size - first);
}

void family_program(uint32_t offset, const uint8_t* data, uint32_t count) {
  const uint32_t chip = flash_size();
  while (count > 0) {
    const uint32_t at = offset % chip;
    const uint32_t piece = count < chip - at ? count : chip - at;
    flash_program(at, data, piece);
    offset += piece;
    data += piece;
    count -= piece;
  }
}

// The ESP32 family's ROMs erase exactly the sectors of the region when a write begins (the
// ESP8266's miscount is not theirs), before they answer.
verdict family_begin_erase(uint32_t offset, uint32_t size, chip_action& action) {
  const verdict ready = family_flash_ready();
  if (ready.reason != 0) return ready;
  const uint32_t first = offset / SECTOR_SIZE;
  const uint64_t end = (uint64_t{offset} + size + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
  if (!family_in_range(offset, size)) return refuse("out_of_range", REASON_RANGE);
  const uint32_t erase = static_cast<uint32_t>(end - uint64_t{first} * SECTOR_SIZE);
  if (size > 0) family_erase(first * SECTOR_SIZE, erase);
  request_log_event("erase", {field("offset", first * SECTOR_SIZE), field("size", size > 0 ? erase : 0),
                              field("requested", size)});
  action.work_seconds = size > 0 ? pacing_erase_seconds(first, erase / SECTOR_SIZE) : 0;
  return ok();
}

verdict handle_flash_begin(const request& r, chip_action& action) {
  if (family()) {
    verdict v = begin_download(r, state.flash);
    if (v.reason != 0) return v;
    v = family_begin_erase(r.word(3), r.word(0), action);
    if (v.reason != 0) state.flash.active = false;
    return v;
  }
  const uint32_t offset = r.word(3);
  const uint32_t erase_size = r.word(0);
  const uint32_t first = offset / SECTOR_SIZE;
  const uint32_t asked = erase_size / SECTOR_SIZE + (erase_size % SECTOR_SIZE != 0 ? 1 : 0);
  const uint32_t sectors_in_chip = flash_size() / SECTOR_SIZE;
  verdict v = begin_download(r, state.flash);
  if (v.reason != 0) return v;
  const bool outside = offset > flash_size() ||
                       (asked > 0 && (first >= sectors_in_chip || asked > sectors_in_chip - first));
  if (outside) {
    state.flash.active = false;
    return refuse("out_of_range", REASON_RANGE);
  }

  uint32_t sectors = asked > 0 ? erased_sectors(first, asked) : 0;
  if (sectors > sectors_in_chip - first) sectors = sectors_in_chip - first;
  if (sectors > 0) flash_erase(first * SECTOR_SIZE, sectors * SECTOR_SIZE);
  request_log_event(
      "erase", {field("offset", first * SECTOR_SIZE),
                field("size", sectors * uint64_t{SECTOR_SIZE}), field("requested", erase_size)});
  action.work_seconds = pacing_erase_seconds(first, sectors);
  return ok();
}

// The checks both data commands share: header, length, a download begun, order, checksum.
// How a data block's length must relate to the block size its download announced.
enum class block_rule { exact, words_up_to, up_to };

verdict check_data_block(const request& r, const download& d, block_rule rule) {
  if (r.payload_size < DATA_HEADER_SIZE) return refuse("bad_length", REASON_INVALID);
  const uint32_t data_length = r.word(0);
  if (data_length != r.payload_size - DATA_HEADER_SIZE) {
    return refuse("bad_data_length", REASON_INVALID);
  }
  if (!d.active) return refuse("not_begun", REASON_SEQUENCE);
  const bool fits = rule == block_rule::exact ? data_length == d.block_size
                                              : data_length <= d.block_size &&
                                                    (rule == block_rule::up_to || data_length % 4 == 0);
  if (!fits) {
    return refuse("bad_data_length", REASON_INVALID);
  }
  if (r.word(1) != d.next_sequence) return refuse("bad_sequence", REASON_SEQUENCE);
  if (r.checksum != checksum(r.payload + DATA_HEADER_SIZE, data_length)) {
    return refuse("bad_checksum", REASON_CHECKSUM);
  }
  if (faults_refuse_block(r.word(1))) return refuse("refused", REASON_INJECTED);
  return ok();
}

verdict handle_flash_data(const request& r, chip_action& action) {
  verdict v = check_data_block(r, state.flash, block_rule::exact);
  if (v.reason != 0) return v;
  const uint64_t at = uint64_t{state.flash.address} + uint64_t{r.word(1)} * state.flash.block_size;
  const uint32_t data_length = r.word(0);
  if (family()) {
    if (!family_in_range(at, data_length)) return refuse("out_of_range", REASON_RANGE);
    family_program(static_cast<uint32_t>(at), r.payload + DATA_HEADER_SIZE, data_length);
    ++state.flash.next_sequence;
    action.work_seconds = pacing_program_seconds(data_length);
    return ok();
  }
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
  verdict v = check_data_block(r, state.ram, block_rule::words_up_to);
  if (v.reason != 0) return v;
  const uint32_t address = state.ram.address + r.word(1) * state.ram.block_size;
  const uint32_t data_length = r.word(0);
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
  if (stay != 0) return ok();
  // The ROM answers, then jumps to the entry address. Only the ESP8266 is emulated: on the
  // ESP32 family the chip leaves its loader and runs nothing the simulator can show.
  request_log_event("jump", {field("entry", entry)});
  state.in_bootloader = false;
  if (family()) return ok();
  action.jumped = true;
  action.entry = entry;
  if (entry == CHIP_ERASE_ENTRY) {
    flash_erase(0, flash_size());
    request_log_event("chip_erase", {field("size", flash_size())});
    action.busy_after = pacing_erase_seconds(0, flash_size() / SECTOR_SIZE);
  }
  return ok();
}

verdict handle_set_flash_params(const request& r, chip_action&) {
  if (family()) {
    state.params_set = true;
    state.params_size = r.word(1);
  }
  request_log_event("flash_params",
                    {field("id", r.word(0)), field("total_size", r.word(1)),
                     field("block_size", r.word(2)), field("sector_size", r.word(3)),
                     field("page_size", r.word(4)), field("status_mask", r.word(5))});
  return ok();
}

written_register* written_at(uint32_t address) {
  for (size_t i = 0; i < state.written_count; ++i) {
    if (state.written[i].address == address) return &state.written[i];
  }
  return nullptr;
}

verdict handle_read_reg(const request& r, chip_action& action) {
  if (!family()) {
    action.answer.value = registers_read(r.word(0));
    return ok();
  }
  uint32_t value = 0;
  if (const written_register* w = written_at(r.word(0))) {
    value = w->value;
  } else if (!variant_read(state.registers, r.word(0), value)) {
    request_log_event("unmodelled_register", {field("address", r.word(0)), field_bool("write", false)});
  }
  action.answer.value = value;
  return ok();
}

// Address, value, mask and a delay in microseconds that the ROM waits before it answers.
verdict handle_write_reg(const request& r, chip_action& action) {
  if (family()) {
    written_register* w = written_at(r.word(0));
    if (w == nullptr && state.written_count < MAX_WRITTEN_REGISTERS) {
      w = &state.written[state.written_count++];
      *w = {r.word(0), 0};
    }
    if (w != nullptr) w->value = (w->value & ~r.word(2)) | (r.word(1) & r.word(2));
    request_log_event("register_write", {field("address", r.word(0)), field("value", r.word(1)),
                                         field("mask", r.word(2))});
    action.work_seconds = r.word(3) / 1e6;
    return ok();
  }
  registers_write(r.word(0), r.word(1), r.word(2));
  action.work_seconds = r.word(3) / 1e6;
  return ok();
}

// SPI_ATTACH: the flash pins (0: those of the eFuses or the datasheet), and a second word that
// must be 0.
verdict handle_spi_attach(const request& r, chip_action&) {
  if (r.word(1) != 0) return refuse("bad_attach_word", REASON_INVALID);
  state.attached = true;
  request_log_event("spi_attach", {field("pins", r.word(0))});
  return ok();
}

// The new rate, and 0 (the ROM's loader does not take the old one). The answer leaves at the
// old rate; from then on the chip listens at the new one only.
verdict handle_change_baudrate(const request& r, chip_action& action) {
  if (r.word(0) == 0) return refuse("bad_rate", REASON_INVALID);
  action.new_rate = r.word(0);
  request_log_event("baudrate", {field("from", state.rate), field("to", r.word(0))});
  return ok();
}

void end_inflating() {
  if (state.deflate.open) inflateEnd(&state.deflate.z);
  state.deflate = inflating{};
}

// Erase size (the uncompressed size, rounded up to a sector by the host), packets, packet size,
// offset, and on the later ROMs the encryption word.
verdict handle_defl_begin(const request& r, chip_action& action) {
  end_inflating();
  verdict v = begin_download(r, state.flash);
  if (v.reason != 0) return v;
  if (state.variant->begin_fifth_word && r.word(4) != 0) {
    state.flash.active = false;
    return refuse("encryption_not_modelled", REASON_INVALID);
  }
  v = family_begin_erase(r.word(3), r.word(0), action);
  if (v.reason != 0) {
    state.flash.active = false;
    return v;
  }
  // The stream: zlib's format (a two-byte header, raw deflate, an Adler-32 at the end).
  if (inflateInit(&state.deflate.z) != Z_OK) return refuse("inflater", REASON_DEFLATE);
  state.deflate.open = true;
  return ok();
}

// A compressed block: inflated at once into the flash after what the earlier blocks gave.
verdict handle_defl_data(const request& r, chip_action& action) {
  verdict v = check_data_block(r, state.flash, block_rule::up_to);
  if (v.reason != 0) return v;
  if (!state.deflate.open || state.deflate.ended) return refuse("past_stream_end", REASON_DEFLATE);
  uint8_t out[16384];
  z_stream& z = state.deflate.z;
  z.next_in = const_cast<Bytef*>(r.payload + DATA_HEADER_SIZE);
  z.avail_in = r.word(0);
  const uint32_t before = state.deflate.written;
  int result = Z_OK;
  while (result == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
    z.next_out = out;
    z.avail_out = sizeof out;
    result = inflate(&z, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      request_log_event("inflate_error", {field("block", r.word(1)), field_text("zlib", z.msg ? z.msg : "")});
      end_inflating();
      state.flash.active = false;
      return refuse("deflate_error", REASON_DEFLATE);
    }
    const uint32_t produced = static_cast<uint32_t>(sizeof out - z.avail_out);
    if (uint64_t{state.deflate.written} + produced > state.flash.size) {
      end_inflating();
      state.flash.active = false;
      return refuse("inflated_past_region", REASON_DEFLATE);
    }
    family_program(state.flash.address + state.deflate.written, out, produced);
    state.deflate.written += produced;
    if (result == Z_BUF_ERROR) break;
  }
  if (result == Z_STREAM_END) state.deflate.ended = true;
  ++state.flash.next_sequence;
  request_log_event("inflated", {field("block", r.word(1)), field("size", state.deflate.written - before),
                                 field_bool("end", state.deflate.ended)});
  action.work_seconds = pacing_program_seconds(state.deflate.written - before);
  return ok();
}

// 0: reboot, 1: run the application; either way the loader is left.
verdict handle_defl_end(const request& r, chip_action& action) {
  const uint32_t word = r.word(0);
  request_log_event("finish", {field("word", word), field_bool("reboot", word == 0),
                               field("inflated", state.deflate.written),
                               field_bool("stream_ended", state.deflate.ended)});
  end_inflating();
  state.flash.active = false;
  state.in_bootloader = false;
  action.left_bootloader = true;
  return ok();
}

// Address, size, 0, 0: the MD5 of the region, as 32 lowercase hex digits before the status.
verdict handle_spi_flash_md5(const request& r, chip_action& action) {
  const verdict ready = family_flash_ready();
  if (ready.reason != 0) return ready;
  const uint32_t address = r.word(0);
  const uint32_t size = r.word(1);
  if (!family_in_range(address, size)) return refuse("out_of_range", REASON_RANGE);
  md5_state md5;
  md5_init(&md5);
  const uint32_t chip = flash_size();
  uint8_t piece[4096];
  for (uint32_t done = 0; done < size;) {
    const uint32_t at = (address + done) % chip;
    uint32_t count = size - done < sizeof piece ? size - done : static_cast<uint32_t>(sizeof piece);
    if (count > chip - at) count = chip - at;
    flash_read(at, piece, count);
    md5_update(&md5, piece, count);
    done += count;
  }
  uint8_t digest[16];
  md5_final(&md5, digest);
  for (int i = 0; i < 16; ++i) {
    static const char HEX[] = "0123456789abcdef";
    action.answer.data[2 * i] = static_cast<uint8_t>(HEX[digest[i] >> 4]);
    action.answer.data[2 * i + 1] = static_cast<uint8_t>(HEX[digest[i] & 15]);
  }
  action.answer.data_size = 32;
  request_log_event("md5", {field("address", address), field("size", size)});
  return ok();
}

// Flags, flash_crypt_cnt, seven key purposes; on the ROMs after the ESP32-S2 the chip's ID and
// its ECO too. Nothing is encrypted or secured here.
verdict handle_security_info(const request&, chip_action& action) {
  uint8_t* p = action.answer.data;
  memset(p, 0, 20);
  store_le32(p + 12, state.variant->chip_id);
  store_le32(p + 16, state.registers.minor);
  action.answer.data_size = static_cast<uint8_t>(state.variant->security_info_size);
  return ok();
}

// Which ROMs have a command.
enum class rom_set : uint8_t { every, family, security_info };

// A payload of any size (a data command checks it against its length word), or the
// flash-begin commands' 16 bytes, 20 on the ROMs that take the encryption word.
constexpr uint16_t ANY_PAYLOAD = 0xFFFF;
constexpr uint16_t BEGIN_PAYLOAD = 0xFFFE;

struct command_entry {
  uint8_t command;
  uint16_t payload;
  verdict (*handler)(const request&, chip_action&);
  rom_set roms;
};

constexpr command_entry COMMAND_TABLE[] = {
    {SYNC, SYNC_PAYLOAD_SIZE, handle_sync, rom_set::every},
    {FLASH_BEGIN, BEGIN_PAYLOAD, handle_flash_begin, rom_set::every},
    {FLASH_DATA, ANY_PAYLOAD, handle_flash_data, rom_set::every},
    {FLASH_FINISH, 4, handle_flash_finish, rom_set::every},
    {RAM_BEGIN, 16, handle_ram_begin, rom_set::every},
    {RAM_DATA, ANY_PAYLOAD, handle_ram_data, rom_set::every},
    {RAM_FINISH, 8, handle_ram_finish, rom_set::every},
    {SET_FLASH_PARAMS, 24, handle_set_flash_params, rom_set::every},
    {READ_REG, 4, handle_read_reg, rom_set::every},
    {WRITE_REG, 16, handle_write_reg, rom_set::every},
    {SPI_ATTACH, 8, handle_spi_attach, rom_set::family},
    {CHANGE_BAUDRATE, 8, handle_change_baudrate, rom_set::family},
    {FLASH_DEFL_BEGIN, BEGIN_PAYLOAD, handle_defl_begin, rom_set::family},
    {FLASH_DEFL_DATA, ANY_PAYLOAD, handle_defl_data, rom_set::family},
    {FLASH_DEFL_END, 4, handle_defl_end, rom_set::family},
    {SPI_FLASH_MD5, 16, handle_spi_flash_md5, rom_set::family},
    {GET_SECURITY_INFO, 0, handle_security_info, rom_set::security_info},
};

bool rom_has(rom_set roms) {
  switch (roms) {
    case rom_set::every:
      return true;
    case rom_set::family:
      return family();
    case rom_set::security_info:
      return state.variant->security_info_size != 0;
  }
  return false;
}

verdict handle(const request& r, chip_action& action) {
  if (r.payload_size != r.length) return refuse("bad_length", REASON_INVALID);
  const command_entry* entry = nullptr;
  for (const command_entry& e : COMMAND_TABLE) {
    if (e.command == r.command && rom_has(e.roms)) entry = &e;
  }
  if (entry == nullptr) return refuse("unknown_command", REASON_INVALID);
  const size_t expected = entry->payload != BEGIN_PAYLOAD ? entry->payload
                          : state.variant->begin_fifth_word ? 20
                                                            : 16;
  if (entry->payload != ANY_PAYLOAD && r.payload_size != expected) return refuse("bad_length", REASON_INVALID);
  return entry->handler(r, action);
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

// Back in the loader after a reset: nothing begun, the flash not attached.
void restart_loader() {
  state.in_bootloader = true;
  state.flash = download{};
  state.ram = download{};
  end_inflating();
  state.attached = false;
  state.params_set = false;
  state.params_size = 0;
  state.written_count = 0;
}

}  // namespace

void chip_init(const chip_config& config) {
  end_inflating();
  state = chip_state{};
  state.config = config;
  state.variant = config.variant != nullptr ? config.variant : &rom_variant_esp8266();
  state.registers.variant = state.variant;
  for (int i = 0; i < 6; ++i) state.registers.mac[i] = config.mac[i];
  state.registers.major = config.major;
  state.registers.minor = config.minor;
  registers_config registers;
  registers.chip_word = config.chip_word;
  for (int i = 0; i < 4; ++i) registers.efuse[i] = config.efuse[i];
  registers.jedec_id = config.flash_id != 0 ? config.flash_id : registers_jedec_id(flash_size());
  registers_init(registers);
}

void chip_set_rate(uint32_t rate) { state.rate = rate; }

void chip_reenter_bootloader() { restart_loader(); }

chip_action chip_handle_frame(const uint8_t* frame, size_t length, double arrival) {
  chip_action action;
  if (length < HEADER_SIZE || frame[0] != DIRECTION_REQUEST) {
    request_log_event("frame_ignored",
                      {field("size", length),
                       field_text("reason", length < HEADER_SIZE ? "short" : "direction")});
    return action;
  }
  const request r{frame[1], load_le16(frame + 2), load_le32(frame + 4), frame + HEADER_SIZE,
                  length - HEADER_SIZE};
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
  // After CHANGE_BAUDRATE an ESP32-family chip listens at the new rate only: what the host sends
  // at another rate arrives as noise. A SYNC stands for the reset that comes before it.
  if (family() && r.command != SYNC && state.rate != 0 && pacing_terminal_rate() != state.rate) {
    entry.outcome = "ignored";
    entry.fault = "rate_mismatch";
    request_log_request(entry);
    return action;
  }
  if (family() && r.command == SYNC) {
    restart_loader();
    ram_forget_segments();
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

  action.answer.command = r.command;
  // The ESP32 family's value field is 0 but for READ_REG's word.
  action.answer.value = family() ? 0 : state.config.ok_value;
  action.answer.status_bytes = family() ? 4 : 2;
  action.responses = 1;
  const verdict v = handle(r, action);
  if (v.reason != 0) {
    action.answer.data_size = 0;
    action.new_rate = 0;
    action.answer.value = family() ? 0 : state.config.refusal_value;
    action.answer.status = 1;
    action.answer.reason = v.reason;
    action.responses = 1;
    action.work_seconds = 0;
    action.busy_after = 0;
  }
  action.faults = faults_for_response(r.command);
  if (is_data_command(r.command)) faults_block_done();

  entry.outcome = v.outcome;
  entry.fault = fault_name(action);
  request_log_request(entry);
  return action;
}

}  // namespace romsim
