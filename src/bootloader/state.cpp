// The whole module back to the program's initial state, one file's state after the other.
#include "bootloader/espcomm.h"
#include "bootloader/module_state.h"

void espcomm_reset_state() {
  espcomm_link_reset_state();
  espcomm_exchange_reset_state();
  espcomm_rom_flash_reset_state();
  espcomm_session_reset_state();
  espcomm_flasher_start_reset_state();
  espcomm_flasher_exchange_reset_state();
  espcomm_flasher_write_reset_state();
  espcomm_flasher_link_reset_state();
  espcomm_chip_info_reset_state();
}
