// Board reset methods. Most boards wire DTR and RTS through two transistors to the chip's
// reset pin and to GPIO0: holding GPIO0 low while reset is released starts the ROM bootloader,
// releasing reset with GPIO0 high starts the application in flash. Each board needs its own
// order and timing; a method is a named pair of such sequences. Nothing here logs or fails on
// its own: with no port open the line operations do nothing.
#include "serial/board.h"

#include <cstring>

#include "serial/serialport.h"

struct board_entry {
  const char* name;
  void (*reset_into_bootloader)();
  void (*reset_into_app)();
};

namespace {

void lumo_bootloader() {
  serialport_set_rts(true);
  serialport_set_dtr(true);
  serialport_send_break();
  sleep_ms(5);
  serialport_set_rts(false);
  sleep_ms(250);
  serialport_set_dtr(false);
}

// Shared by lumo and nodemcu: a short pulse on RTS with DTR released.
void rts_pulse_app() {
  serialport_set_dtr(false);
  serialport_set_rts(true);
  sleep_ms(5);
  serialport_set_rts(false);
}

// zindo leaves RTS alone; its application sequence ends with DTR asserted.
void zindo_bootloader() {
  serialport_set_dtr(false);
  sleep_ms(5);
  serialport_set_dtr(true);
  sleep_ms(5);
  serialport_set_dtr(false);
  serialport_send_break();
}

void zindo_app() {
  serialport_set_dtr(false);
  sleep_ms(5);
  serialport_set_dtr(true);
}

void nodemcu_bootloader() {
  serialport_set_rts(true);
  serialport_set_dtr(false);
  sleep_ms(5);
  serialport_set_rts(false);
  serialport_set_dtr(true);
  sleep_ms(50);
  serialport_set_dtr(false);
}

// The USB-Serial/JTAG port built into the ESP32-C3, -S3, -C6 and -H2 has no transistors: the
// chip reads the two lines as pairs (RTS, DTR). (0,1) sets a download flag and (0,0) clears it,
// (1,0) resets the chip, (1,1) does nothing; a reset while the flag is set restarts the chip in
// its ROM loader. Each step below changes one line, so that no pair between two steps resets
// the chip or changes the flag unasked: (0,0) (0,1), held, (1,1) (1,0), held, (0,0). RTS goes
// first, so that whatever the lines were, no reset comes before the flag is set.
void usbjtag_bootloader() {
  serialport_set_rts(false);
  serialport_set_dtr(false);
  serialport_set_dtr(true);
  sleep_ms(100);
  serialport_set_rts(true);
  serialport_set_dtr(false);
  sleep_ms(100);
  serialport_set_rts(false);
}

// (0,0) clears the flag, (1,0) resets, (0,0): the chip starts from flash.
void usbjtag_app() {
  serialport_set_rts(false);
  serialport_set_dtr(false);
  serialport_set_rts(true);
  sleep_ms(100);
  serialport_set_rts(false);
}

void dtrset_bootloader() { serialport_set_dtr(true); }

void dtrset_app() { serialport_set_dtr(false); }

constexpr board_entry BOARDS[] = {
    {"none", nullptr, nullptr},
    {"lumo", lumo_bootloader, rts_pulse_app},
    {"zindo", zindo_bootloader, zindo_app},
    {"nodemcu", nodemcu_bootloader, rts_pulse_app},
    {"dtrset", dtrset_bootloader, dtrset_app},
    {"usbjtag", usbjtag_bootloader, usbjtag_app},
};

constexpr size_t BOARD_COUNT = sizeof(BOARDS) / sizeof(BOARDS[0]);

}  // namespace

const board_entry* board_find(const char* name) {
  if (name == nullptr) return nullptr;
  for (const board_entry& entry : BOARDS) {
    if (std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

const board_entry* board_first() { return &BOARDS[0]; }

const board_entry* board_next(const board_entry* entry) {
  for (size_t i = 0; i + 1 < BOARD_COUNT; ++i) {
    if (entry == &BOARDS[i]) return &BOARDS[i + 1];
  }
  return nullptr;
}

const char* board_name(const board_entry* entry) { return entry != nullptr ? entry->name : ""; }

void board_reset_into_bootloader(const board_entry* entry) {
  if (entry != nullptr && entry->reset_into_bootloader != nullptr) entry->reset_into_bootloader();
}

void board_reset_into_app(const board_entry* entry) {
  if (entry != nullptr && entry->reset_into_app != nullptr) entry->reset_into_app();
}
