#include "program.h"

#include <cstdio>

#include "flasher_session.h"
#include "image/flasher_image.h"
#include "protocol.h"
#include "ram.h"
#include "request_log.h"

namespace romsim {
namespace {

// The flasher quarvel embeds, every segment of it in RAM byte for byte, and entry its entry.
bool is_our_flasher(uint32_t entry) {
  if (entry != flasher_image_entry) return false;
  for (size_t i = 0; i < flasher_image_segment_count; ++i) {
    if (!ram_holds(flasher_image_segment_address[i], flasher_image_segment_bytes[i],
                   flasher_image_segment_size[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

void program_start(uint32_t entry, uint32_t rate) {
  // The ROM's own erase routine: the chip model has done its work already.
  if (entry == CHIP_ERASE_ENTRY) return;
  if (is_our_flasher(entry)) {
    flasher_session_start(entry, rate);
    return;
  }
  uint64_t size = 0;
  for (size_t i = 0; i < ram_segment_count(); ++i) size += ram_segment_at(i).size;
  const char* reason = ram_segments_complete()
                           ? "the emulated chip runs only quarvel's flasher so far"
                           : "more RAM downloads than the simulator records";
  request_log_event("program_not_run", {field("entry", entry), field("segments", ram_segment_count()),
                                        field("size", size), field_text("reason", reason)});
  fprintf(stderr,
          "quarvel-romsim: the program loaded into RAM (%u segments, %llu bytes, entry 0x%08X) is not run: %s\n",
          static_cast<unsigned>(ram_segment_count()), static_cast<unsigned long long>(size), static_cast<unsigned>(entry), reason);
}

}  // namespace romsim
