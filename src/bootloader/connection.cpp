// Link settings (-cp, -cb, -ca, -cd), the connection to the ROM bootloader (open the port,
// reset the chip into the bootloader, synchronise) and -cr.
//
// Synchronising: the ROM answers one SYNC request with eight responses of value 0x20120707. The
// first comes back through the SYNC exchange itself, the other seven are read without sending.
// A chip that prints its boot text or answers late gets three attempts per reset and three
// resets, each attempt starting from a quiet line.
#include <cstdint>

#include "bootloader/espcomm.h"
#include "bootloader/exchange.h"
#include "bootloader/flasher.h"
#include "bootloader/link.h"
#include "bootloader/module_state.h"
#include "common/numbers.h"
#include "log/log.h"
#include "serial/board.h"
#include "serial/serialport.h"

namespace {

constexpr int SYNC_RESETS = 3;
constexpr int SYNC_ATTEMPTS = 3;
constexpr int SYNC_FURTHER_RESPONSES = 7;

struct link_state {
  const char* port = "/dev/ttyUSB0";  // the argument text itself, not a copy
  int32_t baudrate = 115200;
  uint32_t address = 0;
  const board_entry* board = nullptr;
  bool connected = false;
};

link_state state;

bool sync_attempt() {
  log_line(LEVEL_INFO, "trying to connect");
  sleep_ms(100);
  serialport_discard_input();
  espcomm_set_checksum(espcomm_checksum(espcomm_sync_payload(), SYNC_PAYLOAD_SIZE));
  if (espcomm_send_command(SYNC, espcomm_sync_payload(), SYNC_PAYLOAD_SIZE, 0) != SYNC_VALUE) return false;
  for (int i = 0; i < SYNC_FURTHER_RESPONSES; ++i) {
    if (espcomm_send_command(RESPONSE_ONLY, nullptr, 0, 0) != SYNC_VALUE) return false;
  }
  return true;
}

}  // namespace

int espcomm_set_port(const char* device) {
  log_line(LEVEL_DEBUG, "setting port from %s to %s", state.port, device);
  state.port = device;
  return 1;
}

int espcomm_set_baudrate(const char* text) {
  const int32_t rate = parse_decimal32(text);
  log_line(LEVEL_DEBUG, "setting baudrate from %i to %i", state.baudrate, rate);
  state.baudrate = rate;
  return 1;
}

int espcomm_set_address(const char* text) {
  const uint32_t address = parse_hex32(text);
  log_line(LEVEL_DEBUG, "setting address from 0x%08X to 0x%08X", state.address, address);
  state.address = address;
  return 1;
}

int espcomm_set_board(const char* name) {
  log_line(LEVEL_DEBUG, "setting board to %s", name);
  state.board = board_find(name);
  if (state.board) return 1;
  log_line(LEVEL_ERROR, "unknown board: %s", name);
  log_print(LEVEL_ERROR, "known boards are: ");
  for (const board_entry* entry = board_first(); entry; entry = board_next(entry)) {
    log_print(LEVEL_ERROR, "%s ", board_name(entry));
  }
  log_print(LEVEL_ERROR, "\n");
  return 0;
}

int espcomm_open() {
  if (state.connected) return 1;
  if (!serialport_open(state.port, state.baudrate)) return 0;
  log_line(LEVEL_INFO, "opening bootloader");
  espcomm_set_in_sync(true);
  for (int reset = 0; reset < SYNC_RESETS; ++reset) {
    log_line(LEVEL_INFO, "resetting board");
    board_reset_into_bootloader(state.board);
    for (int attempt = 0; attempt < SYNC_ATTEMPTS; ++attempt) {
      if (sync_attempt()) {
        espcomm_set_in_sync(false);
        state.connected = true;
        if (flasher_connected()) return 1;
        espcomm_close();
        return 0;
      }
    }
  }
  espcomm_set_in_sync(false);
  log_line(LEVEL_WARNING, "espcomm_sync failed");
  return 0;
}

int espcomm_close() {
  log_line(LEVEL_INFO, "closing bootloader");
  state.connected = false;
  flasher_disconnected();
  return serialport_close();
}

int espcomm_reset() {
  log_line(LEVEL_DEBUG, "espcomm_reset");
  if (!state.connected) {
    log_line(LEVEL_DEBUG, "espcomm_reset: opening port");
    if (!serialport_open(state.port, state.baudrate)) {
      log_line(LEVEL_ERROR, "espcomm_reset: failed to open port");
      return 0;
    }
  }
  board_reset_into_app(state.board);
  return 1;
}

uint32_t espcomm_flash_address() { return state.address; }

uint32_t espcomm_baudrate() { return static_cast<uint32_t>(state.baudrate); }

bool espcomm_connected() { return state.connected; }

void espcomm_link_reset_state() { state = link_state{}; }
