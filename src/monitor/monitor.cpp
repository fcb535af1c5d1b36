// The serial monitor. The chip's bytes go to standard output as they are, chunk by chunk as the
// port delivers them; the crash-dump scanner looks at them on the way, and when a line completes
// a dump the explanation follows that line, every line of it marked (EXPLAIN_MARK). While a dump
// is open its lines are held until they end, so that a line that shows the dump is over (boot
// text, a new dump's header, a blank line after its last field) comes after the explanation of
// the dump it ended; after DUMP_SILENCE_MS without a byte an open dump counts as over too. A
// marked line of the monitor's own (the port closed, a reset) starts on a line of its own: when
// the chip's output has left a line open, a line end comes first.
#include "monitor/monitor.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/numbers.h"
#include "elf/elf.h"
#include "log/log.h"
#include "monitor/crash_dump.h"
#include "monitor/explain.h"
#include "serial/board.h"
#include "serial/console.h"
#include "serial/serialport.h"

namespace {

constexpr uint32_t CHUNK = 4096;
// Keys taken from the terminal in one turn of the loop: a text pasted goes to the chip in one
// write, not 64 bytes each 0.1 s.
constexpr size_t KEYS = 4096;

// A dump whose next line does not come within this time is over: the chip hung or rebooted
// without a word, and its explanation is not kept waiting for whatever the chip prints next.
constexpr uint64_t DUMP_SILENCE_MS = 1000;

struct monitor_state {
  dump_scanner scanner;
  bool line_open = false;  // the chip's output so far does not end with a line end
  bool output_gone = false;
  // The part of a dump's line that has come, not yet passed on; held[0..held_size).
  uint8_t held[CHUNK];
  size_t held_size = 0;
  uint64_t last_input_ms = 0;  // when the chip's latest bytes came
};

monitor_state state;

void write_out(const void* bytes, size_t count) {
  if (state.output_gone || count == 0) return;
  if (!console_write(bytes, count)) state.output_gone = true;
}

void mark_line(const char* text) {
  char line[600];
  const int n = std::snprintf(line, sizeof line, "%s%s%s%s", state.line_open ? CONSOLE_LINE_END : "", EXPLAIN_MARK,
                              text, CONSOLE_LINE_END);
  if (n > 0) write_out(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  state.line_open = false;
}

void explain_line(void*, const char* text) { mark_line(text); }

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void pass_chip_bytes(const uint8_t* bytes, size_t count) {
  write_out(bytes, count);
  if (count > 0) state.line_open = bytes[count - 1] != '\n';
}

void explain() { explain_dump(state.scanner.dump, explain_line, nullptr); }

// One line of the chip's, or the start of one, through the scanner: passed on before the
// explanation of a dump it completes, after the explanation of a dump it shows is over.
void scan_line(const uint8_t* bytes, size_t count) {
  bool ready = false;
  dump_scanner_feed(state.scanner, bytes, count, &ready);
  if (ready && state.scanner.over_before_line) explain();
  pass_chip_bytes(bytes, count);
  if (ready && !state.scanner.over_before_line) explain();
  // A line that began a new dump is read again; it may complete that dump by itself.
  while (state.scanner.line_waiting) {
    dump_scanner_feed(state.scanner, nullptr, 0, &ready);
    if (ready) explain();
  }
}

// The held start of a line, when the dump it belongs to is over all the same (silence, the end).
void end_open_dump() {
  bool ready = false;
  dump_scanner_feed(state.scanner, state.held, state.held_size, &ready);
  bool passed = false;
  while (dump_scanner_finish(state.scanner)) {
    if (!passed && !state.scanner.over_before_line) {
      pass_chip_bytes(state.held, state.held_size);
      passed = true;
    }
    explain();
  }
  if (!passed) pass_chip_bytes(state.held, state.held_size);
  state.held_size = 0;
}

// The chip's bytes, with the explanation of each dump they complete. Outside a dump they are
// passed on as they come; the lines of an open dump, once they end.
void pass_on(const uint8_t* bytes, size_t count) {
  size_t offset = 0;
  while (offset < count) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(bytes + offset, '\n', count - offset));
    const size_t length = end ? static_cast<size_t>(end - (bytes + offset)) + 1 : count - offset;
    const uint8_t* piece = bytes + offset;
    offset += length;
    if (state.held_size == 0 && !dump_scanner_inside(state.scanner)) {
      scan_line(piece, length);
      continue;
    }
    if (state.held_size + length > sizeof state.held) {
      // A line too long for a dump's: passed on as it is, without waiting for its end.
      end_open_dump();
      scan_line(piece, length);
      continue;
    }
    std::memcpy(state.held + state.held_size, piece, length);
    state.held_size += length;
    if (!end) continue;
    const size_t size = state.held_size;
    state.held_size = 0;
    scan_line(state.held, size);
  }
}

