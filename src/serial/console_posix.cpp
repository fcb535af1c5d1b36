// The monitor's terminal on a POSIX system: non-canonical input without echo, with ISIG kept so
// that Ctrl-C raises SIGINT, which is caught (and restarts the interrupted read, so that the
// port's 0.1 s read simply ends) instead of ending the program with the terminal left raw.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "serial/console.h"

namespace {

struct console_state {
  bool terminal = false;  // standard input is a terminal set up here
  termios saved{};
  struct sigaction old_int {}, old_term {}, old_hup {}, old_pipe {};
};

console_state state;
volatile sig_atomic_t interrupted = 0;

extern "C" void on_stop_signal(int) { interrupted = 1; }

}  // namespace

bool console_begin() {
  interrupted = 0;
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, &state.old_int);
  sigaction(SIGTERM, &stop, &state.old_term);
  sigaction(SIGHUP, &stop, &state.old_hup);
  // A reader of the output that goes away (| head) ends the monitor through a failed write.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &state.old_pipe);

  state.terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &state.saved) == 0;
  if (state.terminal) {
    termios keys = state.saved;
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    keys.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF));
    // Ctrl-Z and Ctrl-\ go to the chip; only Ctrl-C (VINTR) stays the terminal's.
    keys.c_cc[VSUSP] = _POSIX_VDISABLE;
    keys.c_cc[VQUIT] = _POSIX_VDISABLE;
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) state.terminal = false;
  }
  return state.terminal;
}

size_t console_read_keys(uint8_t* keys, size_t size) {
  if (!state.terminal) return 0;
  const ssize_t n = read(STDIN_FILENO, keys, size);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool console_interrupted() { return interrupted != 0; }

bool console_write(const void* bytes, size_t count) {
  if (count > 0 && std::fwrite(bytes, 1, count, stdout) != count) return false;
  return std::fflush(stdout) == 0;
}

void console_end() {
  if (state.terminal) tcsetattr(STDIN_FILENO, TCSANOW, &state.saved);
  state.terminal = false;
  sigaction(SIGINT, &state.old_int, nullptr);
  sigaction(SIGTERM, &state.old_term, nullptr);
  sigaction(SIGHUP, &state.old_hup, nullptr);
  sigaction(SIGPIPE, &state.old_pipe, nullptr);
}
