// The whole module back to the program's initial state, one file's state after the other.
#include "bootloader/module_state.h"
#include "bootloader/session.h"

void bootloader_reset_state() {
  rom_link_reset_state();
  rom_exchange_reset_state();
  rom_flash_reset_state();
  session_reset_state();
  flasher_start_reset_state();
  flasher_exchange_reset_state();
  flasher_write_reset_state();
  flasher_link_reset_state();
  chip_info_reset_state();
  family_link_reset_state();
  family_rom_reset_state();
}
