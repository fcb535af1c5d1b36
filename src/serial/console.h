// The program's own terminal while the serial monitor runs: keys typed on it, the interrupt
// (Ctrl-C), and standard output taking the chip's bytes unchanged. Like the serial port, one
// implementation per system: console_posix.cpp and console_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// How the program's own lines end on standard output in binary mode: as every other line of the
// program ends on the system (the C library writes CR LF for a line end on Windows).
#ifdef _WIN32
constexpr char CONSOLE_LINE_END[] = "\r\n";
#else
constexpr char CONSOLE_LINE_END[] = "\n";
#endif

// Sets the terminal up for the monitor: keys one by one without echo (Ctrl-C still interrupts),
// standard output in binary mode, and the interrupt caught instead of ending the program.
// Returns whether standard input is a terminal whose keys are read.
bool console_begin();
// The keys typed since the last call, without waiting; 0 when none.
size_t console_read_keys(uint8_t* keys, size_t size);
// Ctrl-C, or a request to stop (SIGTERM, SIGHUP, the console closing), since console_begin.
bool console_interrupted();
// Writes bytes to standard output and flushes them; false when standard output is gone.
bool console_write(const void* bytes, size_t count);
// The terminal and standard output as they were before console_begin.
void console_end();
