// The one serial port: raw 8N1 at a chosen speed, time-limited reads, modem lines, break.
// Everything that reaches the device goes through these functions, which makes them the seam
// that tests replace with an in-memory line (tests/support/fake_port.cpp). It is the only
// module that differs between systems: termios on POSIX systems, the communications API on
// Windows (port_system.h).
#pragma once

#include <cstdint>

// The device -cp names when it is not given.
#ifdef _WIN32
constexpr const char* SERIALPORT_DEFAULT_DEVICE = "COM1";
#else
constexpr const char* SERIALPORT_DEFAULT_DEVICE = "/dev/ttyUSB0";
#endif

// The port handle (non-zero) on success; 0 on failure.
int serialport_open(const char* device, int32_t rate);
bool serialport_close();
void serialport_set_baudrate(uint32_t rate);
// Moves the open port to rate once everything written has left; false when the port refuses
// the rate or reports another speed afterwards.
bool serialport_change_baudrate(uint32_t rate);
// Whether the open port takes rate: set, read back, and set back to the rate it ran at. Nothing
// is sent.
bool serialport_try_baudrate(uint32_t rate);
void serialport_set_timeout(uint32_t ms);
uint32_t serialport_get_timeout();
// The rate the open port runs at.
uint32_t serialport_get_baudrate();
// Bytes stored, 0 to count; waits at most the time limit (plus one 0.1 s system read).
uint32_t serialport_read(uint8_t* buffer, uint32_t count);
// One read of what has arrived, waiting at most 0.1 s for a first byte: the bytes stored, 0
// when none came, negative when the port has closed (a hung-up line) or failed.
int32_t serialport_read_some(uint8_t* buffer, uint32_t count);
// Whether a read since the port was opened found the line hung up or the device gone: the other
// end closed the port, and nothing more will come.
bool serialport_closed();
// Every wait for the port to take or send output is bounded by the line time of what it waits
// for at the port's rate plus SERIALPORT_STALL_MS, which covers a busy system and a USB bridge's
// latency. A port that passes such a bound has stalled: an error names what was being done,
// the bytes and the time waited, and from then on writes and drains fail at once and reads
// return nothing, so that the run ends within about a second more.
constexpr uint32_t SERIALPORT_STALL_MS = 2000;
// All of the bytes, or as many as the port took before its bound passed (logged); negative on
// an error or once the port has stalled.
int32_t serialport_write(const uint8_t* data, uint32_t count);
// Waits until everything written has left the port; false when it stalled.
bool serialport_drain();
// Whether a wait for output passed its bound since the port was opened.
bool serialport_stalled();
// Drains the output, then drops input until the line has been quiet for 0.1 s, or until one of
// the bounds below ends it on a line that never goes quiet.
void serialport_discard_input();
constexpr uint32_t SERIALPORT_DISCARD_LIMIT_MS = 2000;
constexpr uint32_t SERIALPORT_DISCARD_LIMIT_BYTES = 65536;
// The USB vendor and product ID of a device (open or not), where the system gives them; false
// otherwise.
bool serialport_usb_id(const char* device, uint16_t* vendor, uint16_t* product);
// The vendor and product ID in a USB hardware ID such as "USB\VID_303A&PID_1001&REV_0101";
// false when the text holds no such pair.
bool serialport_parse_hardware_id(const char* text, uint16_t* vendor, uint16_t* product);
void serialport_set_dtr(bool on);
void serialport_set_rts(bool on);
// A break on the line; false when the port did not send it.
bool serialport_send_break();
void sleep_ms(int ms);

// Back to the program's initial state (closing any open descriptor); for tests only.
void serialport_reset_state();
#ifndef _WIN32
// Where the devices listed for a missing port are looked for (/dev and /sys/class/tty until
// reset); for tests only.
void serialport_set_device_dirs(const char* dev_dir, const char* sys_tty_dir);
#endif
