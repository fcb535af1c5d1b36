/*
 * Turns a stop signal into both a flag and a readable pipe, so that waits can sleep in poll() and
 * still end promptly. waiting_init() must run first: it sets the clock's origin and creates the
 * pipe before installing the handler that writes to it. Nothing here drains the pipe, so it stays
 * readable after a stop, also for a caller polling stop_fd().
 */
#include "waiting.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace romsim {
namespace {

struct waiting_state {
  timespec start{};
  int pipe_read = -1;
  int pipe_write = -1;
};

waiting_state state;
volatile sig_atomic_t stop_flag = 0;

// Restores errno because the signal may land between a failed call and the interrupted code's look
// at its error.
void on_stop_signal(int) {
  const int saved = errno;
  stop_flag = 1;
  const char byte = 1;
  // The pipe is non-blocking: once it holds a byte, further signals need not add more.
  if (write(state.pipe_write, &byte, 1) < 0) {
  }
  errno = saved;
}

double seconds_between(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) +
         static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

}  // namespace

bool waiting_init() {
  clock_gettime(CLOCK_MONOTONIC, &state.start);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  state.pipe_read = fds[0];
  state.pipe_write = fds[1];

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
    return false;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

double clock_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return seconds_between(state.start, now);
}

uint64_t clock_origin_us() {
  return static_cast<uint64_t>(state.start.tv_sec) * 1000000u + static_cast<uint64_t>(state.start.tv_nsec) / 1000u;
}

bool stop_requested() { return stop_flag != 0; }

int stop_fd() { return state.pipe_read; }

bool wait_until(double t) {
  while (!stop_requested()) {
    const double left = t - clock_now();
    if (left <= 0) return true;
    // With 2.25 s left this is 2 s and 250000000 ns. A signal arriving just after the loop's check
    // leaves its byte in the pipe, so ppoll() returns at once; any early return only recomputes
    // the time left.
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(left);
    timeout.tv_nsec = static_cast<long>((left - static_cast<double>(timeout.tv_sec)) * 1e9);
    pollfd fd{state.pipe_read, POLLIN, 0};
    ppoll(&fd, 1, &timeout, nullptr);
  }
  return false;
}

void wait_for_stop() {
  while (!stop_requested()) {
    pollfd fd{state.pipe_read, POLLIN, 0};
    poll(&fd, 1, -1);
  }
}

}  // namespace romsim
