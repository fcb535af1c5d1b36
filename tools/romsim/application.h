// The application that the simulated chip runs once it has left its bootloader (or from the
// start): for trying the serial monitor. It prints numbered lines at a steady pace, then a
// crash dump taken from a file, answers every byte the host sends with a line naming it, and
// may end by closing the line as a pulled cable would. A SYNC (the host resetting the chip into
// its bootloader) stops it; the next start begins it afresh.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsim {

struct application_config {
  uint32_t lines = 0;             // --app-lines N: "app: line 1" ... "app: line N"
  uint32_t interval_ms = 100;     // --app-interval MS: between lines (and before the first)
  const char* crash_dump = nullptr;  // --crash-dump FILE: printed after the lines
  bool close_after = false;       // --app-close: close the line once all of it is printed
  bool running_at_start = false;  // --app-running: the chip runs the application from the start
};

// False (with a message) when the crash dump file cannot be read.
bool application_init(const application_config& config);
// Whether any of the options above asks for an application.
bool application_configured();

void application_start(double now);
void application_stop();
bool application_running();
// How long the server may wait before application_tick has something to do; -1: no limit.
int application_wait_ms(double now);
// Sends what is due by now; false when the line is to close.
bool application_tick(double now);
// Bytes from the host while the application runs.
void application_from_host(const uint8_t* bytes, size_t count);

}  // namespace romsim
