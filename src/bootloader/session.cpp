// The session: which protocol serves the run's commands, and the connection under them.
//
//   driver ──> session ──> ROM_PROTOCOL      (rom_flash.cpp, ram.cpp)  ──> exchange ──> serial
//                     └──> FLASHER_PROTOCOL  (flasher*.cpp)             ──> flasher_link ──> serial
//                     └──> connection (open, synchronise, close), chip_info (-ci)
//
// Without -cs every command goes to the ROM, exactly as the ROM's own commands have it. -cs
// makes the flasher wanted: it is loaded on the synchronised connection (at once, or at the
// next command), and every later command goes through it. -cg and -cv need the flasher; without
// -cs they load it at the current rate, and the commands after them then go through it too.
#include "bootloader/session.h"

#include "bootloader/chip_info.h"
#include "bootloader/espcomm.h"
#include "bootloader/file_contents.h"
#include "bootloader/flasher.h"
#include "bootloader/link.h"
#include "bootloader/module_state.h"
#include "bootloader/protocol_ops.h"
#include "common/numbers.h"
#include "log/log.h"

namespace {

struct session_state {
  bool flasher_wanted = false;  // -cs given, or -cg/-cv loaded the flasher
  uint32_t flasher_rate = 0;    // -cs's rate; 0 keeps the line's
};

session_state state;

const protocol_ops& active() { return state.flasher_wanted ? FLASHER_PROTOCOL : ROM_PROTOCOL; }

bool start_flasher() {
  // The ROM's words, for -ci and to load the flasher only into an ESP8266, while the ROM still
  // answers.
  if (!chip_info_read()) {
    log_line(LEVEL_ERROR, "flasher: the chip's words could not be read: the flasher is not loaded");
    return false;
  }
  if (!chip_info_is_esp8266()) return false;
  return flasher_start(espcomm_baudrate(), state.flasher_rate);
}

void close_connection() {
  flasher_stopped();
  espcomm_close();
}

// The connection open and, when the flasher is wanted, the flasher running on it.
bool ready() {
  if (!espcomm_open()) {
    log_line(LEVEL_ERROR, "espcomm_open failed");
    return false;
  }
  if (!state.flasher_wanted || flasher_running()) return true;
  if (start_flasher()) return true;
  // The flasher's own message said what failed; the connection itself was open.
  close_connection();
  return false;
}

// -cg and -cv read the flash back, which only the flasher can.
// Said once, where it happens: the commands after it go through the flasher too.
void want_flasher_for(const char* option) {
  if (state.flasher_wanted) return;
  log_print(LEVEL_WARNING,
            "%s reads the flash through the flasher: loading it at the line's rate; the commands after it go "
            "through it too\n",
            option);
  state.flasher_wanted = true;
}

}  // namespace

int session_set_port(const char* device) { return espcomm_set_port(device); }
int session_set_baudrate(const char* text) { return espcomm_set_baudrate(text); }
int session_set_address(const char* text) { return espcomm_set_address(text); }
int session_set_board(const char* name) { return espcomm_set_board(name); }

// -cs takes what -cb takes, and 0 for the rate the line has.
int session_use_flasher(const char* text) {
  const int64_t rate = is_whole_number(text, 10) ? parse_number(text, 10) : -1;
  if (rate < 0 || rate > 0x7FFFFFFF) {
    log_line(LEVEL_ERROR, "invalid baud rate: %s", text);
    return 0;
  }
  log_line(LEVEL_DEBUG, "flasher wanted at %u bit/s", static_cast<unsigned>(rate));
  state.flasher_wanted = true;
  state.flasher_rate = static_cast<uint32_t>(rate);
  if (flasher_running()) return flasher_switch_rate(state.flasher_rate) ? 1 : 0;
  if (!espcomm_connected()) return 1;
  if (start_flasher()) return 1;
  close_connection();
  return 0;
}

int session_write_file(const char* path) {
  if (!state.flasher_wanted) return espcomm_upload_file(path);
  file_contents file;
  if (!read_file_contents(path, file)) return 0;
  if (!ready()) return 0;
  return FLASHER_PROTOCOL.write(file.bytes.get(), file.size, path);
}

int session_erase_region(const char* size_hex) {
  if (!is_whole_number(size_hex, 16)) {
    log_line(LEVEL_ERROR, "invalid erase size: %s", size_hex);
    return 0;
  }
  if (!state.flasher_wanted) return ROM_PROTOCOL.erase_region(size_hex);
  if (!ready()) return 0;
  return FLASHER_PROTOCOL.erase_region(size_hex);
}

int session_erase_chip() {
  if (!state.flasher_wanted) return ROM_PROTOCOL.erase_chip();
  if (!ready()) return 0;
  return FLASHER_PROTOCOL.erase_chip();
}

int session_reset() { return active().reset(); }

int session_chip_info() {
  if (!ready()) return 0;
  if (!flasher_running() && !chip_info_read()) return 0;
  if (!chip_info_print()) return 0;
  if (flasher_running()) flasher_print_flash_id();
  return 1;
}

// The size first (-cg 400000 backup.bin with the two swapped is refused), then the file.
int session_read_to_file(const char* size_hex, const char* path) {
  const int64_t size = is_whole_number(size_hex, 16) ? parse_number(size_hex, 16) : 0;
  if (size <= 0 || size > 0xFFFFFFFF) {
    log_line(LEVEL_ERROR, "invalid read size: %s", size_hex);
    return 0;
  }
  output_file out;
  if (!output_file_open(path, out)) return 0;
  want_flasher_for("-cg");
  const int result = ready() && FLASHER_PROTOCOL.read_to_file(static_cast<uint32_t>(size), out);
  output_file_abandon(out);
  return result;
}

int session_verify_file(const char* path) {
  file_contents file;
  if (!read_file_contents(path, file)) return 0;
  want_flasher_for("-cv");
  if (!ready()) return 0;
  return FLASHER_PROTOCOL.verify(file.bytes.get(), file.size, path);
}

void session_end_run() {
  if (flasher_running()) {
    if (FLASHER_PROTOCOL.written() || ROM_PROTOCOL.written()) {
      FLASHER_PROTOCOL.start_app();
    } else {
      // Nothing was written: the chip stays as it is, and the user learns how to leave it.
      log_print(LEVEL_WARNING,
                "The chip was left running the flasher at %u bit/s; reset it (-cr with the board's -cd, or its "
                "reset button) to start the application\n",
                static_cast<unsigned>(flasher_current_rate()));
    }
  } else if (ROM_PROTOCOL.written()) {
    ROM_PROTOCOL.start_app();
  }
}

session_line session_hand_over() {
  session_end_run();
  return {espcomm_port(), espcomm_baudrate(), espcomm_board(), espcomm_port_is_open()};
}

void espcomm_session_reset_state() { state = session_state{}; }
