#include "log/log.h"

#include <sys/stat.h>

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
  bool to_standard_error = false;
};

log_state state;

const char* const prefixes[] = {"error: ", "warning: ", "", "\t", "\t\t"};

FILE* out() { return state.to_standard_error ? stderr : stdout; }

}  // namespace

void log_set_verbosity(int level) {
  state.verbosity = static_cast<int8_t>(level);
  state.line_open = false;
  state.to_standard_error = false;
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

void log_avoid_output_file(const char* path) {
  struct stat file;
  struct stat output;
  if (stat(path, &file) != 0 || fstat(1, &output) != 0 || S_ISREG(file.st_mode)) return;
  // Systems without inode numbers give 0 for every file: nothing is known to be the same there.
  if (file.st_ino == 0 || file.st_dev != output.st_dev || file.st_ino != output.st_ino) return;
  std::fflush(stdout);
  state.to_standard_error = true;
}

void log_line(int level, const char* format, ...) {
  if (level > state.verbosity) return;
  if (state.line_open) {
    std::fputc('\n', out());
    state.line_open = false;
  }
  std::fputs(prefixes[level < 0 ? 0 : (level > LEVEL_TRACE ? LEVEL_TRACE : level)], out());
  va_list ap;
  va_start(ap, format);
  std::vfprintf(out(), format, ap);
  va_end(ap);
  std::fputc('\n', out());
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
  if (static_cast<size_t>(length) < sizeof small) {
    std::fputs(small, out());
    state.line_open = small[length - 1] != '\n';
    return;
  }
  byte_buffer text = buffer_allocate(static_cast<uint64_t>(length) + 1);
  va_start(ap, format);
  if (text) {
    std::vsnprintf(reinterpret_cast<char*>(text.get()), static_cast<size_t>(length) + 1, format, ap);
    std::fputs(reinterpret_cast<const char*>(text.get()), out());
    state.line_open = text[static_cast<size_t>(length) - 1] != '\n';
  } else {
    std::vfprintf(out(), format, ap);
  }
  va_end(ap);
}
