// Time and waiting: the simulator's clock (seconds since it started), the signals that stop it
// (SIGTERM, SIGINT), and sleeps that such a signal cuts short, so that a stop request is
// honoured even in the middle of a long erase. Nothing here spins: every wait is a poll().
#pragma once

#include <cstdint>

namespace romsim {

// Starts the clock, installs the stop handlers and ignores SIGPIPE. False on failure.
bool waiting_init();

// Seconds since waiting_init(), from the monotonic clock.
double clock_now();

// The monotonic clock's reading at waiting_init(), in microseconds: where clock_now() counts from,
// so that another program reading the same clock can place its own times beside the log's.
uint64_t clock_origin_us();

// True once SIGTERM or SIGINT has arrived.
bool stop_requested();

// A descriptor that becomes readable when a stop is requested (for the caller's poll set).
int stop_fd();

// Sleeps until clock_now() >= t. Returns false if a stop was requested before or during it.
bool wait_until(double t);
inline bool wait_for(double seconds) { return wait_until(clock_now() + seconds); }

// Blocks until a stop is requested.
void wait_for_stop();

}  // namespace romsim
