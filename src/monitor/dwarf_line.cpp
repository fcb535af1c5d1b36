// The DWARF line table reader.
//
// .debug_line holds one line program per compilation unit. Each starts with a header:
//
//   unit_length u32 (0xffffffff: u64 follows, 64-bit offsets)   version u16 (2..5)
//   [v5: address_size u8, segment_selector_size u8]   header_length u32/u64
//   minimum_instruction_length u8   [v4+: maximum_operations_per_instruction u8]
//   default_is_stmt u8   line_base s8   line_range u8   opcode_base u8
//   standard_opcode_lengths u8 x (opcode_base - 1)
//   v2-4: include_directories (strings, ended by an empty one), file_names (name, uleb dir,
//         uleb time, uleb size; ended by an empty name); files count from 1, directory 0 is
//         the compilation's own
//   v5:   directory format (u8 count, uleb pairs content/form), uleb count, entries; the same
//         for file names; both count from 0
//
// and the program follows until the unit's end. The program drives a row (address, file,
// line): special opcodes advance both address and line and emit a row; standard and extended
// opcodes set, advance or end a sequence. An address belongs to the last row at or below it
// in its sequence, as long as the sequence ends above it; of rows with equal addresses the
// later one counts. The Xtensa compiler advances the address with DW_LNS_fixed_advance_pc
// (the linker relaxes code), which a reader must follow like any other opcode.
//
// Example: the header of the example firmware's line program (DWARF 5), as stored:
//   [41 02 00 00] unit_length 0x241   [05 00] version 5   [04] address size   [00] segment
//   [2f 00 00 00] header_length   [01] min inst   [01] max ops   [01] is_stmt   [fb] line_base -5
//   [0e] line_range 14   [0d] opcode_base 13   [00 01 01 01 01 00 00 00 01 00 00 01] lengths
//   [01] one directory format: [01 1f] path as line_strp   [01] one directory: [08 00 00 00]
//   [02] two file formats: [01 1f] path as line_strp, [02 0b] directory as data1
//   [03] three files ...
#include "monitor/dwarf_line.h"

#include <cstdio>
#include <cstring>

namespace {

// DWARF constants, named as the standard names them.
constexpr uint8_t DW_LNS_copy = 1;
constexpr uint8_t DW_LNS_advance_pc = 2;
constexpr uint8_t DW_LNS_advance_line = 3;
constexpr uint8_t DW_LNS_set_file = 4;
constexpr uint8_t DW_LNS_const_add_pc = 8;
constexpr uint8_t DW_LNS_fixed_advance_pc = 9;
constexpr uint8_t DW_LNE_end_sequence = 1;
constexpr uint8_t DW_LNE_set_address = 2;

constexpr uint64_t DW_LNCT_path = 1;
constexpr uint64_t DW_LNCT_directory_index = 2;

constexpr uint64_t DW_FORM_block2 = 0x03;
constexpr uint64_t DW_FORM_block4 = 0x04;
constexpr uint64_t DW_FORM_data2 = 0x05;
constexpr uint64_t DW_FORM_data4 = 0x06;
constexpr uint64_t DW_FORM_data8 = 0x07;
constexpr uint64_t DW_FORM_string = 0x08;
constexpr uint64_t DW_FORM_block = 0x09;
constexpr uint64_t DW_FORM_block1 = 0x0a;
constexpr uint64_t DW_FORM_data1 = 0x0b;
constexpr uint64_t DW_FORM_strp = 0x0e;
constexpr uint64_t DW_FORM_udata = 0x0f;
constexpr uint64_t DW_FORM_data16 = 0x1e;
constexpr uint64_t DW_FORM_line_strp = 0x1f;

// Reads from [at, end); any read that would pass end clears ok and yields 0, and every later
// read of a failed cursor yields 0 too, so a damaged unit is noticed once, at the end of a step.
struct cursor {
  const uint8_t* at;
  const uint8_t* end;
  bool ok = true;

