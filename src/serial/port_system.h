// What the serial port takes from the system, one implementation per system:
// serialport_posix.cpp (termios) and serialport_win32.cpp (the Win32 communications API).
// serialport.cpp builds the port of serialport.h on these, so that the order of the steps,
// the messages and the read time limit are one code on every system. Nothing else calls them.
#pragma once

#include <cstdint>

// Opens the device for reading and writing, exclusively; the handle number (>= 0) or -1. On
// failure the reason is kept for port_system_report_failure.
int port_system_open(const char* device);
bool port_system_is_open();
// The device's line settings into the record kept here; the result is ignored by design.
void port_system_get_settings();
// Both speeds of the record; known says whether rate is one of the ten standard speeds.
void port_system_set_speed(uint32_t rate, bool known);
// The speed of the open device as it reports it, in bit/s; 0 when it gives none.
uint32_t port_system_speed();
// Stage 1: raw 8N1 without software flow control, reads that return what has come or wait
// 0.1 s for a first byte; applied at once. False on failure, reason kept.
bool port_system_apply_raw();
// The settings read back from the device into the record.
bool port_system_read_back();
// Stage 2: hardware flow control off in the settings read back, applied at once.
bool port_system_apply_no_flow_control();
// The speed of the record applied to an open port at once (serialport.cpp drains it first).
bool port_system_apply_speed();
// One line after "cannot access" or "setattr stage 1 failed": the system's reason for the last
// failure and what the user can do about it.
void port_system_report_failure(const char* device);

// One system read: the bytes stored, 0 when none came for 0.1 s, negative on an error or on a
// line that has hung up.
int32_t port_system_read(uint8_t* buffer, uint32_t count);
// Writes the bytes, waiting at most timeout_ms in all for the port to take them: the bytes
// written (fewer when the time ran out), or negative on an error before any was written.
int32_t port_system_write(const uint8_t* data, uint32_t count, uint32_t timeout_ms);
// The bytes written that the system still holds for the line (its buffer, a USB bridge's
// transfers on their way); 0 when it cannot say.
uint32_t port_system_output_queued();
// Once port_system_output_queued is 0: waits at most timeout_ms for what the device itself still
// holds (a UART's FIFO and shift register) to go out; false when the time ran out.
bool port_system_drain(uint32_t timeout_ms);
// Drops pending input and output and closes the device (an open port only), without waiting.
void port_system_close();
enum class port_line { dtr, rts };
// Asserts or clears a modem line of an open port; nothing on failure.
void port_system_set_line(port_line line, bool on);
// A break of the system's default length; false when the system did not send it.
bool port_system_send_break();

// A millisecond count that wraps in 32 bits; the difference of two readings is the time between.
uint32_t port_system_clock_ms();
// Suspends the program for ms milliseconds, at most 1000.
void port_system_sleep(uint32_t ms);

// The USB vendor and product ID of the device the path names (Linux: from sysfs; Windows:
// from the hardware ID of the port's device); false when it is no USB device or the system
// does not say.
bool port_system_usb_id(const char* device, uint16_t& vendor, uint16_t& product);

// Closes what is open without draining and forgets the settings; for serialport_reset_state.
void port_system_reset();
