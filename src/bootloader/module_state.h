// The state that each file of the bootloader module keeps, back to the program's initial state.
// espcomm_reset_state (state.cpp) calls them all; only tests and the fuzz targets call them.
#pragma once

void espcomm_link_reset_state();              // connection.cpp: link settings, connected flag
void espcomm_exchange_reset_state();          // exchange.cpp: headers, buffers, level flags
void espcomm_rom_flash_reset_state();         // rom_flash.cpp: the written flag
void espcomm_session_reset_state();           // session.cpp: whether the flasher is wanted, its rate
void espcomm_flasher_start_reset_state();     // flasher_start.cpp: the running flasher, its flash ID
void espcomm_flasher_exchange_reset_state();  // flasher_exchange.cpp: the window, the line rate
void espcomm_flasher_write_reset_state();     // flasher_write.cpp: the written flag
void espcomm_flasher_link_reset_state();      // flasher_link.cpp: the count of bytes sent
void espcomm_chip_info_reset_state();         // chip_info.cpp: the chip's words as read