// An open dump that the chip has not continued within DUMP_SILENCE_MS.
void end_silent_dump() {
  if ((state.held_size > 0 || dump_scanner_inside(state.scanner)) &&
      now_ms() - state.last_input_ms >= DUMP_SILENCE_MS) {
    end_open_dump();
  }
}

bool open_port(const serial_line& link, uint32_t rate) {
  if (link.port_open) return rate == 0 || serialport_change_baudrate(rate);
  const uint32_t open_rate = rate != 0 ? rate : link.rate;
  return serialport_open(link.device, static_cast<int32_t>(open_rate)) != 0;
}

}  // namespace

bool monitor_command(const char* rate_text, const char* elf_path, const serial_line& link) {
  uint32_t rate = 0;
  if (!read_rate(rate_text, rate)) {
    log_line(LEVEL_ERROR, "invalid baud rate: %s", rate_text);
    return false;
  }
  if (elf_path != nullptr) {
    elf_close_object();
    if (!elf_open_object(elf_path)) return false;
  }
  explain_reset();
  if (!open_port(link, rate)) return false;
  const uint32_t shown_rate = rate != 0 ? rate : link.rate;

  state = monitor_state{};
  const bool keys = console_begin();
  if (keys) {
    char text[256];
    std::snprintf(text, sizeof text, "monitor on %s at %u bit/s: Ctrl-] ends it, Ctrl-R resets the board%s%s",
                  link.device, static_cast<unsigned>(shown_rate), link.board ? " with -cd " : " (no -cd given)",
                  link.board ? board_name(link.board) : "");
    mark_line(text);
  } else {
    log_line(LEVEL_INFO, "monitor on %s at %u bit/s until Ctrl-C or the port closes", link.device,
             static_cast<unsigned>(shown_rate));
  }
  // log_line writes through the C library's buffer; the chip's bytes follow it.
  std::fflush(stdout);

  uint8_t buffer[CHUNK];
  uint8_t typed[KEYS];
  for (;;) {
    if (console_interrupted() || state.output_gone) break;
    const int32_t n = serialport_read_some(buffer, CHUNK);
    if (n < 0) {
      if (console_interrupted()) break;
      end_open_dump();
      mark_line("the port closed");
      break;
    }
    if (n > 0) {
      state.last_input_ms = now_ms();
      pass_on(buffer, static_cast<size_t>(n));
    } else {
      end_silent_dump();
    }
    const size_t count = console_read_keys(typed, sizeof typed);
    bool end = false;
    size_t to_chip = 0;
    for (size_t i = 0; i < count && !end; ++i) {
      if (typed[i] == MONITOR_EXIT_KEY) {
        end = true;
      } else if (typed[i] == MONITOR_RESET_KEY) {
        if (to_chip > 0) serialport_write(typed, static_cast<uint32_t>(to_chip));
        to_chip = 0;
        mark_line(link.board ? "resetting the board into its application" : "no -cd given: nothing can reset the board");
        board_reset_into_app(link.board);
      } else {
        typed[to_chip++] = typed[i];
      }
    }
    if (to_chip > 0) serialport_write(typed, static_cast<uint32_t>(to_chip));
    // A chip that stopped taking the keys (the port said so): nothing typed reaches it any more.
    if (end || serialport_stalled()) break;
  }
  end_open_dump();
  console_end();
  // A port opened here is closed here: a command after the monitor opens it afresh.
  if (!link.port_open) serialport_close();
  return !serialport_stalled();
}
