#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "application.h"
#include "chip.h"
#include "flasher_session.h"
#include "pacing.h"
#include "program.h"
#include "protocol.h"
#include "request_log.h"
#include "slip.h"
#include "waiting.h"

namespace romsim {
namespace {

constexpr size_t READ_CHUNK = 4096;
// A host that takes no bytes for this long is not there: what is left of an answer is dropped.
constexpr int OUTPUT_STALL_MS = 5000;
// Paced output wakes up at most this often, writing every byte that is due.
constexpr double PACING_QUANTUM = 0.0002;

// Follows the frames in the flasher's output for the log: their command and bytes on the line.
struct frame_scanner {
  bool inside = false;
  bool escape = false;
  size_t bytes = 0;    // on the line, the opening marker included
  size_t decoded = 0;  // bytes of the frame unescaped
  uint8_t command = 0;

  void take(const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t byte = data[i];
      if (!inside) {
        if (byte == SLIP_END) *this = frame_scanner{true, false, 1, 0, 0};
        continue;
      }
      ++bytes;
      if (byte == SLIP_END) {
        // A marker right after the opening one opens the frame afresh.
        if (decoded == 0) {
          bytes = 1;
          continue;
        }
        request_log_frame("host", command, bytes);
        inside = false;
        continue;
      }
      if (byte == SLIP_ESC && !escape) {
        escape = true;
        continue;
      }
      const uint8_t plain = !escape ? byte : byte == SLIP_ESC_END ? SLIP_END : SLIP_ESC;
      escape = false;
      if (++decoded == 2) command = plain;
    }
  }
};

struct server_state {
  int master = -1;
  int slave = -1;
  char slave_path[128] = {};
  bool line_open = false;
  bool boot_text = false;
  slip_decoder decoder;
  // The chip erases until busy_until and reads nothing meanwhile (0: not busy); what the host
  // sends meanwhile waits, all of it, and is read once the erase is over. A SYNC stands for a
  // reset, which on a pty cannot come any other way: the chip answers each one late.
  double busy_until = 0;
  std::vector<uint8_t> waiting;
  size_t frame_bytes = 0;  // line bytes of the host's frame being decoded, for the log
  frame_scanner from_flasher;
};

server_state state;

void close_line(const char* why) {
  if (!state.line_open) return;
  close(state.master);
  close(state.slave);
  state.master = -1;
  state.slave = -1;
  state.line_open = false;
  request_log_event("line_closed", {field_text("reason", why)});
}

// Writes up to count bytes, waiting while the terminal's buffer is full. Returns the number
// written, or 0 when the rest is to be dropped.
size_t write_some(const uint8_t* data, size_t count) {
  for (;;) {
    const ssize_t n = write(state.master, data, count);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      close_line(strerror(errno));
      return 0;
    }
    pollfd fds[2] = {{state.master, POLLOUT, 0}, {stop_fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, OUTPUT_STALL_MS);
    if (ready == 0) {
      request_log_event("output_dropped", {field("size", count)});
      return 0;
    }
    if (stop_requested()) return 0;
  }
}

void handle_frame() {
  slip_decoder& d = state.decoder;
  if (d.skipped > 0) {
    request_log_event("text", {field("size", d.skipped)});
    d.skipped = 0;
  }
  if (d.state != frame_state::ok) {
    request_log_event(
        "frame_ignored",
        {field("size", d.length),
         field_text("reason", d.state == frame_state::bad_escape ? "bad_escape" : "overlong")});
    return;
  }
  const double now = clock_now();
  const chip_action action = chip_handle_frame(d.frame.get(), d.length, now);
  if (action.pull_cable) {
    close_line("cable_pulled");
    return;
  }
  const double received = pacing_input_done() > now ? pacing_input_done() : now;
  if (!wait_until(received + action.work_seconds)) return;
  if (action.responses > 0 && !action.faults.drop) {
    uint8_t frame[MAX_RESPONSE_FRAME];
    const size_t length = response_frame(action.answer, action.faults, frame);
    for (unsigned i = 0; i < action.responses; ++i) {
      server_send(frame, length);
      request_log_frame("host", action.answer.command, length);
    }
  }
  if (action.new_rate != 0) chip_set_rate(action.new_rate);
  if (action.left_bootloader && state.boot_text) {
    server_send(reinterpret_cast<const uint8_t*>(BOOT_TEXT), sizeof BOOT_TEXT - 1);
  }
  if (action.left_bootloader) application_start(clock_now());
  // Work the chip does after its answer (the ROM's chip erase): what the host sends meanwhile
  // waits (server_run hands it over once the work is done).
  if (action.busy_after > 0) {
    state.busy_until = clock_now() + action.busy_after;
    state.waiting.clear();
  }
  if (action.jumped) program_start(action.entry, pacing_terminal_rate());
}

// Decodes the host's bytes, noting for the log the line bytes of each frame that ends.
size_t decode_from_host(const uint8_t* bytes, size_t count, bool* complete) {
  slip_decoder& d = state.decoder;
  const size_t skipped = d.skipped;
  const size_t used = slip_decode(d, bytes, count, complete);
  state.frame_bytes += used - (d.skipped - skipped);
  if (*complete) {
    request_log_frame("chip", d.length >= 2 ? d.frame[1] : 0, state.frame_bytes);
    state.frame_bytes = 0;
  }
  return used;
}

// A decoded frame that is the ROM's SYNC request: the host resetting the chip.
bool is_sync_frame() {
  const slip_decoder& d = state.decoder;
  return d.state == frame_state::ok && d.length == HEADER_SIZE + SYNC_PAYLOAD_SIZE &&
         d.frame[0] == DIRECTION_REQUEST && d.frame[1] == SYNC;
}

// Bytes from the host while the flasher runs: they go to the emulated UART, and through the
// decoder, so that a SYNC ends the session and reaches the ROM. Returns the bytes used; the
// rest (after a SYNC) are the ROM's again.
size_t take_flasher_input(const uint8_t* bytes, size_t count) {
  const uint32_t rate = pacing_terminal_rate();
  size_t offset = 0;
  while (offset < count) {
    bool complete = false;
    const size_t used = decode_from_host(bytes + offset, count - offset, &complete);
    flasher_session_from_host(bytes + offset, used, rate);
    offset += used;
    if (complete && is_sync_frame()) {
      flasher_session_stop("sync");
      state.from_flasher = frame_scanner{};
      state.decoder.skipped = 0;
      pacing_input_arrived(clock_now());
      handle_frame();
      break;
    }
  }
  state.decoder.skipped = 0;
  return offset;
}

// What the flasher sent goes to the host as it crosses the line (the emulated UART paces it);
// an emulator that has ended ends the session.
void pass_flasher_output() {
  uint8_t buffer[READ_CHUNK];
  for (;;) {
    const size_t n = flasher_session_to_host(buffer, sizeof buffer, pacing_terminal_rate());
    if (n == 0) break;
    state.from_flasher.take(buffer, n);
    for (size_t sent = 0; sent < n && state.line_open;) {
      const size_t written = write_some(buffer + sent, n - sent);
      if (written == 0) break;
      sent += written;
    }
  }
  if (flasher_session_ended()) {
    // How the flasher left: the reset vector brings back the loader (the boot-mode pins are
    // latched at reset), the ROM's boot path starts the application.
    const flasher_exit how = flasher_session_stop("exit");
    state.from_flasher = frame_scanner{};
    if (how == flasher_exit::loader) {
      chip_reenter_bootloader();
      request_log_event("loader_reentered", {});
      if (state.boot_text) server_send(reinterpret_cast<const uint8_t*>(BOOT_TEXT), sizeof BOOT_TEXT - 1);
    } else if (how == flasher_exit::application) {
      request_log_event("application_started", {});
      if (state.boot_text) {
        server_send(reinterpret_cast<const uint8_t*>(APPLICATION_BOOT_TEXT), sizeof APPLICATION_BOOT_TEXT - 1);
      }
      application_start(clock_now());
    }
  }
}

// Bytes from the host go to the ROM or, while a session runs, to the flasher; a frame can move
// the line from one to the other in the middle of a read.
void take_input(const uint8_t* bytes, size_t count) {
  size_t offset = 0;
  pacing_input_arrived(clock_now());
  while (offset < count && state.line_open && !stop_requested()) {
    if (state.busy_until > 0) {
      state.waiting.insert(state.waiting.end(), bytes + offset, bytes + count);
      return;
    }
    if (flasher_session_active()) {
      offset += take_flasher_input(bytes + offset, count - offset);
      continue;
    }
    bool complete = false;
    const size_t used = decode_from_host(bytes + offset, count - offset, &complete);
    pacing_input_taken(used);
    application_from_host(bytes + offset, used);
    offset += used;
    if (complete && is_sync_frame()) application_stop();
    if (complete) handle_frame();
  }
}

}  // namespace

