#include "monitor/crash_dump.h"

#include <cstring>

namespace {

// Lines inside a dump that fit no part of it before the dump counts as over: a line or two of
// noise is tolerated, a chip that has gone on to print other things is not waited for.
constexpr unsigned STRAY_LINE_LIMIT = 4;

const char* REGISTER_NAMES[DUMP_REGISTER_COUNT] = {"epc1=", "epc2=", "epc3=", "excvaddr=", "depc="};

// The position of text in the line, or -1 (the line may hold NUL bytes).
long find(const char* line, size_t length, const char* text) {
  const size_t n = std::strlen(text);
  if (n > length) return -1;
  for (size_t i = 0; i + n <= length; ++i) {
    if (std::memcmp(line + i, text, n) == 0) return static_cast<long>(i);
  }
  return -1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hexadecimal digits at p (after an optional 0x), as a word; false for anything else.
bool read_hex(const char* p, const char* end, uint32_t& value, const char** after = nullptr) {
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint32_t v = 0;
  int digits = 0;
  while (p < end && hex_digit(*p) >= 0) {
    if (++digits > 8) return false;
    v = (v << 4) | static_cast<uint32_t>(hex_digit(*p));
    ++p;
  }
  if (digits == 0) return false;
  value = v;
  if (after) *after = p;
  return true;
}

// A decimal number of up to 3 digits at p.
bool read_decimal(const char* p, const char* end, uint32_t& value, const char** after) {
  uint32_t v = 0;
  int digits = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (++digits > 3) return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (digits == 0) return false;
  value = v;
  *after = p;
  return true;
}

// The registers named in the line; true when it names epc1 (the registers line).
bool read_registers(const char* line, size_t length, crash_dump& dump) {
  if (find(line, length, "epc1=") < 0) return false;
  for (int r = 0; r < DUMP_REGISTER_COUNT; ++r) {
    const long at = find(line, length, REGISTER_NAMES[r]);
    if (at < 0) continue;
    uint32_t value = 0;
    const char* p = line + at + std::strlen(REGISTER_NAMES[r]);
    if (read_hex(p, line + length, value)) {
      dump.has_register[r] = true;
      dump.registers[r] = value;
    }
  }
  return true;
}

// "Fatal exception N(" or "Exception (N):" somewhere in the line: true with the form and,
// when the number reads as one, the cause.
bool find_header(const char* line, size_t length, dump_form& form, bool& has_cause, uint32_t& cause) {
  const char* end = line + length;
  const char* after = nullptr;
  long at = find(line, length, "Fatal exception ");
  if (at >= 0) {
    form = dump_form::sdk;
    const char* p = line + at + 16;
    if (p < end && *p == '(') ++p;
    has_cause = read_decimal(p, end, cause, &after);
    return true;
  }
  at = find(line, length, "Exception (");
  if (at >= 0) {
    form = dump_form::arduino;
    has_cause = read_decimal(line + at + 11, end, cause, &after) && after < end && *after == ')';
    return true;
  }
  return false;
}

// A header line begins a new dump.
bool read_header(const char* line, size_t length, crash_dump& dump) {
  dump_form form = dump_form::sdk;
  bool has_cause = false;
  uint32_t cause = 0;
  if (!find_header(line, length, form, has_cause, cause)) return false;
  dump = crash_dump{};
  dump.form = form;
  dump.has_cause = has_cause;
  dump.cause = has_cause ? cause : 0;
  return true;
}

// "3ffffdb0:  40100042 3ffe8000 00000000 4020104f": the words after the address.
bool read_stack_line(const char* line, size_t length, crash_dump& dump) {
  const char* p = line;
  const char* end = line + length;
  while (p < end && *p == ' ') ++p;
  uint32_t address = 0;
  if (!read_hex(p, end, address, &p) || p >= end || *p != ':') return false;
  ++p;
  for (;;) {
    while (p < end && *p == ' ') ++p;
    uint32_t word = 0;
    const char* start = p;
    if (!read_hex(p, end, word, &p) || p - start != 8) break;
    if (dump.stack_count < DUMP_STACK_WORDS) {
      dump.stack[dump.stack_count++] = word;
    } else {
      ++dump.stack_dropped;
    }
  }
  return true;
}

bool blank(const char* line, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (line[i] != ' ' && line[i] != '\r' && line[i] != '\t') return false;
  }
  return true;
}

bool begins_stack(const char* line, size_t length) { return find(line, length, ">>>stack>>>") >= 0; }

// The ROM's first line after a reset names its cause and the boot mode ("ets Jan  8 2013,rst
// cause:2, boot mode:(3,6)"): the chip has rebooted, and whatever dump was open is over.
bool boot_text(const char* line, size_t length) {
  return find(line, length, "rst cause:") >= 0 || find(line, length, "boot mode:(") >= 0;
}

// The open dump ends before this line, which is no part of it; true, as take_line returns.
bool over_before(dump_scanner& s, bool cut) {
  s.dump.cut_short = s.dump.cut_short || cut;
  s.phase = scan_phase::text;
  s.over_before_line = true;
  return true;
}

// One whole line; true when it completes a dump. A line that begins a dump while another is
// open completes the open one and is kept to be read again.
bool take_line(dump_scanner& s) {
  const char* line = s.line;
  const size_t length = s.overlong ? 0 : s.length;
  s.over_before_line = false;
  if (s.phase != scan_phase::text) {
    dump_form form = dump_form::sdk;
    bool has_cause = false;
    uint32_t cause = 0;
    if (find_header(line, length, form, has_cause, cause) || (s.phase != scan_phase::stack && begins_stack(line, length) &&
                                             s.dump.form == dump_form::sdk)) {
      s.line_waiting = true;
      return over_before(s, true);
    }
    if (boot_text(line, length)) return over_before(s, true);
  }
  switch (s.phase) {
    case scan_phase::text:
      if (read_header(line, length, s.dump)) {
        s.stray_lines = 0;
        if (read_registers(line, length, s.dump) && s.dump.form == dump_form::sdk) return true;
        s.phase = scan_phase::registers;
        return false;
      }
      if (begins_stack(line, length)) {
        s.dump = crash_dump{};
        s.dump.form = dump_form::arduino;
        s.stray_lines = 0;
        s.phase = scan_phase::stack;
      }
      return false;
    case scan_phase::registers:
      if (read_registers(line, length, s.dump)) {
        if (s.dump.form == dump_form::sdk) {
          s.phase = scan_phase::text;
          return true;
        }
        s.phase = scan_phase::before_stack;
        s.stray_lines = 0;
        s.blank_lines = 0;
        return false;
      }
      // The registers line follows the header at once.
      if (blank(line, length)) return over_before(s, true);
      if (begins_stack(line, length)) {
        s.phase = scan_phase::stack;
        s.stray_lines = 0;
        return false;
      }
      break;
    case scan_phase::before_stack:
      if (begins_stack(line, length)) {
        s.phase = scan_phase::stack;
        s.stray_lines = 0;
        return false;
      }
      // One blank line stands before the stack block; anything else ends a dump without one,
      // complete as it is.
      if (!blank(line, length) || ++s.blank_lines > 1) return over_before(s, false);
      return false;
    case scan_phase::stack:
      if (find(line, length, "<<<stack<<<") >= 0) {
        s.phase = scan_phase::text;
        return true;
      }
      // The stack's words come without a gap: a blank line after them ends the block.
      if (blank(line, length) && (s.dump.stack_count > 0 || s.dump.stack_dropped > 0)) return over_before(s, true);
      if (read_stack_line(line, length, s.dump) || find(line, length, "ctx:") >= 0 || find(line, length, "sp:") >= 0 ||
          blank(line, length)) {
        return false;
      }
      break;
  }
  if (blank(line, length)) return false;
  if (++s.stray_lines < STRAY_LINE_LIMIT) return false;
  return over_before(s, true);
}

}  // namespace

