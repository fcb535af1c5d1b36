// The session: which protocol serves the run's commands, and the connection under them.
//
//   driver ──> session ──> ROM_PROTOCOL      (rom/rom_flash.cpp, rom/ram.cpp) ──> exchange ──> serial
//                     └──> FLASHER_PROTOCOL  (flasher/flasher*.cpp)           ──> flasher_link ──> serial
//                     └──> FAMILY_PROTOCOL   (family/family_rom.cpp)          ──> family_link ──> serial
//
// Every command is the same four steps: check the values, read the file, open the chosen
// protocol's connection, hand it the bytes. Nothing here branches on the protocol; choosing the
// table is the one decision (active()).
//
// Without -cs every command goes to the ROM, exactly as the ROM's own commands have it. -cs
// chooses the flasher: it is loaded on the synchronised connection (at once, or at the next
// command), and every later command goes through it. -cg and -cv need a protocol that reads the
// flash back; the ROM reads through the flasher, which is loaded at the current rate, and the
// commands after them then go through it too.
#include "bootloader/session.h"

#include "bootloader/family/family.h"
#include "bootloader/file_contents.h"
#include "bootloader/flasher/flasher.h"
#include "bootloader/module_state.h"
#include "bootloader/protocol_ops.h"
#include "bootloader/rom/rom.h"
#include "common/numbers.h"
#include "log/log.h"

namespace {

struct session_state {
  const protocol_ops* protocol = &ROM_PROTOCOL;  // the table the commands go to
  bool reader_announced = false;  // -cg or -cv said it loads the flasher, before a chip answered
};

session_state state;

// A chip of the ESP32 family (the one that answered, or before the first connection the one
// -ct names) is served by its ROM's own table, whatever else was chosen.
const protocol_ops& active() { return family_chosen() ? FAMILY_PROTOCOL : *state.protocol; }

// The chosen table's connection open. The chip that answers may turn out to be of the ESP32
// family: its table then serves the run, and is opened in turn.
bool open_active() {
  rom_set_sync_check(family_identify);
  const protocol_ops* chosen = &active();
  if (!chosen->open()) return false;
  if (&active() == chosen) return true;
  if (state.reader_announced) {
    // Said before the chip answered; an ESP8266 hears the same as it always did.
    log_print(LEVEL_NORMAL, "the chip is an %s: its ROM computes the flash's MD5 itself, and no flasher is loaded\n",
              family_connected_label());
    state.reader_announced = false;
  }
  return active().open();
}

// -cg and -cv read the flash back: a protocol that cannot hands them, and the commands after
// them, to the one it reads through. Said once, where it happens.
bool choose_reader(const char* option) {
  if (active().read_to_file) return true;
  const protocol_ops* reader = active().reads_through;
  if (!reader) {
    log_line(LEVEL_ERROR, "%s: the %s cannot read the flash", option, active().name);
    return false;
  }
  log_print(LEVEL_NORMAL,
            "%s reads the flash through the %s: loading it at the line's rate; the commands after it go "
            "through it too\n",
            option, reader->name);
  state.protocol = reader;
  state.reader_announced = true;
  return true;
}

}  // namespace

bool session_set_port(const char* device) { return rom_set_port(device); }
bool session_set_baudrate(const char* text) { return rom_set_baudrate(text); }
bool session_set_address(const char* text) { return rom_set_address(text); }
bool session_set_board(const char* name) { return rom_set_board(name); }
bool session_expect_chip(const char* name) { return family_expect_chip(name); }

bool session_write_every_sector() {
  flasher_write_every_sector(true);
  return true;
}

// -cs takes what -cb takes, and 0 for the rate the line has; for the flasher, a rate above what
// it reads is refused here, before any port is opened or the flasher loaded (a chip of the ESP32
// family changes its ROM's rate instead).
bool session_use_flasher(const char* text) {
  uint32_t rate = 0;
  if (!read_rate(text, rate)) {
    log_line(LEVEL_ERROR, "invalid baud rate: %s", text);
    return false;
  }
  if (!family_chosen() && rate > flasher_rate_limit()) {
    log_line(LEVEL_ERROR, "-cs %s: the flasher reads its line at most at %u bit/s", text,
             static_cast<unsigned>(flasher_rate_limit()));
    return false;
  }
  log_line(LEVEL_DEBUG, "flasher wanted at %u bit/s", static_cast<unsigned>(rate));
  state.protocol = &FLASHER_PROTOCOL;
  flasher_set_wanted_rate(rate);
  // On an open connection the flasher comes up (or moves to the rate) at once.
  if (!rom_connected()) return true;
  return open_active();
}

bool session_write_file(const char* path) {
  file_contents file;
  if (!read_file_contents(path, file)) return false;
  if (open_active() && active().write(file.bytes.get(), file.size, path)) return true;
  if (active().write_failed) log_line(LEVEL_ERROR, "%s", active().write_failed);
  return false;
}

bool session_erase_region(const char* size_hex) {
  uint32_t size = 0;
  const number_reading reading = read_u32(size_hex, 16, size);
  if (reading != number_reading::ok) {
    log_line(LEVEL_ERROR, "invalid erase size: %s%s", size_hex, number_reading_note(reading));
    return false;
  }
  return open_active() && active().erase_region(size);
}

bool session_erase_chip() { return open_active() && active().erase_chip(); }

bool session_reset() { return active().reset(); }

bool session_chip_info() { return open_active() && active().chip_info(); }

// The size first (-cg 400000 backup.bin with the two swapped is refused), then the file.
bool session_read_to_file(const char* size_hex, const char* path) {
  uint32_t size = 0;
  const number_reading reading = read_u32(size_hex, 16, size);
  if (reading != number_reading::ok || size == 0) {
    log_line(LEVEL_ERROR, "invalid read size: %s%s", size_hex, number_reading_note(reading));
    return false;
  }
  output_file out;
  if (!output_file_open(path, out)) return false;
  const bool result =
      choose_reader("-cg") && open_active() && active().read_to_file(size, out);
  output_file_abandon(out);
  return result;
}

bool session_verify_file(const char* path) {
  file_contents file;
  if (!read_file_contents(path, file)) return false;
  if (!choose_reader("-cv")) return false;
  return open_active() && active().verify(file.bytes.get(), file.size, path);
}

void session_end_run() { active().end_run(); }

serial_line session_hand_over() {
  session_end_run();
  return {rom_port(), rom_baudrate(), rom_board(), rom_port_is_open()};
}

void session_reset_state() { state = session_state{}; }
