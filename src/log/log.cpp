#include "log/log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

struct log_state {
  int8_t verbosity = 0;
};

log_state state;

const char* const prefixes[] = {"error: ", "warning: ", "", "\t", "\t\t"};

}  // namespace

void log_set_verbosity(int level) { state.verbosity = static_cast<int8_t>(level); }

int log_get_verbosity() { return state.verbosity; }

void log_increase_verbosity() {
  if (state.verbosity <= 19) ++state.verbosity;
}

void log_scan_verbosity(int count, char* const* args) {
  int value = state.verbosity;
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
  std::fputs(prefixes[level < 0 ? 0 : (level > LEVEL_TRACE ? LEVEL_TRACE : level)], stdout);
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fputc('\n', stdout);
}

void log_print(int level, const char* format, ...) {
  if (level > state.verbosity) return;
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}
