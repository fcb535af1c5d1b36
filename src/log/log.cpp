/*
 * Prints messages to standard output when their level does not exceed the shared verbosity.
 * log_print records whether its text left the line unfinished, and log_line reads that flag to
 * break the line before its prefix. Text that is filtered out leaves the flag untouched.
 */
#include "log/log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "common/buffer.h"

namespace {

struct log_state {
  int8_t verbosity = 0;
  // The last text printed did not end its line (the progress dots): a message starts a new one
  // instead of being glued onto it.
  bool line_open = false;
};

log_state state;

const char* const prefixes[] = {"error: ", "warning: ", "", "\t", "\t\t"};

}  // namespace

void log_set_verbosity(int level) {
  state.verbosity = static_cast<int8_t>(level);
  state.line_open = false;
}

int log_get_verbosity() { return state.verbosity; }

void log_increase_verbosity() {
  // Stops at 20, well inside the int8_t range.
  if (state.verbosity <= 19) ++state.verbosity;
}

void log_scan_verbosity(int count, char* const* args) {
  int value = state.verbosity;
  // Counts add to the current verbosity, so -v -vv from 0 gives 3; a -q in any position discards
  // them and leaves 0.
  for (int i = count - 1; i >= 0; --i) {
    const char* arg = args[i];
    if (arg[0] != '-') continue;
    if (arg[1] == 'q') {
      state.verbosity = 0;
      return;
    }
    for (const char* p = arg + 1; *p == 'v'; ++p) ++value;
  }
  state.verbosity = static_cast<int8_t>(value);
}

void log_line(int level, const char* format, ...) {
  if (level > state.verbosity) return;
  if (state.line_open) {
    std::fputc('\n', stdout);
    state.line_open = false;
  }
  // Levels outside the table are clamped to its ends, so a negative one prints as an error.
  std::fputs(prefixes[level < 0 ? 0 : (level > LEVEL_TRACE ? LEVEL_TRACE : level)], stdout);
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fputc('\n', stdout);
}

void log_print(int level, const char* format, ...) {
  if (level > state.verbosity) return;
  // Formatted first, so that the last character shows whether the text ends its line.
  char small[256];
  va_list ap;
  va_start(ap, format);
  const int length = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (length <= 0) return;
  // length excludes the terminating NUL: 255 characters still fit, 256 take the heap path.
  if (static_cast<size_t>(length) < sizeof small) {
    std::fputs(small, stdout);
    state.line_open = small[length - 1] != '\n';
    return;
  }
  byte_buffer text = buffer_allocate(static_cast<uint64_t>(length) + 1);
  // The first vsnprintf consumed ap, so it must be started again.
  va_start(ap, format);
  if (text) {
    std::vsnprintf(reinterpret_cast<char*>(text.get()), static_cast<size_t>(length) + 1, format, ap);
    std::fputs(reinterpret_cast<const char*>(text.get()), stdout);
    state.line_open = text[static_cast<size_t>(length) - 1] != '\n';
  } else {
    // Without a buffer the text still prints, but line_open keeps its old value.
    std::vprintf(format, ap);
  }
  va_end(ap);
}
