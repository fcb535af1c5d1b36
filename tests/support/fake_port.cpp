/*
 * Simulates a serial port with one global state that two sets of functions share. The code under
 * test calls the serialport functions, which take bytes from the input queue, append to the output
 * and log operations as text; the test uses the fake_port functions to queue input, set limits and
 * inspect the results. A write handler runs inside the write, so a reply it feeds is ready for the
 * next read. The port starts closed: a test calls reset or opens it first.
 */
#include "tests/support/fake_port.h"

#include <deque>
#include <utility>

#include "serial/serialport.h"

namespace {

struct line_state {
  bool open = false;
  bool open_fails = false;
  uint32_t timeout = 0;
  uint32_t rate = 0;  // the rate the port was opened at or moved to
  std::deque<uint8_t> input;
  std::vector<uint8_t> output;
  size_t write_calls = 0;
  // Of the special values, -1 makes writes fail; 0 and up caps the bytes taken per call.
  int32_t write_limit = -2;  // -2: no limit
  // The fastest rate the line takes; like a fast USB bridge, 4 Mbit/s unless a test sets it.
  uint32_t rate_limit = 4000000;
  std::vector<std::string> events;
  std::function<void(const uint8_t*, size_t)> on_write;
  uint64_t clock_ms = 0;
  std::vector<uint32_t> timeout_calls;
  std::vector<uint32_t> read_timeouts;
};

line_state state;

void record(std::string event) { state.events.push_back(std::move(event)); }

}  // namespace

namespace fake_port {

void set_rate_limit(uint32_t rate) { state.rate_limit = rate; }

void reset() {
  // Replacing the whole state also drops the write handler, the limits and the open failure, so
  // nothing set by one test reaches the next.
  state = line_state{};
  state.open = true;
  state.timeout = 1000;
}

void feed(const std::vector<uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }

void feed(const uint8_t* bytes, size_t count) { state.input.insert(state.input.end(), bytes, bytes + count); }

size_t pending_input() { return state.input.size(); }

// This refers to the live buffer: later writes, clear_written and reset change what the caller
// sees.
const std::vector<uint8_t>& written() { return state.output; }

void clear_written() { state.output.clear(); }

size_t write_calls() { return state.write_calls; }

const std::vector<std::string>& events() { return state.events; }

void clear_events() { state.events.clear(); }

void set_on_write(std::function<void(const uint8_t*, size_t)> handler) { state.on_write = std::move(handler); }

void set_write_limit(int32_t limit) { state.write_limit = limit; }

void set_open_fails(bool fails) { state.open_fails = fails; }

const std::vector<uint32_t>& timeout_calls() { return state.timeout_calls; }

const std::vector<uint32_t>& read_timeouts() { return state.read_timeouts; }

uint64_t elapsed_ms() { return state.clock_ms; }

bool is_open() { return state.open; }

}  // namespace fake_port

int serialport_open(const char* device, int32_t rate) {
  // The attempt is logged before the failure check, so refused opens show up in the events too.
  record("open " + std::string(device) + " " + std::to_string(rate));
  if (state.open_fails) return 0;
  state.open = true;
  state.timeout = 1000;
  state.rate = static_cast<uint32_t>(rate);
  return 3;
}

bool serialport_close() {
  if (!state.open) return false;
  // Closing a closed port returns before this point, so a double close leaves one event.
  record("close");
  state.open = false;
  state.input.clear();
  return true;
}

void serialport_set_baudrate(uint32_t) {}

bool serialport_closed() { return false; }

bool serialport_try_baudrate(uint32_t rate) {
  if (!state.open) return false;
  record("try rate " + std::to_string(rate));
  // Trying a rate leaves the current one as it was; serialport_change_baudrate moves it, without
  // consulting the limit.
  return rate <= state.rate_limit;
}

bool serialport_change_baudrate(uint32_t rate) {
  if (!state.open) return false;
  record("rate " + std::to_string(rate));
  state.rate = rate;
  return true;
}

void serialport_set_timeout(uint32_t ms) {
  state.timeout_calls.push_back(ms);
  state.timeout = ms;
}

uint32_t serialport_get_timeout() { return state.timeout; }

uint32_t serialport_get_baudrate() { return state.rate; }

uint32_t serialport_read(uint8_t* buffer, uint32_t count) {
  // Noted even when the queued input satisfies the read at once and the limit plays no part.
  state.read_timeouts.push_back(state.timeout);
  uint32_t received = 0;
  while (received < count && !state.input.empty()) {
    buffer[received++] = state.input.front();
    state.input.pop_front();
  }
  // A short read costs the full limit: with 3 bytes queued, asking for 8 at a limit of 1000
  // returns 3 and advances the clock by 1000 ms.
  if (received < count) state.clock_ms += state.timeout;  // the limit ran out
  return received;
}

// What has arrived; a quiet line takes the read's 0.1 s, a closed port gives -1.
int32_t serialport_read_some(uint8_t* buffer, uint32_t count) {
  if (!state.open) return -1;
  uint32_t received = 0;
  while (received < count && !state.input.empty()) {
    buffer[received++] = state.input.front();
    state.input.pop_front();
  }
  if (received == 0) state.clock_ms += 100;
  return static_cast<int32_t>(received);
}

int32_t serialport_write(const uint8_t* data, uint32_t count) {
  // Failed writes count as calls as well.
  ++state.write_calls;
  if (state.write_limit == -1) return -1;
  uint32_t n = count;
  // With a limit of 4, a 10-byte write stores 4 bytes and returns 4, leaving the caller to send
  // the rest.
  if (state.write_limit >= 0 && n > static_cast<uint32_t>(state.write_limit)) n = static_cast<uint32_t>(state.write_limit);
  state.output.insert(state.output.end(), data, data + n);
  // Runs after the bytes are stored, so the handler already finds them in written().
  if (state.on_write) state.on_write(data, n);
  return static_cast<int32_t>(n);
}

bool serialport_drain() {
  if (state.open) record("drain");
  return true;
}

bool serialport_stalled() { return false; }

void serialport_discard_input() {
  if (!state.open) return;
  record("discard");
  // Drops what is queued now; bytes fed afterwards are still delivered.
  state.input.clear();
}

// The in-memory line is no USB device.
bool serialport_usb_id(const char*, uint16_t*, uint16_t*) { return false; }

void serialport_set_dtr(bool on) {
  if (state.open) record(on ? "DTR on" : "DTR off");
}

void serialport_set_rts(bool on) {
  if (state.open) record(on ? "RTS on" : "RTS off");
}

bool serialport_send_break() {
  if (!state.open) return false;
  record("break");
  return true;
}

void sleep_ms(int ms) {
  record("wait " + std::to_string(ms));
  state.clock_ms += static_cast<uint64_t>(ms);
}

void serialport_reset_state() { fake_port::reset(); }