size_t dump_scanner_feed(dump_scanner& s, const uint8_t* bytes, size_t count, bool* ready) {
  *ready = false;
  if (s.line_waiting) {
    // The line that began a dump while another was open: read again, now from the text phase.
    s.line_waiting = false;
    if (take_line(s)) {
      *ready = true;
      s.length = 0;
      s.overlong = false;
      return 0;
    }
    s.length = 0;
    s.overlong = false;
  }
  for (size_t i = 0; i < count; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (c != '\n') {
      if (s.length < DUMP_LINE_LIMIT) {
        s.line[s.length++] = c;
      } else {
        s.overlong = true;
      }
      continue;
    }
    const bool complete = take_line(s);
    if (!s.line_waiting) {
      s.length = 0;
      s.overlong = false;
    }
    if (complete) {
      *ready = true;
      return i + 1;
    }
  }
  return count;
}

bool dump_scanner_inside(const dump_scanner& s) { return s.phase != scan_phase::text || s.line_waiting; }

bool dump_scanner_finish(dump_scanner& s) {
  if (s.line_waiting || s.length > 0) {
    // A line that began a dump after the one reported, or the last line, without its line end.
    s.line_waiting = false;
    const bool complete = take_line(s);
    if (!s.line_waiting) {
      s.length = 0;
      s.overlong = false;
    }
    if (complete) return true;
  }
  if (s.phase == scan_phase::text) return false;
  s.phase = scan_phase::text;
  s.dump.cut_short = true;
  s.over_before_line = false;
  return true;
}
