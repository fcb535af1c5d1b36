// A serial line as one module hands it to the next: the session gives the serial monitor (-cm)
// the line it leaves when its work ends.
#pragma once

#include <cstdint>

struct board_entry;

struct serial_line {
  const char* device;        // the port (-cp)
  uint32_t rate;             // the rate the port has, or is opened at when it is closed
  const board_entry* board;  // the reset wiring (-cd), or none
  bool port_open;            // the port is open already, and stays so
};
