// The ESP8266 ROM bootloader protocol as the rest of the program uses it: link settings,
// connection, flash writing, region and chip erase, RAM download, starting the application.
//
// The module's files, from the line up:
//   exchange.cpp/.h   the frame exchange: one request out, one response in; command codes,
//                     checksum, payload buffers. Every protocol of the module speaks through it.
//   connection.cpp    link settings (-cp, -cb, -ca, -cd), opening the port, resetting the chip
//                     into its bootloader, synchronising, -cr; link.h gives the other files the
//                     settings and connection state.
//   rom_flash.cpp     flash writing through the ROM's own commands (-cf, -cz), and leaving the
//                     bootloader for the application at the end of a run that wrote.
//   ram.cpp           RAM download and the whole-chip erase (-ce) through it.
//   state.cpp         the whole module back to its initial state (module_state.h), for tests.
// The session (session.h) drives these for the driver; see session.cpp for what calls what.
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
int espcomm_upload_mem_to_RAM(const uint8_t* data, uint32_t size, uint32_t address,
                              uint32_t entry);

// Back to the program's initial state (link settings, connection, buffers); for tests only.
void espcomm_reset_state();
