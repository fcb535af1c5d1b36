// The serial port above the system: the order of the opening steps and their messages, the
// speed table, the read time limit and the discard bounds. The system calls themselves are in
// serialport_posix.cpp and serialport_win32.cpp (port_system.h).
#include "serial/serialport.h"

#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "serial/port_system.h"

namespace {

struct port_state {
  uint32_t timeout_ms = 0;  // how long serialport_read goes on waiting
  uint32_t rate = 0;        // the speed the open port runs at
  bool closed = false;      // a read found the line hung up or the device gone
  bool stalled = false;     // a wait for output passed its bound
  const char* device = "";  // the open port's name, for messages
};

port_state state;

constexpr uint32_t SPEEDS[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

bool standard_speed(uint32_t rate) {
  bool known = false;
  for (const uint32_t speed : SPEEDS) known = known || speed == rate;
  return known;
}

// Whether the open device runs at rate, as it reports it: a port that was asked for a rate and
// runs at another would talk to the chip at a speed nobody chose.
bool runs_at(uint32_t rate, bool report) {
  const uint32_t now = port_system_speed();
  if (now == rate) return true;
  if (report) {
    log_line(LEVEL_ERROR, "the port does not take %u bit/s (it reports %u bit/s)", static_cast<unsigned>(rate),
             static_cast<unsigned>(now));
  }
  return false;
}

// The time count bytes take on the line at the port's rate, 10 bits a byte, rounded up.
uint32_t line_ms(uint64_t count) {
  const uint64_t rate = state.rate != 0 ? state.rate : 115200;
  const uint64_t ms = (count * 10 * 1000 + rate - 1) / rate;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(ms);
}

void report_stall(const char* step, uint32_t waited_ms) {
  state.stalled = true;
  log_line(LEVEL_ERROR,
           "%s: the port did not accept its output within %.1f s: is another program holding the line, or is the "
           "board's USB bridge stalled?",
           step, waited_ms / 1000.0);
}

// Waits until the output has left the port, for at most the line time of what the system holds
// when the wait begins plus SERIALPORT_STALL_MS; step says what the wait is part of.
bool drain(const char* step) {
  if (state.stalled) return false;
  const uint32_t start = port_system_clock_ms();
  const uint32_t limit = line_ms(port_system_output_queued()) + SERIALPORT_STALL_MS;
  for (uint32_t queued; (queued = port_system_output_queued()) > 0;) {
    const uint32_t elapsed = port_system_clock_ms() - start;
    if (elapsed >= limit) {
      report_stall(step, limit);
      return false;
    }
    // A look about twice for every time the bytes held take, between 1 and 10 ms.
    uint32_t pause = line_ms(queued) / 2;
    pause = pause < 1 ? 1 : pause > 10 ? 10 : pause;
    port_system_sleep(pause < limit - elapsed ? pause : limit - elapsed);
  }
  const uint32_t elapsed = port_system_clock_ms() - start;
  if (elapsed >= limit || !port_system_drain(limit - elapsed)) {
    report_stall(step, limit);
    return false;
  }
  return true;
}

}  // namespace

int serialport_open(const char* device, int32_t rate) {
  log_line(LEVEL_INFO, "opening port %s at %d", device, rate);
  state.closed = false;
  state.stalled = false;
  state.device = device;
  const int handle = port_system_open(device);
  if (handle < 0) {
    log_line(LEVEL_ERROR, "cannot access %s\n", device);
    port_system_report_failure(device);
    return 0;
  }

  // DTR first: on most boards it drives the chip's reset or boot-mode pin through a
  // transistor, and the chip should not see it change while the line is being set up.
  serialport_set_dtr(false);

  log_line(LEVEL_DEBUG, "tcgetattr");
  port_system_get_settings();
  serialport_set_baudrate(static_cast<uint32_t>(rate));
  state.timeout_ms = 1000;

  log_line(LEVEL_DEBUG, "tcsetattr");
  if (!port_system_apply_raw()) {
    log_line(LEVEL_ERROR, "setattr stage 1 failed");
    port_system_report_failure(device);
    return 0;
  }
  if (!port_system_read_back()) {
    log_line(LEVEL_ERROR, "getattr failed");
    return 0;
  }
  if (!port_system_apply_no_flow_control()) {
    log_line(LEVEL_ERROR, "setattr stage 2 failed");
    return 0;
  }
  if (!runs_at(static_cast<uint32_t>(rate), true)) {
    port_system_close();
    return 0;
  }
  state.rate = static_cast<uint32_t>(rate);
  log_line(LEVEL_DEBUG, "serial open");
  return handle;
}

// What is still on its way goes out first, as far as the port lets it within its bound.
bool serialport_close() {
  if (!port_system_is_open()) return false;
  char step[300];
  std::snprintf(step, sizeof step, "closing %s", state.device);
  drain(step);
  port_system_close();
  return true;
}

void serialport_set_baudrate(uint32_t rate) {
  const bool known = standard_speed(rate);
  if (!known) log_line(LEVEL_WARNING, "serialport_set_baudrate: baud rate %d may not work", static_cast<int32_t>(rate));
  port_system_set_speed(rate, known);
}

bool serialport_change_baudrate(uint32_t rate) {
  if (!port_system_is_open()) return false;
  char step[300];
  std::snprintf(step, sizeof step, "moving %s to %u bit/s", state.device, static_cast<unsigned>(rate));
  if (!drain(step)) return false;
  serialport_set_baudrate(rate);
  if (!port_system_apply_speed() || !runs_at(rate, false)) {
    log_line(LEVEL_ERROR, "cannot set the port to %u bit/s", static_cast<unsigned>(rate));
    return false;
  }
  state.rate = rate;
  log_line(LEVEL_DEBUG, "port now at %u bit/s", static_cast<unsigned>(rate));
  return true;
}

bool serialport_try_baudrate(uint32_t rate) {
  if (!port_system_is_open()) return false;
  char step[300];
  std::snprintf(step, sizeof step, "trying %u bit/s on %s", static_cast<unsigned>(rate), state.device);
  if (!drain(step)) return false;
  port_system_set_speed(rate, standard_speed(rate));
  const bool taken = port_system_apply_speed() && runs_at(rate, false);
  port_system_set_speed(state.rate, standard_speed(state.rate));
  const bool back = port_system_apply_speed();
  return taken && back ;
}

void serialport_set_timeout(uint32_t ms) {
  if (ms == state.timeout_ms) return;
  log_line(LEVEL_DEBUG, "setting timeout %i", static_cast<int>(ms));
  state.timeout_ms = ms;
}

uint32_t serialport_get_timeout() { return state.timeout_ms; }

uint32_t serialport_get_baudrate() { return state.rate; }

// Elapsed time in 32 bits: a clock set backwards gives a huge unsigned value and ends the wait.
uint32_t serialport_read(uint8_t* buffer, uint32_t count) {
  if (state.stalled) return 0;
  const uint32_t start = port_system_clock_ms();
  uint32_t received = 0;
  uint32_t elapsed = 0;
  do {
    const int32_t n = port_system_read(buffer + received, count - received);
    if (n < 0) {
      state.closed = true;
      break;
    }
    received += static_cast<uint32_t>(n);
    elapsed = port_system_clock_ms() - start;
  } while (received < count && elapsed < state.timeout_ms);
  return received;
}

int32_t serialport_read_some(uint8_t* buffer, uint32_t count) {
  if (!port_system_is_open()) return -1;
  const int32_t n = port_system_read(buffer, count);
  if (n < 0) state.closed = true;
  return n;
}

// The bound counts what the system held before these bytes too: they go out after it.
int32_t serialport_write(const uint8_t* data, uint32_t count) {
  if (state.stalled || !port_system_is_open()) return -1;
  const uint32_t limit = line_ms(uint64_t{port_system_output_queued()} + count) + SERIALPORT_STALL_MS;
  const int32_t written = port_system_write(data, count, limit);
  if (written >= 0 && static_cast<uint32_t>(written) < count) {
    char step[300];
    std::snprintf(step, sizeof step, "sending %u bytes to %s (%u sent)", static_cast<unsigned>(count), state.device,
                  static_cast<unsigned>(written));
    report_stall(step, limit);
  }
  return written;
}

bool serialport_closed() { return state.closed; }

bool serialport_stalled() { return state.stalled; }

bool serialport_drain() {
  if (!port_system_is_open()) return true;
  char step[300];
  std::snprintf(step, sizeof step, "waiting for the bytes sent to %s to leave", state.device);
  return drain(step);
}

// A line that never stays quiet for 0.1 s (an application printing without pause, a noisy
// cable) would keep this loop reading for ever, so it stops after SERIALPORT_DISCARD_LIMIT_MS
// of wall time or SERIALPORT_DISCARD_LIMIT_BYTES bytes, whichever comes first. The chip's boot
// text is a few hundred bytes, printed in well under a second even at 74880 bit/s (7488 bytes/s),
// and then the ROM waits silently: that is drained in full long before either bound. 2 s at
// 115200 bit/s is about 23 KiB, so at the usual speeds the time bound applies; the byte bound
// caps the fast speeds (64 KiB take 0.7 s at 921600 bit/s).
void serialport_discard_input() {
  if (!port_system_is_open()) return;
  char step[300];
  std::snprintf(step, sizeof step, "waiting for the bytes sent to %s to leave before dropping its input",
                state.device);
  if (!drain(step)) return;
  const uint32_t start = port_system_clock_ms();
  uint32_t discarded = 0;
  uint8_t byte = 0;
  while (port_system_read(&byte, 1) > 0) {
    ++discarded;
    if (discarded >= SERIALPORT_DISCARD_LIMIT_BYTES || port_system_clock_ms() - start >= SERIALPORT_DISCARD_LIMIT_MS) {
      log_line(LEVEL_DEBUG, "serialport_discard_input: line not quiet, stopped after %u bytes",
               static_cast<unsigned>(discarded));
      break;
    }
  }
}

void serialport_set_dtr(bool on) { port_system_set_line(port_line::dtr, on); }

void serialport_set_rts(bool on) { port_system_set_line(port_line::rts, on); }

// The system drains the output before the break, without a bound: the drain here comes first.
bool serialport_send_break() {
  char step[300];
  std::snprintf(step, sizeof step, "sending a break on %s", state.device);
  if (port_system_is_open() && !drain(step)) return false;
  return port_system_send_break();
}

// In steps of at most a second; a negative length waits not at all.
void sleep_ms(int ms) {
  while (ms > 0) {
    const int step = ms > 1000 ? 1000 : ms;
    port_system_sleep(static_cast<uint32_t>(step));
    ms -= step;
  }
}

void serialport_reset_state() {
  port_system_reset();
  state = port_state{};
}

bool serialport_usb_id(const char* device, uint16_t* vendor, uint16_t* product) {
  return port_system_usb_id(device, *vendor, *product);
}

namespace {

// The four hex digits after key in text; false when they are not there.
bool hex_after(const char* text, const char* key, uint16_t* value) {
  const char* at = std::strstr(text, key);
  if (at == nullptr) return false;
  at += std::strlen(key);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = at[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0) return false;
    v = v << 4 | static_cast<uint32_t>(digit);
  }
  *value = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool serialport_parse_hardware_id(const char* text, uint16_t* vendor, uint16_t* product) {
  return hex_after(text, "VID_", vendor) && hex_after(text, "PID_", product);
}
