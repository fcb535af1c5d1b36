// What runs after a RAM download that ends with a jump: the ROM has answered the
// RAM_DOWNLOAD_FINISH, and the program that the downloads put into RAM starts at its entry.
//
// The segments and the entry are kept (ram.h), so the program is handed over to the emulated
// chip whatever it is (flasher_session.h). A program that cannot be run (a segment outside the
// RAM, an emulator that does not start) is not pretended to run: the log says so (event
// "program_not_run").
#pragma once

#include <cstddef>
#include <cstdint>

#include "flashemu.h"

namespace romsim {

// The program as the RAM downloads left it, ready for flashemu_start: up to room segments into
// out, pointing into the simulator's RAM (valid until the next download). Returns how many; a
// segment that leaves the RAM, or one too many, makes it return 0 with the reason in why.
size_t program_segments(flashemu_segment* out, size_t room, const char** why);

// The chip jumped to entry at the end of a RAM download, the host's terminal at rate.
void program_start(uint32_t entry, uint32_t rate);

}  // namespace romsim