bool server_open() {
  state = server_state{};
  if (!slip_decoder_init(state.decoder, HEADER_SIZE + MAX_PAYLOAD)) {
    fprintf(stderr, "quarvel-romsim: no memory for the frame buffer\n");
    return false;
  }
  state.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (state.master < 0 || grantpt(state.master) != 0 || unlockpt(state.master) != 0 ||
      ptsname_r(state.master, state.slave_path, sizeof state.slave_path) != 0) {
    fprintf(stderr, "quarvel-romsim: cannot open a pseudo-terminal: %s\n", strerror(errno));
    return false;
  }
  state.slave = open(state.slave_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (state.slave < 0) {
    fprintf(stderr, "quarvel-romsim: cannot open %s: %s\n", state.slave_path, strerror(errno));
    return false;
  }
  // The terminal's attributes are the slave's (on Linux the master's requests reach them too).
  // Raw from the start, so that nothing is echoed or translated before the host sets them.
  termios attributes{};
  if (tcgetattr(state.slave, &attributes) != 0) {
    fprintf(stderr, "quarvel-romsim: cannot read the terminal's attributes: %s\n", strerror(errno));
    return false;
  }
  cfmakeraw(&attributes);
  attributes.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&attributes, B115200);
  cfsetospeed(&attributes, B115200);
  if (tcsetattr(state.slave, TCSANOW, &attributes) != 0 ||
      fcntl(state.master, F_SETFL, fcntl(state.master, F_GETFL) | O_NONBLOCK) != 0) {
    fprintf(stderr, "quarvel-romsim: cannot set up the terminal: %s\n", strerror(errno));
    return false;
  }
  state.line_open = true;
  return true;
}

