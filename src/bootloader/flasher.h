// The flasher: our own program in the chip's RAM, loaded through the ROM's RAM download when -cs
// is given, which then takes over the line for the commands that follow it. Its protocol is in
// flasher/protocol.h; this side of it is in flasher.cpp and flasher_link.cpp.
//
// Without -cs nothing here runs: every command goes to the ROM as before.
#pragma once

#include <cstdint>

// -cs <rate>: the flasher is loaded at the next connection (at once when the connection is
// already open) and moves the line to rate bit/s; 0 keeps the current rate.
int flasher_set_rate(const char* text);
// Whether -cs was given: -cf, -cz, -ce and -cr then go through the flasher.
bool flasher_requested();
// Whether the flasher is running on the connected chip.
bool flasher_running();

// Called by espcomm_open once the ROM is synchronised: loads and starts the flasher when -cs
// asked for it (1 on success or when not asked), 0 when it did not come up.
int flasher_connected();
// Called by espcomm_close: whatever ran on the chip is no longer spoken to.
void flasher_disconnected();

int flasher_upload_file(const char* path);      // -cf
int flasher_erase_region(const char* size_hex);  // -cz
int flasher_erase_flash();                       // -ce
int flasher_reset();                             // -cr
// -cg <size> <file> and -cv <file>; without -cs the flasher is loaded at the current rate.
int flasher_read_to_file(const char* size_hex, const char* path);
int flasher_verify_file(const char* path);
// -ci's line about the flash chip, from its JEDEC ID.
void flasher_print_flash_id();
// The end of a run that wrote through the flasher: the chip restarts into the application.
bool flasher_written();
int flasher_start_app();
