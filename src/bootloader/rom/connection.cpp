// Link settings (-cp, -cb, -ca, -cd), the connection to the ROM bootloader (open the port,
// reset the chip into the bootloader, synchronise) and -cr.
//
// Synchronising: the ROM answers one SYNC request with eight responses of value 0x20120707. The
// first comes back through the SYNC exchange itself, the other seven are read without sending.
// A chip that prints its boot text or answers late gets three attempts per reset and three
// resets, each attempt starting from a quiet line.
#include <cstdint>
#include <cstdio>

#include "bootloader/module_state.h"
#include "bootloader/rom/exchange.h"
#include "bootloader/rom/rom.h"
#include "bootloader/rom/rom_requests.h"
#include "common/numbers.h"
#include "log/log.h"
#include "serial/board.h"
#include "serial/serialport.h"
#include "serial/slip_port.h"

namespace {

constexpr int SYNC_RESETS = 3;
constexpr int SYNC_ATTEMPTS = 3;
constexpr int SYNC_FURTHER_RESPONSES = 7;

struct link_state {
  const char* port = SERIALPORT_DEFAULT_DEVICE;  // the argument text itself, not a copy
  int32_t baudrate = 115200;
  uint32_t address = 0;
  const board_entry* board = nullptr;
  bool connected = false;
  // The port that rom_open opened is still open: a new connection on it (after the chip
  // has left its bootloader) resets and synchronises without opening the port again.
  bool port_open = false;
  uint32_t sync_status_bytes = 0;  // of the latest SYNC answer
  rom_sync_check sync_check = nullptr;  // which chip answered (the session's)
  // A chip erase runs until at most this time (steady clock, ms); 0 when none ran. The next
  // connection waits for it while erase_awaited is false.
  uint64_t erase_until_ms = 0;
  bool erase_awaited = true;
};

link_state state;

// The chip erases and reads nothing meanwhile: a SYNC sent now is answered once the erase is
// over (a chip reset by its board's lines answers at once, its flash still busy). SYNCs go out
// until one is answered, or the erase's longest time has passed; the answers to the SYNCs that
// waited come late, and the exchange passes over those that are not its own.
void await_chip_erase() {
  const uint64_t until = state.erase_until_ms;
  if (state.erase_awaited || slip_now_ms() >= until) return;
  state.erase_awaited = true;
  log_line(LEVEL_INFO, "waiting up to %u ms for the chip erase to end", static_cast<unsigned>(until - slip_now_ms()));
  board_reset_into_bootloader(state.board);
  while (slip_now_ms() < until && !serialport_closed()) {
    sleep_ms(100);
    uint32_t value = 0;
    if (rom_send_request(rom_sync_request(), 0, &value) && value == SYNC_VALUE) {
      log_line(LEVEL_INFO, "the chip erase has ended");
      return;
    }
  }
}

bool sync_attempt() {
  log_line(LEVEL_INFO, "trying to connect");
  sleep_ms(100);
  serialport_discard_input();
  uint32_t value = 0;
  if (!rom_send_request(rom_sync_request(), 0, &value) || value != SYNC_VALUE) return false;
  // The answer's status bytes tell the ESP8266 (2) from the ESP32 family (4). How many answers
  // the family's ROMs give to one SYNC is not known: those that come are drained (the family's
  // exchange passes over any that come later), and none more is required.
  state.sync_status_bytes = rom_last_body_length();
  for (int i = 0; i < SYNC_FURTHER_RESPONSES; ++i) {
    if (state.sync_status_bytes == FAMILY_STATUS_BYTES) {
      serialport_discard_input();
      return true;
    }
    if (rom_send_command(RESPONSE_ONLY, nullptr, 0, 0) != SYNC_VALUE) return false;
  }
  return true;
}

// What to check when the chip never answered: the line, and whether anything put the chip into
// its bootloader (with no -cd nothing resets it; it must already be waiting there).
void log_sync_hint() {
  char methods[128] = "";
  size_t used = 0;
  for (const board_entry* entry = board_first(); entry; entry = board_next(entry)) {
    const int n = std::snprintf(methods + used, sizeof methods - used, "%s%s", used ? " " : "", board_name(entry));
    if (n < 0 || static_cast<size_t>(n) >= sizeof methods - used) break;
    used += static_cast<size_t>(n);
  }
  char reset[64];
  if (state.board) {
    std::snprintf(reset, sizeof reset, "-cd %s reset it", board_name(state.board));
  } else {
    std::snprintf(reset, sizeof reset, "no -cd given, so nothing reset it");
  }
  log_line(LEVEL_ERROR,
           "no answer from the bootloader on %s at %d baud: check the port and the speed, and that the board is "
           "in its bootloader; %s (methods: %s)",
           state.port, static_cast<int>(state.baudrate), reset, methods);
}

}  // namespace

bool rom_set_port(const char* device) {
  log_line(LEVEL_DEBUG, "setting port from %s to %s", state.port, device);
  state.port = device;
  return true;
}

