// The run's session with the chip: every -c command of the driver goes through here. The
// session owns the connection (open, synchronise, load the flasher when -cs asks for it or when
// -cg or -cv need it, the rate, the end of the run) and hands each command to one protocol's
// table of operations: the ROM bootloader's, or the flasher's once it is wanted.
//
// The module, from the line up:
//   rom/              the ROM bootloader's side (rom/rom.h): its requests and frame exchange, the
//                     connection, its flash, erase and RAM download commands, -ci's words, and
//                     ROM_PROTOCOL.
//   flasher/          the flasher's side (flasher/flasher.h): its loading, requests and answers,
//                     the write, the erase, the read-back, the pure parts, and FLASHER_PROTOCOL.
//   protocol_ops.h    the table of operations that each protocol fills.
//   file_contents.cpp the files commands read and -cg writes, before any port is touched.
//   erase_notes.cpp   the warning both protocols give for an erase that starts before its address.
//   session.cpp       which protocol serves each command, and the connection under them.
//   state.cpp         the whole module back to its initial state (module_state.h), for tests.
#pragma once

#include <cstdint>

#include "serial/serial_line.h"

// Link settings: -cp, -cb, -ca, -cd. Each returns false with a message for a bad value.
bool session_set_port(const char* device);
bool session_set_baudrate(const char* text);
bool session_set_address(const char* text);
bool session_set_board(const char* name);
// -ct <chip>: the chip the run expects; another that answers fails the command that connects,
// before anything is written.
bool session_expect_chip(const char* name);

// -cs <rate>: the commands after it go through the flasher, which moves the line to rate bit/s
// (0 keeps the rate). Loaded at once when the connection is open, else at the next command.
bool session_use_flasher(const char* rate);

// -cw: the flasher's writes after it write every sector, not only those that differ.
bool session_write_every_sector();
bool session_write_file(const char* path);                      // -cf
bool session_erase_region(const char* size_hex);                 // -cz
bool session_erase_chip();                                       // -ce
bool session_reset();                                            // -cr
bool session_chip_info();                                        // -ci
bool session_read_to_file(const char* size_hex, const char* path);  // -cg
bool session_verify_file(const char* path);                      // -cv

// The end of a run that ended normally: a run that wrote starts the application.
void session_end_run();

// The serial monitor (-cm) takes the line over: the session ends its work as the end of the run
// would (session_end_run), and says what it leaves: the port, its rate, the board's reset wiring
// (or none) and whether the port is still open.
serial_line session_hand_over();

// The whole module back to the program's initial state (link settings, connection, buffers, the
// protocol chosen); for tests and the fuzz targets only.
void bootloader_reset_state();
