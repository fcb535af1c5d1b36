// The flasher image compiled in from flasher/image/flasher_image.h, which the flasher's build
// script generates from the linked program.
#include "bootloader/flasher/flasher_program.h"

#include "flasher/image/flasher_image.h"

size_t flasher_segment_count() { return flasher_image_segment_count; }

flasher_image_segment flasher_segment_at(size_t index) {
  return {flasher_image_segment_address[index], flasher_image_segment_bytes[index],
          static_cast<uint32_t>(flasher_image_segment_size[index])};
}

uint32_t flasher_entry_address() { return flasher_image_entry; }
