// The line: a pseudo-terminal whose slave side the host opens as its serial port. The simulator
// holds the master and keeps a descriptor of the slave open itself, so that the host can close
// and reopen the port without the master seeing a hangup.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsim {

// Opens the pair and sets the terminal raw at 115200 bit/s. False, after a message on standard
// error, when that fails.
bool server_open();
const char* server_slave_path();
// The simulator's own descriptor of the slave side (for reading the speed the host set).
int server_slave_fd();

// Sends bytes to the host, paced by the line-rate model. Bytes that the host does not take
// within a few seconds (nobody has the port open and the terminal's buffer is full) are dropped.
void server_send(const uint8_t* data, size_t count);

// Serves requests until a stop is requested. boot_text: print the boot text whenever the chip
// starts the application.
void server_run(bool boot_text);

void server_close();

}  // namespace romsim
