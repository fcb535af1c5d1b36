// The flasher: our own program in the chip's RAM, loaded through the ROM's RAM download, which
// then takes over the line for the commands that follow. Its protocol is in flasher/protocol.h;
// this side of it is in the flasher_*.cpp files of flasher/. The session (session.cpp) reaches
// it only through FLASHER_PROTOCOL (protocol_ops.h), whose open loads it.
#pragma once

#include <cstdint>

// Loads the flasher on the synchronised connection whose line runs at line_rate, and moves the
// line to rate bit/s (0 keeps it); false, with a message, when it did not come up.
bool flasher_start(uint32_t line_rate, uint32_t rate);
// Moves the line of the running flasher to rate bit/s (0 or the same rate does nothing).
bool flasher_switch_rate(uint32_t rate);
// -cs's rate: the one the flasher is loaded at, and moved to by the next command when it runs
// (0 keeps the line's rate).
void flasher_set_wanted_rate(uint32_t rate);
// The fastest line the flasher reads, in bit/s.
uint32_t flasher_rate_limit();
uint32_t flasher_wanted_rate();
// Whether the flasher is running on the connected chip.
bool flasher_running();
// Whatever ran on the chip is no longer spoken to (the connection closed).
void flasher_stopped();
// -cw: the writes after it write every sector, also those that the flash already holds (the
// flasher compares them first otherwise).
void flasher_write_every_sector(bool on);
// The rate of the flasher's line now.
uint32_t flasher_current_rate();
// -ci's line about the flash chip, from its JEDEC ID.
void flasher_print_flash_id();
