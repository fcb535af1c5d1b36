/*
 * Plays the part of a program running on the chip: numbered text lines at a fixed interval, then
 * an optional crash dump, then optionally the end of the line. One static state holds the whole
 * run, so application_init comes first and application_start begins a run. The caller then
 * alternates application_wait_ms, which says how long to sleep, with application_tick, which sends
 * what is due and returns false once the line should close.
 */
#include "application.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pacing.h"
#include "pty_server.h"
#include "waiting.h"

namespace romsim {
namespace {

struct application_state {
  application_config config;
  std::string crash_dump;
  bool configured = false;
  bool running = false;
  double started = 0;
  uint32_t lines_sent = 0;
  bool dump_sent = false;
  bool finished = false;
  double finished_at = 0;
};

// A terminal closed at once drops what the host has not read yet: the line closes this long
// after the last byte went out, as a cable pulled a moment after the chip stopped printing.
constexpr double CLOSE_DELAY_S = 0.5;

application_state state;

void send_text(const std::string& text) {
  server_send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

double due_time(uint32_t line) { return state.started + (line + 1) * (state.config.interval_ms / 1000.0); }

}  // namespace

bool application_init(const application_config& config) {
  state = application_state{};
  state.config = config;
  state.configured = config.lines > 0 || config.crash_dump != nullptr || config.close_after || config.running_at_start;
  if (config.crash_dump != nullptr) {
    FILE* file = std::fopen(config.crash_dump, "rb");
    if (file == nullptr) {
      std::fprintf(stderr, "quarvel-romsim: cannot read %s: %s\n", config.crash_dump, std::strerror(errno));
      return false;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) state.crash_dump.append(buffer, n);
    std::fclose(file);
  }
  return true;
}

bool application_configured() { return state.configured; }

void application_start(double now) {
  if (!state.configured) return;
  state.running = true;
  state.started = now;
  state.lines_sent = 0;
  state.dump_sent = false;
  state.finished = false;
}

void application_stop() { state.running = false; }

bool application_running() { return state.running; }

// Milliseconds until the next tick has work; 0 means now, -1 that nothing is timed. The cast
// truncates, so 1 is added to avoid waking early: 12.3 ms gives 13.
int application_wait_ms(double now) {
  if (!state.running) return -1;
  if (state.finished) {
    if (!state.config.close_after) return -1;
    const double wait = state.finished_at + CLOSE_DELAY_S - now;
    return wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
  }
  if (state.lines_sent < state.config.lines) {
    const double wait = due_time(state.lines_sent) - now;
    return wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
  }
  return 0;
}

bool application_tick(double now) {
  if (!state.running) return true;
  if (state.finished) return !state.config.close_after || now < state.finished_at + CLOSE_DELAY_S;
  // A late tick catches up: at 0.35 s with a 100 ms interval and nothing sent, three lines go out.
  while (state.lines_sent < state.config.lines && now >= due_time(state.lines_sent)) {
    send_text("app: line " + std::to_string(++state.lines_sent) + "\r\n");
  }
  if (state.lines_sent < state.config.lines) return true;
  if (!state.dump_sent) {
    state.dump_sent = true;
    if (!state.crash_dump.empty()) send_text(state.crash_dump);
  }
  state.finished = true;
  // The text went out at the line's pace: the delay starts when its last byte has gone.
  state.finished_at = pacing_output_start(clock_now());
  return true;
}

// Replies continue after the output has finished, but don't postpone the close.
void application_from_host(const uint8_t* bytes, size_t count) {
  if (!state.running) return;
  for (size_t i = 0; i < count; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "app: key %02x\r\n", bytes[i]);
    send_text(line);
  }
}

}  // namespace romsim
