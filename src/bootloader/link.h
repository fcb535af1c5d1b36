// The link settings (-cp, -cb, -ca, -cd) and the state of the connection to the ROM bootloader,
// as the flash-writing and RAM code of this module read them. connection.cpp owns both; the
// operations that change them (espcomm_set_*, espcomm_open, espcomm_close) are in espcomm.h.
#pragma once

#include <cstdint>

// The flash address of the link settings (-ca), start of every flash write and region erase.
uint32_t espcomm_flash_address();

// The chip no longer runs its bootloader (it jumped into the ROM's chip erase): the connection
// is over, and the next bootloader operation starts a new one on the port that is still open,
// with the board's reset and a synchronisation.
void espcomm_chip_left_bootloader();
// The rate of -cb, at which every connection starts.
uint32_t espcomm_baudrate();
// Whether the ROM is synchronised (and whatever it started has not been left).
bool espcomm_connected();
