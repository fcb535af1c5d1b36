// Board reset methods: named DTR/RTS/break sequences that restart the chip into its ROM
// bootloader or into the application.
#pragma once

struct board_entry;

const board_entry* board_find(const char* name);
const board_entry* board_first();
const board_entry* board_next(const board_entry* entry);
const char* board_name(const board_entry* entry);
void board_reset_into_bootloader(const board_entry* entry);
void board_reset_into_app(const board_entry* entry);
