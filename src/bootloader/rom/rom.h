// The ESP8266 ROM bootloader's side of the module, as the session and the flasher's loader use
// it: the link settings, the connection (open the port, reset the chip into its bootloader,
// synchronise), and the ROM's own flash, erase and start commands. The driver does not call it:
// it calls the session (session.h), which reaches these through ROM_PROTOCOL (protocol_ops.h).
//
// The files of rom/, from the line up:
//   rom_requests.cpp  the ROM's requests, built by pure functions (command, payload, checksum).
//   exchange.cpp/.h   the ROM's frame exchange: one request out, one response in; command codes
//                     and checksum.
//   connection.cpp    link settings (-cp, -cb, -ca, -cd), opening the port, resetting the chip
//                     into its bootloader, synchronising, -cr.
//   rom_flash.cpp     flash writing through the ROM's own commands (-cf, -cz), leaving the
//                     bootloader for the application, and ROM_PROTOCOL, the ROM's table.
//   ram.cpp           RAM download (the flasher's loader) and the whole-chip erase (-ce).
//   chip_info.cpp     -ci's words through READ_REG.
#pragma once

#include <cstdint>

// Link settings (-cp, -cb, -ca, -cd); false with a message for a bad value.
bool rom_set_port(const char* device);
bool rom_set_baudrate(const char* text);
bool rom_set_address(const char* text);
bool rom_set_board(const char* name);

struct board_entry;
// The link as the serial monitor takes it over: the port (-cp), the board (-cd, or none), and
// whether the port is open.
const char* rom_port();
const board_entry* rom_board();
bool rom_port_is_open();
// The rate of -cb, at which every connection starts.
uint32_t rom_baudrate();
// The flash address of the link settings (-ca), start of every flash write, erase and read.
uint32_t rom_flash_address();

// Opens the port if it is not open, resets the chip into its bootloader and synchronises; true
// when the ROM answers (at once when it is already synchronised).
bool rom_open();
// Ends the connection and closes the port; false when the port was not open.
bool rom_close();
bool rom_reset();  // -cr: the chip reset into its application; the port opened, no connection
// Whether the ROM is synchronised (and whatever it started has not been left).
bool rom_connected();
// The status bytes of the latest SYNC answer: 2 from an ESP8266, 4 from the ESP32 family.
uint32_t rom_sync_status_bytes();
// Asked after every synchronisation which chip answered (from the SYNC answer's status bytes)
// and whether it is the one the run expects; false ends the connection. The session sets it to
// the ESP32 family's identification, so that this side needs nothing of the family's; without
// one, the chip is taken as it answered.
using rom_sync_check = bool (*)(uint32_t sync_status_bytes);
void rom_set_sync_check(rom_sync_check check);
// The chip no longer runs its bootloader (it jumped into the ROM's chip erase): the connection
// is over, and the next bootloader operation starts a new one on the port that is still open,
// with the board's reset and a synchronisation.
void rom_chip_left_bootloader();
// The longest a whole-chip erase takes on the ROM path, which does not know the flash's size:
// the largest chip the ROM addresses (16 MiB, 256 blocks of 64 KiB) at a flash chip's typical
// 150 ms a block is 38.4 s; a 4 MiB chip takes about 10 s.
constexpr uint32_t ROM_CHIP_ERASE_MAX_MS = 40000;
// The chip has just jumped into the ROM's chip erase, which answers nothing until it is done: as
// rom_chip_left_bootloader, and the next connection waits up to ROM_CHIP_ERASE_MAX_MS from now
// for the erase to end (the first answer to a SYNC) before it synchronises.
void rom_chip_erasing();
// What is left of that wait, in ms (0 when no erase runs): a flash command's own limit must
// cover it, since a chip reset during the erase answers while its flash is still busy.
uint32_t rom_chip_erase_left_ms();

// SET_FLASH_PARAMS with the six words; whether the ROM took them.
bool rom_set_flash_params(uint32_t id, uint32_t total_size, uint32_t block_size, uint32_t sector_size,
                          uint32_t page_size, uint32_t status_mask);
// FLASH_DOWNLOAD_BEGIN for a write of size bytes at address (the ROM erases before it answers);
// false when the ROM refused it, the region ends above 16 MiB or the flash size is refused.
bool rom_flash_begin(uint32_t size, uint32_t address);

// The operations of ROM_PROTOCOL, on a synchronised connection; each closes the connection when
// the ROM failed it. -cf: size bytes of data (the file named name) at the flash address.
bool rom_write(const uint8_t* data, uint32_t size, const char* name);
bool rom_erase_region(uint32_t size);  // -cz
bool rom_erase_chip();                 // -ce
// FLASH_DOWNLOAD_FINISH: the application starts, after a reboot or at once; opens the connection
// first when it is not open (the request goes out either way).
void rom_start_app(bool reboot);
// Whether a write through the ROM succeeded in this run (and no start followed it).
bool rom_flash_written();