const char* server_slave_path() { return state.slave_path; }

int server_slave_fd() { return state.slave; }

void server_send(const uint8_t* data, size_t count) {
  if (!state.line_open) return;
  const double byte_time = pacing_byte_seconds();
  const double start = pacing_output_start(clock_now());
  size_t sent = 0;
  while (sent < count && state.line_open && !stop_requested()) {
    size_t allowed = count - sent;
    if (byte_time > 0) {
      // Byte i has crossed the line at start + (i + 1) * byte_time.
      const double now = clock_now();
      size_t due = now <= start ? 0 : static_cast<size_t>((now - start) / byte_time);
      if (due > count) due = count;
      if (due <= sent) {
        const double next = start + static_cast<double>(sent + 1) * byte_time;
        wait_until(next > now + PACING_QUANTUM ? next : now + PACING_QUANTUM);
        continue;
      }
      allowed = due - sent;
    }
    const size_t written = write_some(data + sent, allowed);
    if (written == 0) break;
    sent += written;
  }
  pacing_output_sent(start, count);
}

// The chip's work after an answer is done: it reads what waited meanwhile.
void end_busy() {
  state.busy_until = 0;
  request_log_event("busy_done", {field("waited", state.waiting.size())});
  std::vector<uint8_t> held;
  held.swap(state.waiting);
  if (!held.empty()) take_input(held.data(), held.size());
}

// How long poll may wait: until the application's next line, and not past the chip's work.
int wait_ms(double now) {
  int ms = application_wait_ms(now);
  if (state.busy_until > 0) {
    const double left = state.busy_until - now;
    const int busy_ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
    if (ms < 0 || busy_ms < ms) ms = busy_ms;
  }
  return ms;
}

void server_run(bool boot_text) {
  state.boot_text = boot_text;
  uint8_t buffer[READ_CHUNK];
  while (!stop_requested()) {
    if (state.busy_until > 0 && clock_now() >= state.busy_until) end_busy();
    if (!state.line_open) {
      wait_for_stop();
      break;
    }
    const int session = flasher_session_fd();
    pollfd fds[3] = {{state.master, POLLIN, 0}, {stop_fd(), POLLIN, 0}, {session, POLLIN, 0}};
    if (poll(fds, session >= 0 ? 3 : 2, wait_ms(clock_now())) < 0 && errno != EINTR) {
      fprintf(stderr, "quarvel-romsim: poll failed: %s\n", strerror(errno));
      break;
    }
    if (stop_requested()) break;
    if (!application_tick(clock_now())) close_line("application_closed");
    if (session >= 0 && (fds[2].revents & POLLIN) != 0) pass_flasher_output();
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = read(state.master, buffer, sizeof buffer);
      if (n > 0) {
        take_input(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_line(n == 0 ? "end of input" : strerror(errno));
      }
    } else if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // Cannot happen while the simulator holds the slave open; closing keeps it from spinning.
      close_line("hangup");
    }
  }
}

void server_close() {
  flasher_session_stop("stop");
  if (state.line_open) {
    close(state.master);
    close(state.slave);
  }
  state.line_open = false;
}

}  // namespace romsim
