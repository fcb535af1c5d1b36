/*
 * Turns each request and event into two text lines, one JSON object for the log file and one
 * readable line for standard error, and passes both through emit. One shared state holds the file,
 * the switches and the text being held. After request_log_hold, events gather in that state until
 * request_log_request has written its own line and released them. Opening comes first, since it
 * sets the file and the switches; closing writes out whatever is still held.
 */
#include "request_log.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "little_endian.h"
#include "protocol.h"
#include "waiting.h"

namespace romsim {
namespace {

constexpr size_t WORDS_SHOWN = 4;
constexpr size_t ALL_WORDS_UP_TO = 64;

// Text under construction; long enough for every line this log writes (a line that would not
// fit is cut short rather than overrun).
struct text_buffer {
  char text[4096];
  size_t length = 0;

  text_buffer() { text[0] = '\0'; }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void add_string(const char* value);
};

// vsnprintf returns the length the full text would have had, so length can overshoot when a line
// is cut. It is then set back to 4095, the index of the terminator, which leaves later calls one
// byte of room: they write only the terminator again.
void text_buffer::add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text + length, sizeof text - length, format, args);
  va_end(args);
  if (n < 0) return;
  length += static_cast<size_t>(n);
  if (length >= sizeof text) length = sizeof text - 1;
}

void text_buffer::add_string(const char* value) {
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

struct log_state {
  FILE* file = nullptr;
  bool verbose = false;
  bool frames = false;  // every frame that crosses the line is logged
  // While a request is handled, the events it causes wait here until its own line is out.
  bool holding = false;
  text_buffer held_log;
  text_buffer held_verbose;
};

log_state state;

void flush_text(FILE* out, const text_buffer& text) {
  if (out == nullptr || text.length == 0) return;
  fwrite(text.text, 1, text.length, out);
  fflush(out);
}

// Writes one log line and its description for standard error, or holds them back.
void emit(const text_buffer& log_line, const text_buffer& verbose_line) {
  // Both texts must fit or neither is held, so the file and standard error keep the same order of
  // lines. The strict limit means add never has to cut a held line.
  if (state.holding && state.held_log.length + log_line.length < sizeof state.held_log.text - 1 &&
      state.held_verbose.length + verbose_line.length < sizeof state.held_verbose.text - 1) {
    // The "%s" matters: the line is finished text, and a percent sign in it must not be read as a
    // format.
    state.held_log.add("%s", log_line.text);
    state.held_verbose.add("%s", verbose_line.text);
    return;
  }
  // Not holding, or no room left: out at once (out of order rather than lost).
  flush_text(state.file, log_line);
  if (state.verbose) flush_text(stderr, verbose_line);
}

void release_held() {
  state.holding = false;
  flush_text(state.file, state.held_log);
  if (state.verbose) flush_text(stderr, state.held_verbose);
  state.held_log = text_buffer{};
  state.held_verbose = text_buffer{};
}

// FNV-1a, 32 bits: the log's "data_fnv1a".
uint32_t fnv1a(const uint8_t* data, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

bool request_log_open(const char* path, bool verbose) {
  state.file = nullptr;
  state.verbose = verbose;
  state.frames = false;
  state.holding = false;
  // Without a path the file stays null, which flush_text skips, so verbose output still works.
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

void request_log_request(const logged_request& r) {
  const char* name = command_name(r.command);
  text_buffer line;
  line.add("{\"time\":%.6f,\"command\":%u,\"name\":", r.time, r.command);
  line.add_string(name != nullptr ? name : "unknown");
  line.add(",\"length\":%u,\"checksum\":%" PRIu32 ",\"words\":[", r.length, r.checksum);
  // A payload of 64 bytes shows all its 16 words; one of 65 shows four words and a hash of the
  // other 49 bytes.
  const bool shortened = r.payload_size > ALL_WORDS_UP_TO;
  const size_t words = shortened ? WORDS_SHOWN : r.payload_size / 4;
  for (size_t i = 0; i < words; ++i) {
    line.add("%s%" PRIu32, i == 0 ? "" : ",", load_le32(r.payload + 4 * i));
  }
  line.add("]");
  if (shortened) {
    const size_t data = r.payload_size - 4 * WORDS_SHOWN;
    line.add(",\"data_len\":%zu,\"data_fnv1a\":%" PRIu32, data,
             fnv1a(r.payload + 4 * WORDS_SHOWN, data));
  } else if (r.payload_size % 4 != 0) {
    line.add(",\"tail\":[");
    // The tail starts after the last whole word: a payload of 7 bytes gives one word and then
    // bytes 4, 5 and 6.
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
  line.add("}\n");

  text_buffer human;
  human.add("%10.6f %-22s length %5u checksum 0x%02" PRIX32 ": %s%s%s\n", r.time,
            name != nullptr ? name : "unknown", r.length, r.checksum, r.outcome,
            r.fault != nullptr ? ", fault " : "", r.fault != nullptr ? r.fault : "");

  // Holding is switched off first so that emit writes this line at once; otherwise it would be
  // appended behind the events it caused. The held events follow it.
  const bool held = state.holding;
  state.holding = false;
  emit(line, human);
  if (held) release_held();
}

void request_log_event(const char* event, std::initializer_list<log_field> fields) {
  // The time is taken when the event happens, so a held event keeps its own time, which can be
  // earlier than that of the request line above it.
  const double now = clock_now();
  text_buffer line;
  text_buffer human;
  line.add("{\"time\":%.6f,\"event\":", now);
  line.add_string(event);
  human.add("%10.6f   %s", now, event);
  for (const log_field& f : fields) {
    line.add(",");
    line.add_string(f.key);
    line.add(":");
    switch (f.type) {
      case log_field::kind::number:
        // Numbers are decimal in the JSON, which has no hexadecimal form, and hexadecimal in the
        // readable line.
        line.add("%" PRIu64, f.number);
        human.add(" %s=0x%" PRIX64, f.key, f.number);
        break;
      case log_field::kind::text:
        line.add_string(f.text);
        human.add(" %s=%s", f.key, f.text);
        break;
      case log_field::kind::boolean:
        line.add("%s", f.number != 0 ? "true" : "false");
        human.add(" %s=%s", f.key, f.number != 0 ? "true" : "false");
        break;
    }
  }
  line.add("}\n");
  human.add("\n");
  emit(line, human);
}

void request_log_frames() {
  state.frames = true;
  request_log_event("clock", {field("monotonic_us", clock_origin_us())});
}

void request_log_frame(const char* to, uint8_t command, size_t bytes) {
  if (!state.frames) return;
  request_log_event("frame", {field_text("to", to), field("command", command), field("bytes", bytes)});
}

}  // namespace romsim
