// One protocol that the session drives: the ROM bootloader's own commands (rom_flash.cpp,
// ram.cpp) or the flasher's (flasher.cpp). The session opens the connection, loads the flasher
// when it is wanted, reads the files and checks the values; the operations do the work.
#pragma once

#include <cstdint>

struct output_file;

struct protocol_ops {
  // -cf: size bytes of data (the file named name) at the flash address; 1 on success.
  int (*write)(const uint8_t* data, uint32_t size, const char* name);
  // -cz: the region of size_hex bytes (a whole hexadecimal number) from the flash address.
  int (*erase_region)(const char* size_hex);
  int (*erase_chip)();  // -ce
  // -cg and -cv; null where the protocol cannot (the ROM has no read-back). The read goes into
  // out, opened by the session before anything was sent, and committed once it is complete.
  int (*read_to_file)(uint32_t size, output_file& out);
  int (*verify)(const uint8_t* data, uint32_t size, const char* name);
  int (*reset)();      // -cr
  int (*start_app)();  // the end of a run that wrote
  bool (*written)();   // whether a write succeeded in this run
};

extern const protocol_ops ROM_PROTOCOL;
extern const protocol_ops FLASHER_PROTOCOL;
