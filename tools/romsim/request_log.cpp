#include "request_log.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "protocol.h"
#include "waiting.h"

namespace romsim {
namespace {

constexpr size_t kWordsShown = 4;
constexpr size_t kAllWordsUpTo = 64;

struct log_state {
  FILE* file = nullptr;
  bool verbose = false;
  // Events of the request being handled wait here until its own line is written.
  bool holding = false;
  char held[4096] = {};
  size_t held_length = 0;
};

log_state state;

// A line under construction; long enough for every line this log writes.
struct line_buffer {
  char text[2048];
  size_t length = 0;

  void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void add_string(const char* value);
};

void line_buffer::add(const char* format, ...) {
  if (length >= sizeof text) return;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text + length, sizeof text - length, format, args);
  va_end(args);
  if (n < 0) return;
  length += static_cast<size_t>(n);
  if (length >= sizeof text) length = sizeof text - 1;  // cut short; never the case in practice
}

void line_buffer::add_string(const char* value) {
  add("\"");
  for (const char* p = value; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      add("\\%c", c);
    } else if (c < 0x20) {
      add("\\u%04x", c);
    } else {
      add("%c", c);
    }
  }
  add("\"");
}

void write_line(line_buffer& line) {
  if (state.file == nullptr) return;
  if (state.holding) {
    const int n = snprintf(state.held + state.held_length, sizeof state.held - state.held_length,
                           "%s}\n", line.text);
    if (n > 0 && state.held_length + static_cast<size_t>(n) < sizeof state.held) {
      state.held_length += static_cast<size_t>(n);
      return;
    }
    // No room left: write it at once, out of order, rather than lose it.
  }
  fprintf(state.file, "%s}\n", line.text);
  fflush(state.file);
}

void release_held() {
  state.holding = false;
  if (state.file != nullptr && state.held_length > 0) {
    fwrite(state.held, 1, state.held_length, state.file);
    fflush(state.file);
  }
  state.held_length = 0;
}

}  // namespace

bool request_log_open(const char* path, bool verbose) {
  state = log_state{};
  state.verbose = verbose;
  if (path == nullptr) return true;
  state.file = fopen(path, "w");
  return state.file != nullptr;
}

void request_log_hold() { state.holding = true; }

void request_log_close() {
  release_held();
  if (state.file != nullptr) fclose(state.file);
  state.file = nullptr;
}

uint32_t fnv1a(const uint8_t* data, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

void request_log_request(const logged_request& r) {
  const char* name = command_name(r.command);
  line_buffer line;
  line.add("{\"time\":%.6f,\"command\":%u,\"name\":", r.time, r.command);
  line.add_string(name != nullptr ? name : "unknown");
  line.add(",\"length\":%u,\"checksum\":%" PRIu32 ",\"words\":[", r.length, r.checksum);
  const bool shortened = r.payload_size > kAllWordsUpTo;
  const size_t words = shortened ? kWordsShown : r.payload_size / 4;
  for (size_t i = 0; i < words; ++i) {
    line.add("%s%" PRIu32, i == 0 ? "" : ",", get_u32le(r.payload + 4 * i));
  }
  line.add("]");
  if (shortened) {
    const size_t data = r.payload_size - 4 * kWordsShown;
    line.add(",\"data_len\":%zu,\"data_fnv1a\":%" PRIu32, data,
             fnv1a(r.payload + 4 * kWordsShown, data));
  } else if (r.payload_size % 4 != 0) {
    line.add(",\"tail\":[");
    for (size_t i = words * 4; i < r.payload_size; ++i) {
      line.add("%s%u", i == words * 4 ? "" : ",", r.payload[i]);
    }
    line.add("]");
  }
  line.add(",\"outcome\":");
  line.add_string(r.outcome);
  if (r.fault != nullptr) {
    line.add(",\"fault\":");
    line.add_string(r.fault);
  }
  state.holding = false;
  write_line(line);
  release_held();

  if (state.verbose) {
    fprintf(stderr, "%10.6f %-22s length %5u checksum 0x%02" PRIX32 ": %s%s%s\n", r.time,
            name != nullptr ? name : "unknown", r.length, r.checksum, r.outcome,
            r.fault != nullptr ? ", fault " : "", r.fault != nullptr ? r.fault : "");
  }
}

void request_log_event(const char* event, std::initializer_list<log_field> fields) {
  line_buffer line;
  line.add("{\"time\":%.6f,\"event\":", clock_now());
  line.add_string(event);
  for (const log_field& f : fields) {
    line.add(",");
    line.add_string(f.key);
    line.add(":");
    switch (f.type) {
      case log_field::kind::number:
        line.add("%" PRIu64, f.number);
        break;
      case log_field::kind::text:
        line.add_string(f.text);
        break;
      case log_field::kind::boolean:
        line.add("%s", f.number != 0 ? "true" : "false");
        break;
    }
  }
  write_line(line);

  if (state.verbose) {
    fprintf(stderr, "%10.6f event %s", clock_now(), event);
    for (const log_field& f : fields) {
      if (f.type == log_field::kind::text) {
        fprintf(stderr, " %s=%s", f.key, f.text);
      } else if (f.type == log_field::kind::boolean) {
        fprintf(stderr, " %s=%s", f.key, f.number != 0 ? "true" : "false");
      } else {
        fprintf(stderr, " %s=0x%" PRIX64, f.key, f.number);
      }
    }
    fprintf(stderr, "\n");
  }
}

}  // namespace romsim
