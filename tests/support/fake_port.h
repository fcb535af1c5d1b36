// An in-memory serial line in place of the termios port: it links in place of
// src/serial/serialport.cpp and records every operation, so that tests can check what the
// code above the port did (line states, breaks, sleeps, bytes written) and feed it replies.
// Time is virtual: sleeps and reads that time out advance a clock instead of waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_port {

// Empties the line, the records and the clock; the port counts as open.
void reset();

// Bytes the peer sends; reads take them in order.
void feed(const std::vector<uint8_t>& bytes);
void feed(const uint8_t* bytes, size_t count);
size_t pending_input();

// Everything the program wrote, in order.
const std::vector<uint8_t>& written();
void clear_written();
// Number of serialport_write calls so far.
size_t write_calls();

// The line operations in order, as text: "open <device> <rate>", "close", "DTR on", "DTR off",
// "RTS on", "RTS off", "break", "wait <ms>", "drain", "discard", "rate <bit/s>".
const std::vector<std::string>& events();
void clear_events();

// Called after every write with the bytes just written; it may feed() a reply.
void set_on_write(std::function<void(const uint8_t*, size_t)> handler);

// When set, serialport_write writes at most this many bytes per call; < 0 makes it fail.
void set_write_limit(int32_t limit);
// The fastest rate serialport_try_baudrate takes (4000000 after reset()).
void set_rate_limit(uint32_t rate);
// When set, serialport_open fails.
void set_open_fails(bool fails);

// Every serialport_set_timeout argument in order (also values equal to the current limit).
const std::vector<uint32_t>& timeout_calls();
// The read time limit in force at each serialport_read call, in order.
const std::vector<uint32_t>& read_timeouts();

// Milliseconds of virtual time that sleeps and timed-out reads have taken.
uint64_t elapsed_ms();
bool is_open();

}  // namespace fake_port
