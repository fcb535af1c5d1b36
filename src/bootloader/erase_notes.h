// What an erase takes besides the bytes asked for, said the same way on both protocols.
#pragma once

#include <cstdint>

// Erases start on a 4 KiB sector boundary: the bytes of the sector before an address that is
// not on one are erased too. A warning names them; nothing for an address on a boundary.
void warn_erased_before(uint32_t address);
