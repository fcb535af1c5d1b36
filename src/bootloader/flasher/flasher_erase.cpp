// Erases through the flasher (-cz and -ce with -cs): whole sectors, exactly those the region
// touches. The flasher reads each sector first and erases only those that hold data, a whole
// aligned 64 KiB block at once where more than three of its sectors do; it answers with the
// number of sectors that were already blank.
#include "bootloader/flasher/flasher_exchange.h"
#include "bootloader/flasher/flasher_ops.h"
#include "bootloader/flasher/flasher_timing.h"
#include "common/le_bytes.h"
#include "flasher/protocol.h"

bool flasher_erase_sectors(uint32_t address, uint32_t size, uint64_t* took_ms, uint32_t* blank) {
  const uint64_t started = flasher_link_now_ms();
  const uint32_t first = address / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  const uint64_t end = (uint64_t{address} + size + FLASHER_SECTOR_SIZE - 1) / FLASHER_SECTOR_SIZE * FLASHER_SECTOR_SIZE;
  uint8_t payload[8];
  put_u32le(payload, first);
  put_u32le(payload + 4, static_cast<uint32_t>(end - first));
  flasher_answer a;
  const bool erased = flasher_exchange(FLASHER_ERASE, payload, sizeof payload, first,
                                       flasher_erase_limit_ms(first, static_cast<uint32_t>(end - first)), a);
  *took_ms = flasher_link_now_ms() - started;
  if (!erased) return false;
  if (a.response.data_size != 4) {
    flasher_fail("flasher: FLASHER_ERASE at 0x%08X answered %u bytes instead of the count of blank sectors", first,
                 static_cast<unsigned>(a.response.data_size));
    return false;
  }
  *blank = get_u32le(a.response.data);
  return true;
}
