// How long things take on a real chip.
//
// The line-rate model (--line-rate) makes the pseudo-terminal behave like a UART at the speed
// the host set on it (read from the terminal's attributes before every answer): a request counts
// as received only when its bytes could have crossed the line at 10 bits per byte, and the
// answer's bytes leave at the same rate. Without it the line is infinitely fast.
// What it cannot give is a host's drain that waits: on a pseudo-terminal tcdrain returns as
// soon as the bytes are in the terminal, while on a UART it returns when they have left, so a
// host that pauses after draining overlaps that pause with the line time here and not on a UART.
//
// The flash timings (--flash-timings, --erase-ms-per-sector) give erases and page programming
// their time before the chip answers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsim {

struct pacing_config {
  bool line_rate = false;
  int tty_fd = -1;  // a descriptor of the terminal whose speed the host sets
  bool flash_timings = false;
  bool erase_ms_set = false;
  uint32_t erase_ms_per_sector = 0;
};

void pacing_init(const pacing_config& config);

// Reads the line speed from the terminal (done on every arrival of input, as the host may change
// it at any time). Without the line-rate model, or at a speed of 0, bytes take no time.
void pacing_refresh_speed();
// The speed the host set on the terminal, in bit/s, whether or not the line is paced; 0 when
// it cannot be read.
uint32_t pacing_terminal_rate();
// Seconds one byte takes on the line; 0 when the line is not paced.
double pacing_byte_seconds();

// Input side: a read returned bytes at time now (the speed is read again), then count of them
// were taken.
void pacing_input_arrived(double now);
void pacing_input_taken(size_t count);
// When the last byte taken could have arrived at the chip.
double pacing_input_done();

// Output side: the time the next byte can start (not before now and not before the previous
// byte has gone), and the note that count bytes went out from a start time.
double pacing_output_start(double now);
void pacing_output_sent(double start, size_t count);

// Seconds the chip spends erasing sectors [first, first + count).
double pacing_erase_seconds(uint32_t first_sector, uint32_t count);
// Seconds the chip spends programming count bytes.
double pacing_program_seconds(size_t count);

}  // namespace romsim
