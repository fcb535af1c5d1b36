// The serial monitor (-cm): after the commands before it, the port at the monitor's rate, and
// what the chip sends copied to standard output as it arrives, with its crash dumps explained,
// until Ctrl-C, the port closing, or on a terminal the exit key. Keys typed on a terminal go to
// the chip.
#pragma once

#include <cstdint>

#include "serial/serial_line.h"

// The keys of a terminal: Ctrl-] ends the monitor, Ctrl-R resets the board into its application.
constexpr uint8_t MONITOR_EXIT_KEY = 0x1D;
constexpr uint8_t MONITOR_RESET_KEY = 0x12;

// The -cm command: rate_text a whole decimal number (0: the port's rate as it is), elf_path an
// ELF file to explain dumps with in place of the one open, or nullptr. True when the monitor ran
// and ended as asked (Ctrl-C, the exit key, the port closing); false when it could not start, or
// when the port stopped taking what was typed or the output still on its way at the end.
bool monitor_command(const char* rate_text, const char* elf_path, const serial_line& link);
