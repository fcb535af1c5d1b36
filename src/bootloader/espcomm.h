// The ESP8266 ROM bootloader protocol as the rest of the module uses it: link settings,
// connection, flash writing, region and chip erase, RAM download, starting the application.
// The driver does not call it: it calls the session (session.h), which calls these.
//
// The module's files, from the line up:
//   rom_requests.cpp  the ROM's requests, built by pure functions (command, payload, checksum).
//   exchange.cpp/.h   the ROM's frame exchange: one request out, one response in; command codes
//                     and checksum.
//   connection.cpp    link settings (-cp, -cb, -ca, -cd), opening the port, resetting the chip
//                     into its bootloader, synchronising, -cr; link.h gives the other files the
//                     settings and connection state.
//   rom_flash.cpp     flash writing through the ROM's own commands (-cf, -cz), leaving the
//                     bootloader for the application, and ROM_PROTOCOL, the ROM's table of
//                     operations (protocol_ops.h).
//   ram.cpp           RAM download (the flasher's loader) and the whole-chip erase (-ce).
//   chip_info.cpp     -ci's words through READ_REG.
//   file_contents.cpp the files commands read and -cg writes, before any port is touched.
//   erase_notes.cpp   the warning both protocols give for an erase that starts before its address.
//   flasher*.cpp      the flasher's side (flasher.h): its start, requests and answers, the write,
//                     the erase, the read-back, the pure parts, and FLASHER_PROTOCOL.
//   session.cpp       which protocol serves each command, and the connection under them.
//   state.cpp         the whole module back to its initial state (module_state.h), for tests.
#pragma once

#include <cstdint>

// Link settings (-cp, -cb, -ca, -cd); each returns 1, -cd 0 for an unknown board.
int espcomm_set_port(const char* device);
int espcomm_set_baudrate(const char* text);
int espcomm_set_address(const char* text);
int espcomm_set_board(const char* name);

struct board_entry;
// The link as the serial monitor takes it over: the port (-cp), the board (-cd, or none), and
// whether the port is open.
const char* espcomm_port();
const board_entry* espcomm_board();
bool espcomm_port_is_open();
// The rate of -cb, at which every connection starts.
uint32_t espcomm_baudrate();

int espcomm_open();
int espcomm_close();
int espcomm_reset();  // -cr

// SET_FLASH_PARAMS with the six words; the exchange's result (non-zero on success).
uint32_t espcomm_set_flash_params(uint32_t id, uint32_t total_size, uint32_t block_size, uint32_t sector_size,
                                  uint32_t page_size, uint32_t status_mask);
// FLASH_DOWNLOAD_BEGIN for a write of size bytes at address (the ROM erases before it answers);
// the exchange's result, or 0 when the region ends above 16 MiB or the flash size is refused.
uint32_t espcomm_flash_begin(uint32_t size, uint32_t address);
int espcomm_upload_mem(const uint8_t* data, uint32_t size, const char* name);
int espcomm_upload_file(const char* path);      // -cf
int espcomm_erase_region(const char* size_hex);  // -cz
int espcomm_start_app(bool reboot);
bool espcomm_flash_written();

int espcomm_erase_flash();  // -ce

// Back to the program's initial state (link settings, connection, buffers); for tests only.
void espcomm_reset_state();
