/*
 * Rounds an address down to its 4 KiB sector: 0x1234 gives a warning naming 0x00001000-0x00001233,
 * 0x2000 gives none.
 */
#include "bootloader/erase_notes.h"

#include "log/log.h"

void warn_erased_before(uint32_t address) {
  constexpr uint32_t SECTOR_SIZE = 4096;
  if (address % SECTOR_SIZE == 0) return;
  log_line(LEVEL_WARNING, "0x%08X-0x%08X is erased too: the erase starts at the 4 KiB sector boundary",
           address / SECTOR_SIZE * SECTOR_SIZE, address - 1);
}
