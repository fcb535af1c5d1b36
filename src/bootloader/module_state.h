// The state that each file of the bootloader module keeps, back to the program's initial state.
// bootloader_reset_state (state.cpp) calls them all; only tests and the fuzz targets call them.
#pragma once

void rom_link_reset_state();          // rom/connection.cpp: link settings, connected flag
void rom_exchange_reset_state();      // rom/exchange.cpp: headers, buffers, level flags
void rom_flash_reset_state();         // rom/rom_flash.cpp: the written flag
void chip_info_reset_state();         // rom/chip_info.cpp: the chip's words as read
void session_reset_state();           // session.cpp: the protocol chosen
void flasher_start_reset_state();     // flasher/flasher_start.cpp: the running flasher, its flash ID, -cs's rate
void flasher_exchange_reset_state();  // flasher/flasher_exchange.cpp: the window, the line rate
void flasher_write_reset_state();     // flasher/flasher_write.cpp: the written flag
void flasher_link_reset_state();      // flasher/flasher_link.cpp: the count of bytes sent
void family_link_reset_state();       // family/family_link.cpp: the chip expected and found, the rate
void family_rom_reset_state();        // family/family_rom.cpp: the flash attached, the written flag