// Only a whole decimal number that gives a positive rate: on a real serial line a speed of 0
// hangs the line up. Unlike -cs and -cm (read_rate), -cb keeps the low 32 bits of a larger
// number, as it always has.
bool rom_set_baudrate(const char* text) {
  const int32_t rate = is_whole_number(text, 10) ? parse_decimal32(text) : 0;
  if (rate <= 0) {
    log_line(LEVEL_ERROR, "invalid baud rate: %s", text);
    return false;
  }
  log_line(LEVEL_DEBUG, "setting baudrate from %i to %i", state.baudrate, rate);
  state.baudrate = rate;
  return true;
}

// A whole hexadecimal number within 32 bits: 0x100000000 or -1000 would wrap to an address
// near the boot sector or the top of the flash.
bool rom_set_address(const char* text) {
  uint32_t address = 0;
  const number_reading reading = read_u32(text, 16, address);
  if (reading != number_reading::ok) {
    log_line(LEVEL_ERROR, "invalid flash address: %s%s", text, number_reading_note(reading));
    return false;
  }
  log_line(LEVEL_DEBUG, "setting address from 0x%08X to 0x%08X", state.address, address);
  state.address = address;
  return true;
}

bool rom_set_board(const char* name) {
  log_line(LEVEL_DEBUG, "setting board to %s", name);
  state.board = board_find(name);
  if (state.board) return true;
  log_line(LEVEL_ERROR, "unknown board: %s", name);
  log_print(LEVEL_ERROR, "known boards are: ");
  for (const board_entry* entry = board_first(); entry; entry = board_next(entry)) {
    log_print(LEVEL_ERROR, "%s ", board_name(entry));
  }
  log_print(LEVEL_ERROR, "\n");
  return false;
}

// The USB-Serial/JTAG port of the ESP32-C3, -S3, -C6 and -H2 (USB 303A:1001) has its own
// reset, taken when no -cd chose one.
namespace {

void choose_usb_serial_jtag() {
  uint16_t vendor = 0;
  uint16_t product = 0;
  if (state.board != nullptr || !serialport_usb_id(state.port, &vendor, &product)) return;
  if (vendor != 0x303A || product != 0x1001) return;
  state.board = board_find("usbjtag");
  log_line(LEVEL_INFO, "%s is a USB-Serial/JTAG port (USB 303A:1001): resetting it with -cd usbjtag", state.port);
}

}  // namespace

bool rom_open() {
  if (state.connected) return true;
  if (!state.port_open) {
    choose_usb_serial_jtag();
    if (!serialport_open(state.port, state.baudrate)) return false;
    state.port_open = true;
  }
  log_line(LEVEL_INFO, "opening bootloader");
  rom_set_in_sync(true);
  await_chip_erase();
  for (int reset = 0; reset < SYNC_RESETS; ++reset) {
    log_line(LEVEL_INFO, "resetting board");
    board_reset_into_bootloader(state.board);
    for (int attempt = 0; attempt < SYNC_ATTEMPTS; ++attempt) {
      if (sync_attempt()) {
        rom_set_in_sync(false);
        state.connected = true;
        // Which chip answered (an ESP8266 is told by its SYNC answer alone) and whether it is
        // the one -ct expects.
        if (!state.sync_check || state.sync_check(state.sync_status_bytes)) return true;
        rom_close();
        return false;
      }
    }
  }
  rom_set_in_sync(false);
  log_line(LEVEL_WARNING, "espcomm_sync failed");
  // A port that stopped taking output has said why already; the chip was never asked.
  if (!serialport_stalled()) log_sync_hint();
  return false;
}

bool rom_close() {
  log_line(LEVEL_INFO, "closing bootloader");
  state.connected = false;
  state.port_open = false;
  return serialport_close() != 0;
}

bool rom_reset() {
  log_line(LEVEL_DEBUG, "espcomm_reset");
  if (!state.port_open) {
    log_line(LEVEL_DEBUG, "espcomm_reset: opening port");
    if (!serialport_open(state.port, state.baudrate)) {
      log_line(LEVEL_ERROR, "espcomm_reset: failed to open port");
      return false;
    }
  }
  board_reset_into_app(state.board);
  return true;
}

uint32_t rom_flash_address() { return state.address; }

const char* rom_port() { return state.port; }

const board_entry* rom_board() { return state.board; }

bool rom_port_is_open() { return state.port_open; }

void rom_chip_left_bootloader() { state.connected = false; }

void rom_chip_erasing() {
  state.connected = false;
  state.erase_until_ms = slip_now_ms() + ROM_CHIP_ERASE_MAX_MS;
  state.erase_awaited = false;
}

uint32_t rom_chip_erase_left_ms() {
  const uint64_t now = slip_now_ms();
  return state.erase_until_ms > now ? static_cast<uint32_t>(state.erase_until_ms - now) : 0;
}
uint32_t rom_baudrate() { return static_cast<uint32_t>(state.baudrate); }

bool rom_connected() { return state.connected; }

uint32_t rom_sync_status_bytes() { return state.sync_status_bytes; }

void rom_set_sync_check(rom_sync_check check) { state.sync_check = check; }

void rom_link_reset_state() { state = link_state{}; }
