// The ESP8266 ROM bootloader protocol as the rest of the program uses it: link settings,
// connection, flash writing, region and chip erase, RAM download, starting the application.
#pragma once

#include <cstdint>

// Link settings (-cp, -cb, -ca, -cd); each returns 1, -cd 0 for an unknown board.
int espcomm_set_port(const char* device);
int espcomm_set_baudrate(const char* text);
int espcomm_set_address(const char* text);
int espcomm_set_board(const char* name);

int espcomm_open();
int espcomm_close();
int espcomm_reset();  // -cr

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