  size_t left() const { return static_cast<size_t>(end - at); }
  bool take(size_t n) {
    if (!ok || n > left()) {
      ok = false;
      return false;
    }
    return true;
  }
  uint64_t fixed(size_t n) {
    if (!take(n)) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
    at += n;
    return value;
  }
  uint8_t u8() { return static_cast<uint8_t>(fixed(1)); }
  void skip(uint64_t n) {
    if (n > left()) {
      ok = false;
      return;
    }
    at += n;
  }
  uint64_t uleb() {
    uint64_t value = 0;
    unsigned shift = 0;
    for (;;) {
      if (!take(1)) return 0;
      const uint8_t byte = *at++;
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) return value;
    }
  }
  int64_t sleb() {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do {
      if (!take(1)) return 0;
      byte = *at++;
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
  }
  // A NUL-terminated string in place; nullptr (and not ok) when no NUL comes before end.
  const char* string() {
    if (!ok) return nullptr;
    const void* nul = std::memchr(at, 0, left());
    if (nul == nullptr) {
      ok = false;
      return nullptr;
    }
    const char* text = reinterpret_cast<const char*>(at);
    at = static_cast<const uint8_t*>(nul) + 1;
    return text;
  }
};

// The string at offset in a string section, when it starts and ends inside it.
const char* string_at(const uint8_t* section, size_t size, uint64_t offset) {
  if (section == nullptr || offset >= size) return nullptr;
  if (std::memchr(section + offset, 0, size - static_cast<size_t>(offset)) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(section + offset);
}

struct unit_header {
  uint16_t version = 0;
  uint8_t offset_size = 4;  // 4, or 8 in the 64-bit format
  uint8_t min_inst_length = 1;
  int8_t line_base = 0;
  uint8_t line_range = 1;
  uint8_t opcode_base = 1;
  const uint8_t* standard_lengths = nullptr;
  // Where the directory and file tables start (re-read to name a file) and the program.
  const uint8_t* tables = nullptr;
  const uint8_t* program = nullptr;
  const uint8_t* end = nullptr;
};

// One attribute value of a DWARF 5 directory or file entry, as a number or a string.
struct form_value {
  uint64_t number = 0;
  const char* text = nullptr;
};

bool read_form(cursor& c, uint64_t form, const unit_header& h, const dwarf_sections& s, form_value& v) {
  switch (form) {
    case DW_FORM_string:
      v.text = c.string();
      break;
    case DW_FORM_line_strp:
      v.text = string_at(s.line_str, s.line_str_size, c.fixed(h.offset_size));
      break;
    case DW_FORM_strp:
      v.text = string_at(s.str, s.str_size, c.fixed(h.offset_size));
      break;
    case DW_FORM_udata:
      v.number = c.uleb();
      break;
    case DW_FORM_data1:
      v.number = c.fixed(1);
      break;
    case DW_FORM_data2:
      v.number = c.fixed(2);
      break;
    case DW_FORM_data4:
      v.number = c.fixed(4);
      break;
    case DW_FORM_data8:
      v.number = c.fixed(8);
      break;
    case DW_FORM_data16:
      c.skip(16);
      break;
    case DW_FORM_block:
      c.skip(c.uleb());
      break;
    case DW_FORM_block1:
      c.skip(c.fixed(1));
      break;
    case DW_FORM_block2:
      c.skip(c.fixed(2));
      break;
    case DW_FORM_block4:
      c.skip(c.fixed(4));
      break;
    default:
      return false;  // a form that needs sections this reader does not take (strx, ...)
  }
  return c.ok;
}

// A DWARF 5 entry format: up to this many (content type, form) pairs.
constexpr size_t MAX_FORMAT_PAIRS = 16;

struct entry_format {
  size_t count = 0;
  uint64_t content[MAX_FORMAT_PAIRS] = {};
  uint64_t form[MAX_FORMAT_PAIRS] = {};
};

bool read_format(cursor& c, entry_format& f) {
  f.count = c.u8();
  if (f.count > MAX_FORMAT_PAIRS) return false;
  for (size_t i = 0; i < f.count; ++i) {
    f.content[i] = c.uleb();
    f.form[i] = c.uleb();
  }
  return c.ok;
}

// Reads one entry; path and directory index as the format gives them.
bool read_entry(cursor& c, const entry_format& f, const unit_header& h, const dwarf_sections& s,
                const char*& path, uint64_t& directory) {
  path = nullptr;
  directory = 0;
  for (size_t i = 0; i < f.count; ++i) {
    form_value v;
    if (!read_form(c, f.form[i], h, s, v)) return false;
    if (f.content[i] == DW_LNCT_path) path = v.text;
    if (f.content[i] == DW_LNCT_directory_index) directory = v.number;
  }
  return true;
}

// The directory and file name of file number index, read again from the unit's tables.
void name_file(const unit_header& h, const dwarf_sections& s, uint64_t index, dwarf_location& out) {
  cursor c{h.tables, h.program};
  if (h.version >= 5) {
    entry_format dir_format;
    if (!read_format(c, dir_format)) return;
    const uint64_t dir_count = c.uleb();
    // Directory paths are kept only up to this many; later directories are named not at all.
    constexpr size_t MAX_DIRS = 256;
    const char* dirs[MAX_DIRS] = {};
    // An entry format of no fields makes entries of no bytes: the count then says nothing about
    // where the table ends, and the walk stops instead of counting to it.
    for (uint64_t i = 0; i < dir_count && c.ok; ++i) {
      const uint8_t* before = c.at;
      const char* path = nullptr;
      uint64_t ignored = 0;
      if (!read_entry(c, dir_format, h, s, path, ignored)) return;
      if (i < MAX_DIRS) dirs[i] = path;
      if (c.at == before) break;
    }
    entry_format file_format;
    if (!read_format(c, file_format)) return;
    const uint64_t file_count = c.uleb();
    for (uint64_t i = 0; i < file_count && c.ok; ++i) {
      const uint8_t* before = c.at;
      const char* path = nullptr;
      uint64_t dir = 0;
      if (!read_entry(c, file_format, h, s, path, dir)) return;
      if (c.at == before) return;  // entries of no bytes name no file
      if (i != index) continue;
      out.file = path;
      out.directory = dir < MAX_DIRS && dir < dir_count ? dirs[dir] : nullptr;
      return;
    }
    return;
  }
  // Versions 2 to 4: include directories from 1, files from 1, directory 0 the unit's own.
  const uint8_t* dir_table = c.at;
  uint64_t dir_count = 0;
  for (;;) {
    const char* dir = c.string();
    if (dir == nullptr || *dir == '\0') break;
    ++dir_count;
  }
  for (uint64_t number = 1; c.ok; ++number) {
    const char* name = c.string();
    if (name == nullptr || *name == '\0') return;
    const uint64_t dir = c.uleb();
    c.uleb();
    c.uleb();
    if (!c.ok || number != index) continue;
    out.file = name;
    if (dir == 0 || dir > dir_count) return;
    cursor d{dir_table, h.program};
    for (uint64_t i = 1; i < dir; ++i) d.string();
    out.directory = d.string();
    return;
  }
}

// Reads the header of the unit at c; on success c is past the unit.
bool read_header(cursor& c, unit_header& h) {
  uint64_t length = c.fixed(4);
  h.offset_size = 4;
  if (length == 0xFFFFFFFFu) {
    length = c.fixed(8);
    h.offset_size = 8;
  }
  if (!c.ok || length > c.left()) return false;
  h.end = c.at + length;
  cursor u{c.at, h.end};
  c.at = h.end;
  h.version = static_cast<uint16_t>(u.fixed(2));
  if (h.version < 2 || h.version > 5) return false;
  if (h.version >= 5) {
    u.u8();  // address size: set_address carries its own length
    u.u8();  // segment selector size
  }
  const uint64_t header_length = u.fixed(h.offset_size);
  if (!u.ok || header_length > u.left()) return false;
  h.program = u.at + header_length;
  h.min_inst_length = u.u8();
  if (h.version >= 4) u.u8();  // maximum operations per instruction: 1 on this chip
  u.u8();                      // default is_stmt: every row counts here
  h.line_base = static_cast<int8_t>(u.u8());
  h.line_range = u.u8();
  h.opcode_base = u.u8();
  if (!u.ok || h.line_range == 0 || h.opcode_base == 0) return false;
  h.standard_lengths = u.at;
  u.skip(h.opcode_base - 1u);
  if (!u.ok || u.at > h.program) return false;
  h.tables = u.at;
  return true;
}

// The line register wraps in 64 bits (a damaged table can advance it without end); only a
// value from 1 to 2^32 - 1 counts as a line.
struct row {
  uint64_t address = 0;
  uint64_t file = 1;
  uint64_t line = 1;
};

// Walks the program of one unit, filling the locations of the addresses that a sequence covers
// and that no earlier sequence has. False when the program is cut short or damaged.
bool run_program(const unit_header& h, const dwarf_sections& s, const uint32_t* addresses, size_t count,
                 dwarf_location* locations) {
  cursor c{h.program, h.end};
  row state;
  row previous;
  bool have_previous = false;

  // The rows previous..next cover [previous.address, next_address).
  auto close_span = [&](uint64_t next_address) {
    if (!have_previous) return;
    for (size_t i = 0; i < count; ++i) {
      if (locations[i].found) continue;
      const uint64_t a = addresses[i];
      if (a < previous.address || a >= next_address) continue;
      locations[i].found = true;
      locations[i].line = previous.line <= 0xFFFFFFFF ? static_cast<uint32_t>(previous.line) : 0;
      name_file(h, s, previous.file, locations[i]);
    }
  };
  auto emit = [&] {
    if (have_previous && state.address > previous.address) close_span(state.address);
    previous = state;
    have_previous = true;
  };

  while (c.ok && c.at < c.end) {
    const uint8_t opcode = c.u8();
    if (opcode >= h.opcode_base) {
      const unsigned adjusted = static_cast<unsigned>(opcode - h.opcode_base);
      state.address += static_cast<uint64_t>(adjusted / h.line_range) * h.min_inst_length;
      state.line += static_cast<uint64_t>(static_cast<int64_t>(h.line_base + static_cast<int>(adjusted % h.line_range)));
      emit();
      continue;
    }
    switch (opcode) {
      case 0: {
        const uint64_t length = c.uleb();
        if (!c.ok || length == 0 || length > c.left()) return false;
        const uint8_t* next = c.at + length;
        const uint8_t sub = c.u8();
        if (sub == DW_LNE_end_sequence) {
          if (have_previous) close_span(state.address);
          state = row{};
          have_previous = false;
        } else if (sub == DW_LNE_set_address) {
          const uint64_t size = length - 1;
          if (size == 0 || size > 8) return false;
          state.address = c.fixed(static_cast<size_t>(size));
        }
        c.at = next;
        break;
      }
      case DW_LNS_copy:
        emit();
        break;
      case DW_LNS_advance_pc:
        state.address += c.uleb() * h.min_inst_length;
        break;
      case DW_LNS_advance_line:
        state.line += static_cast<uint64_t>(c.sleb());
        break;
      case DW_LNS_set_file:
        state.file = c.uleb();
        break;
      case DW_LNS_const_add_pc:
        state.address += static_cast<uint64_t>((255u - h.opcode_base) / h.line_range) * h.min_inst_length;
        break;
      case DW_LNS_fixed_advance_pc:
        state.address += c.fixed(2);
        break;
      default:
        // Any other standard opcode: skip its arguments, whose count the header gives.
        for (uint8_t i = 0; i < h.standard_lengths[opcode - 1]; ++i) c.uleb();
        break;
    }
  }
  return c.ok;
}

}  // namespace

size_t dwarf_find_lines(const dwarf_sections& sections, const uint32_t* addresses, size_t count,
                        dwarf_location* locations) {
  for (size_t i = 0; i < count; ++i) locations[i] = dwarf_location{};
  if (sections.line == nullptr) return 0;
  size_t damaged = 0;
  cursor c{sections.line, sections.line + sections.line_size};
  while (c.ok && c.at < c.end) {
    unit_header h;
    if (!read_header(c, h)) {
      ++damaged;
      break;  // without a trustworthy length there is no next unit to find
    }
    if (!run_program(h, sections, addresses, count, locations)) ++damaged;
  }
  return damaged;
}

void dwarf_location_path(const dwarf_location& location, char* text, size_t size) {
  if (size == 0) return;
  const char* file = location.file ? location.file : "??";
  const char* dir = location.directory;
  auto strip = [](const char* p) {
    while (p[0] == '.' && p[1] == '/') p += 2;
    return p;
  };
  if (dir == nullptr || file[0] == '/' || (file[0] != '\0' && file[1] == ':')) {
    std::snprintf(text, size, "%s", strip(file));
    return;
  }
  dir = strip(dir);
  if (std::strcmp(dir, ".") == 0 || dir[0] == '\0') {
    std::snprintf(text, size, "%s", strip(file));
    return;
  }
  const size_t length = std::strlen(dir);
  const bool slash = dir[length - 1] == '/' || dir[length - 1] == '\\';
  std::snprintf(text, size, "%s%s%s", dir, slash ? "" : "/", strip(file));
}
