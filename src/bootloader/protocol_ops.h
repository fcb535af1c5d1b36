// One protocol that the session drives: the ESP8266 ROM bootloader's own commands
// (rom/rom_flash.cpp, rom/ram.cpp), the flasher's (flasher/flasher.cpp) or the ESP32 family's
// ROM (family/family_rom.cpp). The session checks the values, reads the
// files, calls open, then the operation; the operations take the bytes and values as checked and
// assume an open connection. Each returns false after its own message; where a failure leaves
// the chip in doubt the operation closes the connection, so that the next command starts afresh.
//
// A new protocol is one more table like these, defined beside its operations, and one more case
// where the session chooses its table (session.cpp, active()).
#pragma once

#include <cstdint>

struct output_file;

struct protocol_ops {
  const char* name;  // for debug lines
  // The connection ready for the operations below: the ROM synchronised and, for a protocol that
  // runs on top of it, that protocol started. At once when it already is; false with a message.
  bool (*open)();
  // -cf: size bytes of data (the file named name) at the flash address.
  bool (*write)(const uint8_t* data, uint32_t size, const char* name);
  // The error line that ends every failed -cf after the failure's own message, the open's
  // included; null for none.
  const char* write_failed;
  // -cz: size bytes from the flash address.
  bool (*erase_region)(uint32_t size);
  bool (*erase_chip)();  // -ce
  bool (*chip_info)();   // -ci
  // -cg and -cv; null where the protocol cannot, and reads_through names the protocol that can:
  // the session moves to it for these commands and the ones after them. The read goes into
  // out, opened by the session before anything was sent, and committed once it is complete.
  bool (*read_to_file)(uint32_t size, output_file& out);
  bool (*verify)(const uint8_t* data, uint32_t size, const char* name);
  const protocol_ops* reads_through;
  // -cr: the chip reset into its application, with no connection opened for it.
  bool (*reset)();
  // The end of a run that ended normally: a run that wrote starts the application.
  void (*end_run)();
};

extern const protocol_ops ROM_PROTOCOL;
extern const protocol_ops FLASHER_PROTOCOL;
