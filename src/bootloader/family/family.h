// The ESP32 family through its ROM loader (family_link.cpp, family_rom.cpp): what answered, the
// exchange, and FAMILY_PROTOCOL, the table of operations the session uses for these chips. No
// RAM program is needed: the ROMs compress, hash and change the rate themselves.
#pragma once

#include <cstdint>

#include "bootloader/family/family_requests.h"

enum class chip_kind : uint8_t;  // common/chips.h

// -ct: the chip the run expects (checked against the one that answers, before anything else is
// sent after SYNC); false with a message for a name that is no chip.
bool family_expect_chip(const char* name);

// After a synchronisation: tells the chip from the SYNC answer's status bytes (the ESP8266 needs
// no request more), asks an ESP32-family ROM what it is, and checks -ct. False with a message
// when the chip cannot be told or is not the one expected.
bool family_identify(uint32_t sync_status_bytes);
bool family_connected();  // an ESP32-family chip answered (and was identified)
// family_connected(), or before any chip answered, -ct names one of the family.
bool family_chosen();
// The chip of the family that answered; only while family_connected().
chip_kind family_connected_chip();
const char* family_connected_label();  // "ESP32-C3"

// One exchange with an ESP32-family ROM: the request out, then answers read until one answers
// this command (others, such as late SYNC answers, are passed over); the time limit is at least
// the line time of both at the rate in use. False with a message (what, the ROM's status and
// error, or the missing answer) unless the ROM accepted it; the answer's data stays valid until
// the next exchange.
bool family_exchange(const rom_request& request, uint32_t limit_ms, const char* what, family_answer& answer);
// What the latest failed exchange said (for the caller to log as a warning or an error).
const char* family_last_failure();
// Whether the latest failed exchange found the port closed or refusing bytes: nothing more can
// be sent on it.
bool family_port_failed();
// READ_REG; false with a message.
bool family_read_reg(uint32_t address, uint32_t& value);
// The rate the line runs at now (-cb's, or what CHANGE_BAUDRATE set).
uint32_t family_line_rate();
void family_set_line_rate(uint32_t rate);
// The connection ended: the chip must be told again what it is attached to.
void family_connection_closed();
// -ci for an ESP32-family chip.
bool family_print_chip_info();

// -cs RATE on these chips: CHANGE_BAUDRATE, then the port follows and the chip is asked to
// answer at the new rate (0 keeps the rate). A rate the port cannot take is refused first.
bool family_change_rate(uint32_t rate);

struct protocol_ops;
extern const protocol_ops FAMILY_PROTOCOL;
